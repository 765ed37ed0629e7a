// The WebDAV client against a scripted local peer: exact requests, reply handling and the
// failures that must come back as replies rather than errors.
#include "dovrin/webdav.hpp"

#include <gtest/gtest.h>

#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/text.hpp"
#include "dovrin/version.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using test::LocalHttpServer;

ServerReply reply_with_text(std::string text) {
  ServerReply reply;
  reply.status = 200;
  reply.text = std::move(text);
  return reply;
}

// What the agent makes of an address a server names: an http(s) URL, relative ones resolved
// against the request that named them, nothing for anything else.
TEST(WebAddressTest, OnlyHttpAndHttpsAddressesAreTaken) {
  const std::string base = "https://dms.example/api/docs/7/upload";
  struct Case {
    const char* address;
    std::optional<std::string> taken;
  };
  const Case kCases[] = {
      {"https://dms.example/files/1", "https://dms.example/files/1"},
      {"HTTP://dms.example:8080/files/1", "http://dms.example:8080/files/1"},
      {"/files/1", "https://dms.example/files/1"},
      {"files/1", "https://dms.example/api/docs/7/files/1"},
      {"//other.example/files/1", "https://other.example/files/1"},
      {"file:///home/user/.bashrc", std::nullopt},
      {"ftp://dms.example/files/1", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://dms.example/files/1\r\nX-Injected: yes", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(web_address(c.address, base), c.taken);
  }
  EXPECT_EQ(web_address("/files/1"), std::nullopt) << "relative, with nothing to resolve it";
  EXPECT_TRUE(same_origin("https://DMS.example/a", "https://dms.example:443/b"));
  EXPECT_FALSE(same_origin("https://dms.example/a", "http://dms.example/a"));
  EXPECT_FALSE(same_origin("https://dms.example/a", "https://dms.example:8443/a"));
}

TEST(LockTokenTest, ExtractedFromTheLockDiscovery) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> token;
  };
  const Case kCases[] = {
      {"usual reply",
       R"(<?xml version="1.0" encoding="utf-8"?><D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock>)"
       R"(<D:locktype><D:write/></D:locktype><D:locktoken><D:href>opaquelocktoken:abc-123</D:href></D:locktoken>)"
       R"(</D:activelock></D:lockdiscovery></D:prop>)",
       "opaquelocktoken:abc-123"},
      {"lower-case prefix declared, upper-case href written",
       "\n  <?xml version=\"1.0\"?><d:prop "
       "xmlns:d=\"DAV:\"><d:lockdiscovery><d:activelock><d:locktoken>"
       "<D:href>opaquelocktoken:upper</D:href></d:locktoken></d:activelock></d:lockdiscovery></"
       "d:prop>\n",
       "opaquelocktoken:upper"},
      {"another prefix and a urn token",
       R"(<x:prop xmlns:x="DAV:"><x:lockdiscovery><x:activelock><x:locktoken><x:href>urn:uuid:6f1c</x:href>)"
       R"(</x:locktoken></x:activelock></x:lockdiscovery></x:prop>)",
       "urn:uuid:6f1c"},
      {"default namespace with white space around the token",
       "<prop xmlns=\"DAV:\"><lockdiscovery><activelock><locktoken><href>\n  "
       "opaquelocktoken:ws\n</href>"
       "</locktoken></activelock></lockdiscovery></prop>",
       "opaquelocktoken:ws"},
      {"wrong namespace",
       R"(<D:prop xmlns:D="urn:other"><D:lockdiscovery><D:activelock><D:locktoken><D:href>t</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>)",
       std::nullopt},
      {"no lock discovery", R"(<D:prop xmlns:D="DAV:"/>)", std::nullopt},
      {"empty body", "", std::nullopt},
      {"not XML", "{\"token\": \"x\"}", std::nullopt},
      {"truncated",
       R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock><D:locktoken><D:href>opaque)",
       std::nullopt},
      {"nested 100,000 deep",
       [] {
         std::string deep = R"(<D:prop xmlns:D="DAV:">)";
         for (int i = 0; i < 100000; ++i) {
           deep += "<D:lockdiscovery>";
         }
         return deep;
       }(),
       std::nullopt},
      {"a line break in the token (it would go back as a header field of its own)",
       "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktoken><D:href>"
       "hostile\r\nX-Injected: yes</D:href></D:locktoken></D:activelock></D:lockdiscovery>"
       "</D:prop>",
       std::nullopt},
      {"external entity is not loaded",
       "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktoken><D:href>&x;</D:href>"
       "</D:locktoken></D:activelock></D:lockdiscovery></D:prop>",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto token = WebDAVClient::_extract_lock_token(reply_with_text(c.body));
    EXPECT_EQ(token, c.token);
  }
}

TEST(HeadersTest, CookieValuesAreMaskedForDiagnostics) {
  Headers headers{{"Set-Cookie", "__ac=\"c2VjcmV0LXZhbHVl\"; Path=/; HttpOnly"},
                  {"Cookie", "lang=de; __ac=c2VjcmV0LXZhbHVl"},
                  {"Content-Type", "text/html"}};
  auto masked = headers.masked_json();
  EXPECT_EQ(masked["Set-Cookie"], "__ac=[redacted]; Path=/; HttpOnly");
  EXPECT_EQ(masked["Cookie"], "lang=[redacted]; __ac=[redacted]");
  EXPECT_EQ(masked["Content-Type"], "text/html");
}

TEST(IfHeaderTest, TokenInAngleBracketsInParentheses) {
  Headers headers;
  WebDAVClient::_add_if_header(headers,
                               WebDAVParams{"u", "opaquelocktoken:1", std::nullopt, std::nullopt});
  EXPECT_EQ(headers.get("If"), "(<opaquelocktoken:1>)");
}

class WebDAVClientTest : public test::Sandbox {
 protected:
  test::FakeOSAdapter adapter{sandbox()};
  LocalHttpServer server;
  std::unique_ptr<WebDAVClient> client = std::make_unique<WebDAVClient>(adapter);

  WebDAVParams params(std::optional<std::string> token = std::nullopt) const {
    return {server.base_url() + "/docs/report.docx", std::move(token), "Bearer tok.en.sig",
            "__ac=\"abc\"; x=1"};
  }
  test::ReceivedRequest only_request() {
    auto requests = server.wait_for(1, std::chrono::seconds(5));
    EXPECT_EQ(requests.size(), 1U);
    return requests.empty() ? test::ReceivedRequest{} : requests.front();
  }
};

TEST_F(WebDAVClientTest, LockSendsTheExactRequest) {
  server.set_reply(
      200, "application/xml",
      R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock><D:locktoken><D:href>opaquelocktoken:x1</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>)");
  auto reply = client->lock(params());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.lock_token, "opaquelocktoken:x1");
  auto r = only_request();
  EXPECT_EQ(r.method, "LOCK");
  EXPECT_EQ(r.target, "/docs/report.docx");
  EXPECT_EQ(r.headers["content-type"], "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(r.headers["timeout"], "Infinite, Second-4100000000");
  EXPECT_EQ(r.headers["depth"], "0");
  EXPECT_EQ(r.headers["authorization"], "Bearer tok.en.sig");
  EXPECT_EQ(r.headers["cookie"], "__ac=abc; x=1");
  const auto& info = version_info();
  EXPECT_EQ(r.headers["user-agent"], "Dovrin/" + info.version + " (" + info.osinfo + ")");
  EXPECT_EQ(r.body, kLockBody);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 7);
}

// A cookie value that would end the header or the cookie early is left out, the others go.
TEST_F(WebDAVClientTest, CookiesThatWouldBreakTheHeaderAreNotSent) {
  server.set_reply(200, "application/xml", "");
  WebDAVParams p = params();
  p.cookie_header = R"(__ac="abc;evil=1"; cr=a%0Db; nul=a%00b; x=1)";
  client->lock(p);
  EXPECT_EQ(only_request().headers["cookie"], "x=1");
}

TEST_F(WebDAVClientTest, LockRepliesWithoutTokens) {
  server.set_reply(200, "text/plain", "not xml at all");
  auto reply = client->lock(params());
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.lock_token);

  server.set_reply(
      423, "application/xml",
      R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock><D:locktoken><D:href>foreign</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>)");
  reply = client->lock(params());
  EXPECT_EQ(reply.status, 423);
  EXPECT_EQ(reply.reason, "Reply");
  EXPECT_FALSE(reply.lock_token);  // only a 200 carries one

  server.set_reply(201, "application/xml", "<x/>");
  EXPECT_FALSE(client->lock(params()).lock_token);
}

TEST_F(WebDAVClientTest, RefreshAndUnlockPresentTheToken) {
  server.set_reply(200, "application/xml", "");
  client->refresh_lock(params("opaquelocktoken:r1"));
  client->unlock(params("opaquelocktoken:r1"));
  auto requests = server.wait_for(2, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "LOCK");
  EXPECT_EQ(requests[0].headers["if"], "(<opaquelocktoken:r1>)");
  EXPECT_EQ(requests[0].headers["timeout"], "Infinite, Second-4100000000");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "UNLOCK");
  EXPECT_EQ(requests[1].headers["lock-token"], "opaquelocktoken:r1");
  EXPECT_FALSE(requests[1].headers.contains("if"));
}

TEST_F(WebDAVClientTest, UnlockRefusedAsBadRequestIsSentAgainInTheStandardForm) {
  server.set_reply(400, "text/plain", "Lock-Token not a Coded-URL");
  auto reply = client->unlock(params("opaquelocktoken:u1"));
  auto requests = server.wait_for(2, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].headers["lock-token"], "opaquelocktoken:u1");
  EXPECT_EQ(requests[1].headers["lock-token"], "<opaquelocktoken:u1>");
  EXPECT_EQ(reply.status, 400);
}

TEST_F(WebDAVClientTest, PutStreamsTheFile) {
  auto file = write_file("doc/report.docx", std::string(300000, 'z'));
  auto reply = client->put(params("opaquelocktoken:p"), file, "application/msword");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body.size(), 300000U);
  EXPECT_EQ(r.headers["if"], "(<opaquelocktoken:p>)");
  EXPECT_EQ(r.headers["content-type"], "application/msword");
}

TEST_F(WebDAVClientTest, PutWithoutTokenSendsNoIfAndAMissingFileGivesNothing) {
  auto file = write_file("doc/a.txt", "abc");
  ASSERT_TRUE(client->put(params(), file, std::nullopt));
  EXPECT_FALSE(only_request().headers.contains("if"));
  ScopedRetrySleep no_wait([](double) {});
  EXPECT_FALSE(client->put(params(), sandbox() / "missing.txt", std::nullopt));
}

TEST_F(WebDAVClientTest, GetSendsTheAuthorizationOnceAndNoCookies) {
  client->get(server.base_url() + "/x",
              Headers{{"Authorization", "Bearer once"}, {"Accept", "application/json"}});
  auto r = only_request();
  EXPECT_EQ(r.headers["authorization"], "Bearer once");
  EXPECT_EQ(r.headers["accept"], "application/json");
  EXPECT_FALSE(r.headers.contains("cookie"));
}

// Only http and https, for the request and wherever a redirect leads: a server must never make
// the agent read or write a local file or speak another protocol.
TEST_F(WebDAVClientTest, OnlyHttpAndHttpsAreSpoken) {
  LocalHttpServer elsewhere;  // counts connections that any protocol would open
  fs::path local = write_file("local/secret.txt", "secret");
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(elsewhere.port()) + "/x";
  const std::string file = "file://" + path_to_utf8(local);
  struct Case {
    const char* name;
    std::string url;       // asked for directly
    std::string location;  // or reached by a redirect from the peer
  };
  const Case kCases[] = {
      {"ftp asked for", ftp, ""},
      {"file asked for", file, ""},
      {"redirect to ftp", "", ftp},
      {"redirect to file", "", file},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.set_reply(302, "text/plain", "");
    server.set_extra_headers(c.location.empty() ? "" : "Location: " + c.location + "\r\n");
    auto reply = client->get(c.url.empty() ? server.base_url() + "/x" : c.url, {});
    EXPECT_FALSE(reply.status);
    EXPECT_EQ(reply.text.value_or(""), "");
    EXPECT_EQ(elsewhere.connections(), 0);
  }
  // The upload side: a PUT to a file address writes nothing.
  fs::path target = sandbox() / "local" / "written.txt";
  auto put = client->put({"file://" + path_to_utf8(target), std::nullopt, "Bearer t", std::nullopt},
                         local, std::nullopt);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->status);
  EXPECT_FALSE(fs::exists(target));
}

// The document's credentials (Authorization and the session cookie) go only to the origin they
// were given for, also when a redirect leads elsewhere.
TEST_F(WebDAVClientTest, CredentialsStayWithTheirOriginAcrossRedirects) {
  LocalHttpServer elsewhere;
  elsewhere.set_reply(200, "text/plain", "moved");
  for (bool same_origin : {true, false}) {
    SCOPED_TRACE(same_origin ? "same origin" : "another origin");
    LocalHttpServer& receiver = same_origin ? server : elsewhere;
    server.set_status_for(
        [](const test::ReceivedRequest& r) { return r.target == "/moved" ? 200 : 302; });
    server.set_extra_headers("Location: " + receiver.base_url() + "/moved\r\n");
    Headers headers;
    auto reply = client->request("GET", params(), headers);
    EXPECT_EQ(reply.status, 200);
    auto got = receiver.wait_for(same_origin ? 2 : 1, std::chrono::seconds(5));
    ASSERT_FALSE(got.empty());
    const auto& moved = got.back();
    EXPECT_EQ(moved.target, "/moved");
    EXPECT_EQ(moved.headers.contains("authorization"), same_origin);
    EXPECT_EQ(moved.headers.contains("cookie"), same_origin);
  }
}

// A header value with a line break or NUL would end its field and add others: the request is
// refused unsent, never sent with the field split.
TEST_F(WebDAVClientTest, AHeaderValueThatWouldSplitIsNeverSent) {
  const std::string kValues[] = {"hostile\r\nX-Injected: yes", "hostile\nX-Injected: yes",
                                 std::string("hostile\0X-Injected: yes", 24)};
  for (const auto& value : kValues) {
    SCOPED_TRACE(::testing::PrintToString(value));
    auto reply = client->patch(server.base_url() + "/upload/1", Headers{{"Lock-Token", value}}, {});
    EXPECT_FALSE(reply.status);
    EXPECT_NE(reply.reason.find("Lock-Token"), std::string::npos) << reply.reason;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(WebDAVClientTest, PostJsonAndReadTheReply) {
  server.set_reply(200, "application/json; charset=utf-8",
                   R"([{"document-url": "http://s/d", "title": "Grüße"}])");
  auto reply =
      client->post(server.base_url() + "/api/metadata", {}, nlohmann::json{{"documents", {"a"}}});
  ASSERT_TRUE(reply.response);
  auto json = reply.response->json();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)[0]["title"], "Grüße");
  EXPECT_EQ(reply.response->headers.get("content-TYPE"), "application/json; charset=utf-8");
  auto r = only_request();
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"documents", {"a"}}}));
}

// Checkout, JSON lock and unlock, cancel checkout and the tus creation are posts without a body;
// strict servers and proxies refuse them (411) unless they announce their length.
TEST_F(WebDAVClientTest, APostWithoutBodyAnnouncesLengthZero) {
  client->post(server.base_url() + "/docs/d/lock", Headers{{"Accept", "application/json"}});
  client->post(server.base_url() + "/docs/d/cancelcheckout",
               Headers{{"Content-Type", "application/json"}});
  client->patch(server.base_url() + "/docs/d/upload/1", {}, RequestBody::none());
  auto requests = server.wait_for(3, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 3U);
  for (auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_FALSE(r.headers.contains("transfer-encoding"));
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_FALSE(requests[0].headers.contains("content-type"));  // none of the layer's own
  EXPECT_EQ(requests[1].headers["content-type"], "application/json");
  EXPECT_EQ(requests[2].method, "PATCH");
}

TEST_F(WebDAVClientTest, BadRepliesNeverBreakTheClient) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  const Case kCases[] = {
      {"invalid UTF-8", "application/json", "[\"\xff\xfe\"]"},
      {"Latin-1 declared", "text/plain; charset=ISO-8859-1",
       "Gr\xfc\xdf"
       "e"},
      {"not JSON", "application/json", "<html>oops</html>"},
      {"truncated JSON", "application/json", "[{\"document-url\": \"http://s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.set_reply(200, c.content_type, c.body);
    auto reply = client->get(server.base_url() + "/x", {});
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.text);
    EXPECT_TRUE(is_valid_utf8(*reply.text));
  }
  server.set_reply(200, "text/plain; charset=ISO-8859-1",
                   "Gr\xfc\xdf"
                   "e");
  EXPECT_EQ(client->get(server.base_url() + "/x", {}).text, "Grüße");
}

// A reply read into memory is capped by what it carries: JSON the agent asked for is kilobytes,
// anything else a few megabytes. One that passes its cap is refused unread, never parsed in part.
TEST_F(WebDAVClientTest, AReplyLargerThanItsCapIsRefusedUnread) {
  struct Case {
    const char* name;
    const char* accept;  // "" for none
    std::size_t padding;
    bool refused;
  };
  const Case kCases[] = {
      {"JSON asked for, within its cap", "application/json", 900 * 1024, false},
      {"JSON asked for, over its cap", "application/json", HttpRequest::kMaxJsonReplyBytes, true},
      {"anything else, over the JSON cap", "", 2 * 1024 * 1024, false},
      {"anything else, over its cap", "", HttpRequest::kDefaultMaxReplyBytes, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.set_reply(200, "application/json",
                     "[" + std::string(c.padding, ' ') + R"({"document-url": "http://s/d"}])");
    Headers headers;
    if (*c.accept != '\0') {
      headers.set("Accept", c.accept);
    }
    auto reply = client->get(server.base_url() + "/x", headers);
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->truncated, c.refused);
    EXPECT_EQ(reply.response->json().has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(reply.text, "");
    }
  }
}

TEST_F(WebDAVClientTest, NoReplyIsAStatusOfNothing) {
  int closed_port = 0;
  {
    LocalHttpServer gone;
    closed_port = gone.port();
  }
  auto reply = client->get("http://127.0.0.1:" + std::to_string(closed_port) + "/x", {});
  EXPECT_FALSE(reply.status);
  EXPECT_FALSE(reply.reason.empty());
  EXPECT_FALSE(reply.text);
  EXPECT_FALSE(reply.response);

  auto malformed = client->get("not a url", {});
  EXPECT_FALSE(malformed.status);
  EXPECT_FALSE(malformed.reason.empty());
}

TEST_F(WebDAVClientTest, FailedExchangesAreLoggedWithCredentialsMaskedAndTheBodyCut) {
  LogConfig config;
  config.data_dir = sandbox() / "logs";
  config.debug = true;
  setup_logging(config);
  server.set_reply(500, "text/plain", std::string(60, 'a') + "\n\n   " + std::string(60, 'b'));
  client->get(server.base_url() + "/x",
              Headers{{"Authorization", "Bearer secret-token-value-123456"}});
  shutdown_logging();
  std::string log = test::read_file(sandbox() / "logs" / "debug.log");
  EXPECT_NE(log.find("Request with non-20x status. Method=GET, URL=" + server.base_url() + "/x"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token-value-123456"), std::string::npos) << log;
  EXPECT_NE(log.find("Response: status=500, reason=Reply, text=" + std::string(60, 'a') + " " +
                     std::string(15, 'b') + "..., headers="),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace dovrin
