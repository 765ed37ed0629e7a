// The edit-request handler without the development server: data strings and tokens, deferred
// continuations, attach flags, the metadata request against a scripted peer, and legacy .zem
// files into the store. The server flows are in the integration tests.
#include "dovrin/file_handler.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dovrin/document_store.hpp"
#include "dovrin/exceptions.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/request_token.hpp"
#include "dovrin/text.hpp"
#include "dovrin/working_copy.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;

// An unsigned-looking token with these claims (the agent never checks signatures).
std::string make_token(const Metadata& claims) {
  return base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64url_encode(claims.dump()) + "." + base64url_encode("signature");
}

TEST(RequestTokenTest, DataStringForms) {
  EXPECT_TRUE(is_zem_data("/tmp/request.zem"));
  EXPECT_TRUE(is_zem_data("C:\\Users\\a\\x.zem"));
  EXPECT_FALSE(is_zem_data("/tmp/request.ZEM"));
  EXPECT_FALSE(is_zem_data("dv:abc"));

  std::string token = make_token({{"url", "http://s/api"}, {"action", "checkout"}});
  EXPECT_EQ(token_text("dv:" + token), token);
  EXPECT_EQ(token_text(token), token);
  EXPECT_EQ(token_text("a:b:c"), "c");
}

TEST(RequestTokenTest, DecodingTakesOnlyWellFormedTokens) {
  Metadata claims = {{"url", "http://s/api"}, {"action", "checkout"}, {"sub", "jürg"}};
  std::string good = make_token(claims);
  ASSERT_TRUE(decode_token(good));
  EXPECT_EQ(*decode_token(good), claims);

  std::string header = base64url_encode(R"({"alg":"none"})");
  std::string payload = base64url_encode(claims.dump());
  struct Case {
    const char* name;
    std::string token;
    bool decodes;
  };
  const Case kCases[] = {
      {"empty signature", header + "." + payload + ".", true},
      {"padded parts", base64_encode(R"({"alg":"none"})") + "." + payload + ".", true},
      {"two parts", header + "." + payload, false},
      {"four parts", good + ".x", false},
      {"empty", "", false},
      {"character outside base64url", header + "." + payload + "+.", false},
      {"header not JSON", base64url_encode("alg") + "." + payload + ".", false},
      {"payload a list", header + "." + base64url_encode("[1,2]") + ".", false},
      {"payload a string", header + "." + base64url_encode("\"x\"") + ".", false},
      {"payload cut", header + "." + payload.substr(0, payload.size() - 3) + ".", false},
      {"binary junk", std::string("\x01\xff.\x80\x7f.\x00", 7), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(decode_token(c.token).has_value(), c.decodes) << c.name;
  }
}

class FileHandlerTest : public test::Sandbox {
 protected:
  test::FakeOSAdapter adapter{sandbox()};
  WebDAVClient client{adapter};
  DocumentStore store{sandbox() / "store", adapter};
  test::LocalHttpServer server;

  File handler(const Metadata& claims) {
    return File("dv:" + make_token(claims), client, adapter, store);
  }
};

TEST_F(FileHandlerTest, AnUnknownDeferredKeyEndsBeforeAnyRequest) {
  File file = handler({{"url", server.base_url()}, {"action", "deferred"}, {"key", "f00"}});
  try {
    file.extract_to(store.directory());
    FAIL() << "no error";
  } catch (const ActionError& error) {
    EXPECT_EQ(error.title, "Unknown deferred action");
    EXPECT_EQ(error.message,
              "Cannot continue with unknown deferred action. The action has been canceled.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileHandlerTest, ADeferredEntryIsConsumedOnce) {
  std::string resumed = make_token({{"url", server.base_url()}, {"action", "checkout"}});
  std::string key = store.add_deferred_data({resumed, {{"tempfiles", {"/tmp/x.docx"}}}});
  Metadata deferred = {{"url", server.base_url()}, {"action", "deferred"}, {"key", key}};

  File first = handler(deferred);
  first.handle_deferred_data();
  EXPECT_EQ(first.jwt, resumed);
  EXPECT_EQ(first.metadata["tempfiles"], Metadata({"/tmp/x.docx"}));
  EXPECT_EQ(first.metadata["is_new"], true);

  File second = handler(deferred);
  EXPECT_THROW(second.handle_deferred_data(), ActionError);
}

TEST_F(FileHandlerTest, AttachFlags) {
  struct Case {
    Metadata flags;
    bool attach, links, bcc;
  };
  const Case kCases[] = {
      {nullptr, true, true, true},      {Metadata::array(), true, true, true},
      {{"-attach"}, false, true, true}, {{"-links", "-bcc", "-other"}, true, false, false},
      {"-attach", true, true, true},  // not a list: nothing switched off
  };
  for (const auto& c : kCases) {
    Metadata claims = {{"url", "http://s"}, {"action", "attach"}};
    if (!c.flags.is_null()) {
      claims["flags"] = c.flags;
    }
    Metadata flags = handler(claims).get_attach_flags();
    EXPECT_EQ(flags, Metadata({{"attach", c.attach}, {"links", c.links}, {"bcc", c.bcc}}))
        << c.flags.dump();
  }
  File broken("dv:not-a-token", client, adapter, store);
  EXPECT_THROW(broken.get_attach_flags(), InvalidMetadata);
}

TEST_F(FileHandlerTest, MetadataRequestAndReply) {
  server.set_reply(200, "application/json",
                   R"([{"document-url": "http://dms/docs/1", "content-type": "text/plain",)"
                   R"( "title": "Notes", "filename": "notes.txt", "version": 3},)"
                   R"( {"document-url": "http://dms/docs/2"}])");
  Metadata claims = {{"url", server.base_url() + "/api/metadata"},
                     {"action", "attach"},
                     {"sub", "alice"},
                     {"documents", {"doc-1", "doc-2"}}};
  File file = handler(claims);
  file._fetch_metadata();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/metadata");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + *file.jwt);
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  EXPECT_EQ(Metadata::parse(requests[0].body), Metadata({"doc-1", "doc-2"}));

  const Metadata& m = file.metadata;
  EXPECT_EQ(m["url"], "http://dms/docs/1");
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_FALSE(m.contains("document-url"));
  EXPECT_FALSE(m.contains("content-type"));
  EXPECT_EQ(m["title"], "Notes");
  EXPECT_EQ(m["meta_type"], "");
  EXPECT_EQ(m["user"], "alice");
  EXPECT_EQ(m["action"], "attach");
  EXPECT_EQ(m["payloads"].size(), 2U);
  EXPECT_EQ(m["tempfiles"], Metadata::array());
}

TEST_F(FileHandlerTest, UnusableMetadataReplies) {
  Metadata claims = {{"url", server.base_url()}, {"action", "checkout"}};
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool invalid_response;  // otherwise InvalidMetadata
  };
  const Case kCases[] = {
      {"server error", 500, "[]", true},
      {"not found", 404, "", true},
      {"empty list", 200, "[]", false},
      {"not JSON", 200, "<html>", false},
      {"an object", 200, R"({"document-url": "http://dms/d"})", false},
      {"first element not an object", 200, R"(["http://dms/d"])", false},
      {"no document URL", 200, R"([{"title": "x"}])", false},
      {"empty document URL", 200, R"([{"document-url": ""}])", false},
      {"nested 100,000 deep", 200, std::string(100000, '[') + std::string(100000, ']'), false},
      {"a member nested 100,000 deep", 200,
       R"([{"document-url": "http://dms/d", "x": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}]",
       false},
  };
  for (const auto& c : kCases) {
    server.set_reply(c.status, "application/json", c.body);
    File file = handler(claims);
    if (c.invalid_response) {
      try {
        file._fetch_metadata();
        ADD_FAILURE() << c.name << ": no error";
      } catch (const InvalidResponseError& error) {
        EXPECT_EQ(error.response.status, c.status) << c.name;
      }
    } else {
      EXPECT_THROW(file._fetch_metadata(), InvalidMetadata) << c.name;
    }
  }
  // Missing claims and undecodable tokens never reach the server.
  std::size_t before = server.requests().size();
  EXPECT_THROW(handler({{"url", server.base_url()}})._fetch_metadata(), InvalidMetadata);
  EXPECT_THROW(handler({{"action", "checkout"}})._fetch_metadata(), InvalidMetadata);
  File broken("dv:abc.def", client, adapter, store);
  EXPECT_THROW(broken.extract_to(store.directory()), InvalidMetadata);
  EXPECT_EQ(server.requests().size(), before);
}

// A JSON lock reply nested too deeply is a malformed reply: the lock is refused, nothing crashes.
TEST_F(FileHandlerTest, DeepJsonLockReplyIsRefused) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  server.set_reply(200, "application/json", R"({"creator": "alice", "token": )" + deep + "}");
  File file = handler({{"url", server.base_url()}, {"action", "checkout"}, {"sub", "alice"}});
  file.metadata["url"] = server.base_url() + "/docs/1";
  file.metadata["user"] = "alice";
  file.metadata["lock"] = "@@lock";
  try {
    file._lock();
    FAIL() << "the lock was taken";
  } catch (const WebDAVLockFailed& error) {
    EXPECT_EQ(error.response.status, 200);
  }
  EXPECT_FALSE(file.metadata.contains("lock-token"));
}

TEST_F(FileHandlerTest, NoServerGivesAnInvalidResponseWithoutStatus) {
  std::string url;
  {
    test::LocalHttpServer gone;
    url = gone.base_url();
  }
  File file = handler({{"url", url}, {"action", "checkout"}});
  try {
    file._fetch_metadata();
    FAIL() << "no error";
  } catch (const InvalidResponseError& error) {
    EXPECT_FALSE(error.response.status);
  }
}

TEST_F(FileHandlerTest, LegacyFileIntoTheStore) {
  std::string content("PK\x03\x04\r\n\r\nbinary\0tail", 20);
  fs::path zem = write_file("Bericht.zem",
                            "url:http://dms/docs/bericht\ntitle:Bericht\ncontent_type:application/"
                            "vnd.openxmlformats-officedocument.wordprocessingml.document\n"
                            "auth:Basic YWxpY2U6c2VjcmV0\nlock-token:1234\n"
                            "jwt:forged\naction:checkout\ntempfiles:/etc\ndirname:/etc\n\n" +
                                content);
  File file(path_to_utf8(zem), client, adapter, store);
  auto [path, metadata] = file.extract_to(store.directory());

  EXPECT_EQ(path.parent_path(),
            fs::weakly_canonical(store.directory() / url_checksum("http://dms/docs/bericht")));
  EXPECT_EQ(path.filename(), "Bericht.docx");
  EXPECT_EQ(test::read_file(path), content);
  EXPECT_EQ(metadata["lock-token"], "opaquelocktoken:1234");
  EXPECT_EQ(metadata["synced_at"], retrying_getmtime(path));
  // A .zem file brings its lock token, but none of the other members only the agent sets.
  for (const char* key : {"jwt", "action", "tempfiles", "dirname"}) {
    EXPECT_FALSE(metadata.contains(key)) << key;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileHandlerTest, BadLegacyFilesLeaveTheStoreAlone) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"no url", "title:x\n\ncontent"},
      {"line without colon", "url:http://dms/d\ngarbage\n\ncontent"},
      {"binary junk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"empty", ""},
      // Cookie values that would break the Cookie header once decoded.
      {"cookie with CR LF", "url:http://dms/d\ncookie:__ac=abc%0D%0AX-Injected:%201\n\ncontent"},
      {"cookie with a line feed", "url:http://dms/d\ncookie:a=1; b=x%0Ay\n\ncontent"},
      {"cookie with an encoded ;", "url:http://dms/d\ncookie:__ac=abc%3Bd=e\n\ncontent"},
      {"cookie with a quoted ;", "url:http://dms/d\ncookie:__ac=\"abc;d=e\"\n\ncontent"},
      {"cookie with a NUL", "url:http://dms/d\ncookie:__ac=abc%00\n\ncontent"},
  };
  for (const auto& c : kCases) {
    fs::path zem = write_file("bad.zem", c.text);
    File file(path_to_utf8(zem), client, adapter, store);
    EXPECT_THROW(file.extract_to(store.directory()), InvalidMetadata) << c.name;
    EXPECT_TRUE(fs::is_empty(store.directory())) << c.name;
  }
  File missing(path_to_utf8(sandbox() / "missing.zem"), client, adapter, store);
  ScopedRetrySleep no_wait([](double) {});
  EXPECT_THROW(missing.extract_to(store.directory()), FileIOError);
}

TEST_F(FileHandlerTest, AnExistingRecordStopsTheLegacySave) {
  fs::path zem = write_file("a.zem", "url:http://dms/docs/a\ntitle:a.txt\n\nnew");
  File first(path_to_utf8(zem), client, adapter, store);
  auto [path, metadata] = first.extract_to(store.directory());
  write_text_file(path.parent_path() / kMetadataFileName, metadata.dump());
  File again(path_to_utf8(zem), client, adapter, store);
  EXPECT_THROW(again.extract_to(store.directory()), DocumentAlreadyExists);
  EXPECT_EQ(test::read_file(path), "new");
}

}  // namespace
}  // namespace dovrin
