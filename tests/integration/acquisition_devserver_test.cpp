// Edit and view requests against the development server: the acquisition handlers with the real
// document stores and WebDAV client, on both kinds of server, with faults at single exchanges.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dovrin/document_store.hpp"
#include "dovrin/exceptions.hpp"
#include "dovrin/file_handler.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/request_token.hpp"
#include "dovrin/view_handler.hpp"
#include "dovrin/webdav.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;

// The store names a document's directory by the MD5 of its URL; computed here on its own.
std::string md5_of(const std::string& text) {
  // Computes the MD5 digest with OpenSSL's one-shot EVP_Digest. The buffer of EVP_MAX_MD_SIZE fits
  // any digest, and `length` receives the real size, which is 16 bytes for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  // Each byte becomes two lowercase hex digits, high nibble first. For example, byte 0xA3 gives
  // "a" from 0xA3 >> 4 = 10 and "3" from 0xA3 & 0xF, so a 16-byte digest yields 32 characters.
  // This is the lowercase-hex form the metadata checks below expect of a checksum.
  for (unsigned int i = 0; i < length; ++i) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

// Lists only the names directly inside the directory, not below it. A missing directory gives an
// empty set instead of an error, so "nothing written" checks pass both when the working directory
// is empty and when it was never created.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code constructor and increment(ec) end the loop on any error rather than throwing.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Every regular file below `root`.
std::vector<fs::path> files_below(const fs::path& root) {
  // Unlike names_in, this iterator takes no error_code, so a missing root throws. Directories
  // themselves are not collected, only the regular files inside them.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// A document larger than one chunk of the download, so that a cut transfer stops in the middle.
std::string long_content(const std::string& id) {
  // The size is checked before each append, so the result is just over 200000 bytes. That is far
  // beyond the 1000 bytes after which the cut-off faults end a response.
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) {
    content += "Zeile " + std::to_string(i) + " von " + id + "\n";
  }
  return content;
}

// One development server serves the whole suite. Each test gets a fake OS adapter rooted in its
// sandbox and a document store built over the adapter's store path.
class AcquisitionFixture : public test::Sandbox {
 protected:
  // Created once for all tests of the suite. Tests stay apart through reset, their own document
  // ids and journal clearing.
  static void SetUpTestSuite() { server = new test::DevServer(); }  // NOLINT: shared by the suite
  static void TearDownTestSuite() {
    delete server;  // NOLINT
    server = nullptr;
  }
  void SetUp() override {
    // Resetting first means faults and journal entries of an earlier test cannot reach this one.
    server->control("POST", "reset");
    store = std::make_unique<DocumentStore>(adapter.documents_store_path(), adapter);
  }
  // For the next case of a table: a quiet server, an empty store, nothing recorded.
  void start_over() {
    server->control("POST", "reset");
    // The old store is released before its directories are removed, and a new store then reads the
    // now empty location.
    store.reset();
    // Removes both the edit store and the trash directory, then the deleted-documents folder in
    // the sandbox.
    for (const auto& dir : {adapter.documents_store_path(), adapter.trash_dir()}) {
      fs::remove_all(dir);
    }
    fs::remove_all(sandbox() / kDeletedDocumentsFolder);
    adapter.prompts.clear();
    adapter.trashed.clear();
    store = std::make_unique<DocumentStore>(adapter.documents_store_path(), adapter);
  }
  // Each recorded temporary file lives in a directory of its own below the system temporary
  // directory, so the whole parent directory goes. The error_code overload ignores directories
  // that are already gone.
  void TearDown() override {
    // Attach downloads go to directories of their own below the system's temporary directory.
    for (const auto& path : temporary_files) {
      std::error_code ec;
      fs::remove_all(path.parent_path(), ec);
    }
  }

  // A new document of its own for each test, so that no test sees another's changes.
  std::string new_document(const std::string& kind, const std::string& filename = "Bericht.txt",
                           const std::string& content = "") {
    // The static atomic counter is shared by every test in the process, so ids run "acq-1",
    // "acq-2" and so on, and never repeat on the shared server. An empty `content` is replaced by
    // a default line naming the id, so this helper cannot create a document with empty content.
    static std::atomic<int> counter{0};
    std::string id = "acq-" + std::to_string(++counter);
    server->create_document(id, filename, content.empty() ? "Inhalt von " + id + "\n" : content,
                            kind);
    return id;
  }
  std::string content_of(const std::string& id) {
    // Reads the server's own copy through its test endpoint, not through the agent. A reply
    // without text gives an empty string.
    auto reply = client.get(server->base_url() + "/__test__/documents/" + id + "/content", {});
    return reply.text.value_or("");
  }
  // A null `flags` sends no flags member at all. json::array() sends an empty list, which the
  // attach tests use to get the default flags. The control reply supplies at least "dataString",
  // "token" and "claims", as read below.
  json token(const std::string& id, const std::string& action = "checkout",
             const json& flags = nullptr) {
    json request = {{"document", id}, {"action", action}, {"user", "jdoe"}};
    if (!flags.is_null()) {
      request["flags"] = flags;
    }
    return server->control("POST", "tokens", request);
  }
  // Every registered request has its temporary files recorded, so TearDown can remove their
  // directories even when a test fails later.
  std::shared_ptr<Document> edit(const std::string& data) {
    auto doc = register_edit_request(*store, client, data);
    remember_temporary_files(doc->metadata);
    return doc;
  }
  // Takes the server's token reply directly and registers its data string.
  std::shared_ptr<Document> edit(const json& issued) {
    return edit(issued["dataString"].get<std::string>());
  }

  // Metadata without "payloads" is treated as an empty list. Only payloads carrying a "tempfile"
  // member are recorded.
  void remember_temporary_files(const Metadata& metadata) {
    for (const auto& payload : metadata.value("payloads", json::array())) {
      if (payload.contains("tempfile")) {
        temporary_files.push_back(u8path(payload["tempfile"].get<std::string>()));
      }
    }
  }

  // The requests the server received, as "METHOD path".
  std::vector<std::string> requests() {
    std::vector<std::string> seen;
    for (const auto& entry : server->journal()) {
      seen.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    return seen;
  }
  // A download is any received request whose path ends in "/@@download". The tests use this as the
  // sign that content was fetched from the server.
  bool downloaded() {
    for (const auto& request : requests()) {
      if (request.ends_with("/@@download")) {
        return true;
      }
    }
    return false;
  }

  // The store's directory joined with the MD5 of the document URL. The store uses this same
  // directory for every non-attach request, as the member-injection test checks. The directory
  // need not exist.
  fs::path working_dir(const std::string& id) const {
    return store->directory() / md5_of(server->document_url(id));
  }
  // Throws when the store has not written a metadata.json for the document.
  Metadata stored_metadata(const std::string& id) const {
    return json::parse(read_file(working_dir(id) / "metadata.json"));
  }
  // Changes the stored metadata.json and reads the store again, as after a restart.
  void change_stored_metadata(const std::string& id, const std::function<void(Metadata&)>& change) {
    // Changes the record in memory, saves it and reloads the store from disk, so later requests
    // see the change as if the agent had restarted. ASSERT_TRUE here returns only from this
    // helper, not from the calling test.
    auto doc = store->get_document(md5_of(server->document_url(id)));
    ASSERT_TRUE(doc);
    change(doc->metadata);
    store->save(*doc);
    store->reload_documents();
  }

  static test::DevServer* server;
  // Members are initialised in declaration order, so the adapter exists before the WebDAV client
  // that takes it.
  test::FakeOSAdapter adapter{sandbox()};
  WebDAVClient client{adapter};
  std::unique_ptr<DocumentStore> store;
  std::vector<fs::path> temporary_files;
};

// Starts out null; SetUpTestSuite sets it before any test runs.
test::DevServer* AcquisitionFixture::server = nullptr;

// --- Both kinds of server ----------------------------------------------------------------------

class AcquisitionKindTest : public AcquisitionFixture,
                            public ::testing::WithParamInterface<std::string> {
 protected:
  // Either "json" or "form", as instantiated at the end of this section.
  const std::string& kind() const { return GetParam(); }
  bool json_kind() const { return kind() == "json"; }
};

TEST_P(AcquisitionKindTest, CheckoutRequestStoresTheServersCopy) {
  std::string id = new_document(kind(), "Bericht.txt");
  auto issued = token(id);
  auto doc = edit(issued);

  std::string url = server->document_url(id);
  // The copy lives in the directory named by the URL digest. The next checks show it holds exactly
  // the file and metadata.json, and is the store's only record.
  fs::path dir = store->directory() / md5_of(url);
  EXPECT_EQ(doc->filename, dir / "Bericht.txt");
  EXPECT_EQ(read_file(dir / "Bericht.txt"), content_of(id));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"Bericht.txt", "metadata.json"}));
  EXPECT_EQ(store->documents(), std::vector<std::shared_ptr<Document>>{doc});
  EXPECT_EQ(store->get_document(md5_of(url)), doc);

  auto stored = stored_metadata(id);
  EXPECT_EQ(stored["url"], url);
  // The recorded checksum is the directory name, and the version of a fresh download is 0.
  EXPECT_EQ(stored["checksum"], md5_of(url));
  EXPECT_EQ(stored["basename"], "Bericht.txt");
  EXPECT_EQ(stored["action"], "checkout");
  EXPECT_EQ(stored["user"], "jdoe");
  EXPECT_EQ(stored["jwt"], issued["token"]);
  EXPECT_EQ(stored["version"], 0);
  // synced_at equals the copy's modification time, which is how later requests recognise an
  // unchanged copy.
  EXPECT_EQ(stored["synced_at"], get_mtime(dir / "Bericht.txt"));

  auto state = server->document(id);
  EXPECT_EQ(state["checkedOutBy"], "jdoe");
  ASSERT_TRUE(stored.contains("lock-token"));
  ASSERT_TRUE(stored["lock-token"].is_string());
  // The stored lock token only needs to end with the server's token, so the agent may keep it with
  // extra leading text. On a form server, exactly one WebDAV lock is held, and it belongs to the
  // requesting user.
  if (json_kind()) {
    EXPECT_EQ(state["jsonLock"]["creator"], "jdoe");
    EXPECT_TRUE(stored["lock-token"].get<std::string>().ends_with(
        state["jsonLock"]["token"].get<std::string>()))
        << stored["lock-token"];
  } else {
    ASSERT_EQ(state["webdavLocks"].size(), 1U) << state.dump();
    EXPECT_EQ(state["webdavLocks"][0]["user"], "jdoe");
    EXPECT_FALSE(stored["lock-token"].get<std::string>().empty());
  }

  // Content comes only after the checkout and the lock.
  std::string doc_path = "/docs/" + id;
  // The JSON server takes both checkout and lock as POST to sub-paths. The form server takes the
  // checkout as GET and the lock as a WebDAV LOCK on the document path itself. On both, the
  // download comes last.
  std::vector<std::string> expected =
      json_kind() ? std::vector<std::string>{"POST /api/metadata", "POST " + doc_path + "/checkout",
                                             "POST " + doc_path + "/lock",
                                             "GET " + doc_path + "/@@download"}
                  : std::vector<std::string>{"POST /api/metadata", "GET " + doc_path + "/checkout",
                                             "LOCK " + doc_path, "GET " + doc_path + "/@@download"};
  EXPECT_EQ(requests(), expected);
}

TEST_P(AcquisitionKindTest, RefusedLockLeavesNothingInTheStore) {
  std::string id = new_document(kind());
  // On the JSON server the fault matches any path ending in "/lock". On the form server it matches
  // LOCK on exactly this document's path.
  server->add_fault({{"method", json_kind() ? "POST" : "LOCK"},
                     {"path", json_kind() ? "/lock$" : "^/docs/" + id + "$"},
                     {"status", 500}});
  try {
    edit(token(id));
    // FAIL ends the test at once when no exception came.
    FAIL() << "the request went on without a lock";
  } catch (const WebDAVLockFailed& error) {
    EXPECT_EQ(error.response.status, 500);
  }
  // A refused lock ends the request before any download, file or record.
  EXPECT_FALSE(downloaded());
  EXPECT_TRUE(names_in(working_dir(id)).empty());
  EXPECT_TRUE(store->documents().empty());
}

TEST_P(AcquisitionKindTest, SecondRequestKeepsTheRecordTheCopyAndItsSyncTime) {
  std::string id = new_document(kind());
  auto first = edit(token(id));
  // value() throws if the first request stored no sync time.
  double synced_at = first->synced_at().value();
  auto written = fs::last_write_time(first->filename);

  server->clear_journal();
  auto again = token(id);
  auto second = edit(again);

  // The second request hands back the same shared record rather than a new one. It keeps the sync
  // time, takes the new token and neither downloads, rewrites the file nor asks the user.
  EXPECT_EQ(second, first);
  EXPECT_EQ(store->documents().size(), 1U);
  EXPECT_EQ(second->synced_at(), synced_at);
  EXPECT_EQ(stored_metadata(id)["synced_at"], synced_at);
  EXPECT_EQ(second->jwt(), again["token"].get<std::string>());
  EXPECT_EQ(names_in(working_dir(id)), (std::set<std::string>{"Bericht.txt", "metadata.json"}));
  EXPECT_EQ(fs::last_write_time(first->filename), written);
  EXPECT_FALSE(downloaded());
  EXPECT_TRUE(adapter.prompts.empty());
}

TEST_P(AcquisitionKindTest, VersionConflictAskedBeforeReplacingTheCopy) {
  // Runs once with the conflict prompt accepted and once declined. start_over gives each run an
  // empty store.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    start_over();
    std::string id = new_document(kind());
    auto doc = edit(token(id));
    fs::path copy = doc->filename;
    // write_file is given the copy's path relative to the sandbox.
    write_file(fs::relative(copy, sandbox()).string(), "lokale Änderungen\n");
    // A stored version of 3 against the server's 0, with the copy changed locally, is what makes
    // the agent ask the user.
    change_stored_metadata(id, [](Metadata& metadata) { metadata["version"] = 3; });

    server->clear_journal();
    // One queued answer for the single prompt the request is expected to show.
    adapter.prompt_answers = {accept};
    if (accept) {
      auto replaced = edit(token(id));
      // Accepting moves the changed copy to the trash with its name and content intact. A fresh
      // download then takes its place, and the stored version returns to the server's 0.
      EXPECT_EQ(adapter.trashed, std::vector<fs::path>{copy});
      EXPECT_EQ(read_file(adapter.trash_dir() / copy.filename()), "lokale Änderungen\n");
      EXPECT_EQ(replaced->filename, copy);
      EXPECT_EQ(read_file(copy), content_of(id));
      EXPECT_EQ(stored_metadata(id)["version"], 0);
      EXPECT_TRUE(downloaded());
    } else {
      try {
        edit(token(id));
        ADD_FAILURE() << "no version conflict";
      } catch (const VersionConflictError& error) {
        EXPECT_EQ(error.local_version, 3);
        EXPECT_EQ(error.server_version, 0);
      }
      EXPECT_EQ(read_file(copy), "lokale Änderungen\n");
      EXPECT_TRUE(adapter.trashed.empty());
      // Declined before the server was asked for anything but the metadata.
      EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/metadata"});
    }
    // Both runs show exactly one prompt, titled "Version conflict", and its message names both
    // versions.
    ASSERT_EQ(adapter.prompts.size(), 1U);
    EXPECT_EQ(adapter.prompts[0].title, "Version conflict");
    EXPECT_NE(adapter.prompts[0].message.find("Local version: 3\nServer version: 0"),
              std::string::npos)
        << adapter.prompts[0].message;
  }
}

TEST_P(AcquisitionKindTest, UnknownLocalVersionAsksNothing) {
  std::string id = new_document(kind());
  auto doc = edit(token(id));
  write_file(fs::relative(doc->filename, sandbox()).string(), "lokale Änderungen\n");
  // Without a stored version no conflict can be decided, so the changed copy stays, with no prompt
  // and no download.
  change_stored_metadata(id, [](Metadata& metadata) { metadata.erase("version"); });

  server->clear_journal();
  edit(token(id));
  EXPECT_TRUE(adapter.prompts.empty());
  EXPECT_TRUE(adapter.trashed.empty());
  EXPECT_EQ(read_file(doc->filename), "lokale Änderungen\n");
  EXPECT_FALSE(downloaded());
}

TEST_P(AcquisitionKindTest, StaleDeletionMarkerIsClearedBeforeAFreshDownload) {
  std::string id = new_document(kind());
  auto doc = edit(token(id));
  fs::path copy = doc->filename;
  write_file(fs::relative(copy, sandbox()).string(), "nicht gelöschte Kopie\n");
  // The record is marked deleted, and a new store over the same directory reads it again as after
  // a restart.
  store->mark_deleted(*doc);
  store = std::make_unique<DocumentStore>(adapter.documents_store_path(), adapter);

  server->clear_journal();
  // The marker does not block a new request. The document is downloaded afresh into the same path,
  // and the local copy ends up in the deleted-documents folder.
  auto fresh = edit(token(id));
  EXPECT_EQ(fresh->filename, copy);
  EXPECT_EQ(read_file(copy), content_of(id));
  EXPECT_EQ(names_in(working_dir(id)), (std::set<std::string>{"Bericht.txt", "metadata.json"}));
  EXPECT_EQ(read_file(store->deleted_docs_folder() / "Bericht.txt"), "nicht gelöschte Kopie\n");
  EXPECT_TRUE(downloaded());
  EXPECT_TRUE(adapter.prompts.empty());
}

TEST_P(AcquisitionKindTest, FailedDownloadLeavesNoWorkingCopy) {
  struct Case {
    const char* name;
    json fault;
  };
  // A 404 answer and a body cut after 1000 bytes. The cut fault is kept for three exchanges so a
  // retry on a new connection also fails.
  const std::array cases = {
      Case{"answered 404", {{"status", 404}, {"body", "{\"error\": \"gone\"}"}}},
      // The HTTP layer may try once more on a fresh connection: the fault stays for a few.
      Case{"cut off mid-body", {{"cutResponseAfter", 1000}, {"times", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    std::string id = new_document(kind(), "Bericht.txt", long_content("Bericht"));
    json fault = c.fault;
    // Both faults apply only to GET requests whose path ends in "/@@download".
    fault["method"] = "GET";
    fault["path"] = "/@@download$";
    server->add_fault(fault);

    // After DownloadFailed, the working directory is empty or absent, no record remains, and the
    // lock is gone on both kinds of server.
    EXPECT_THROW(edit(token(id)), DownloadFailed);
    EXPECT_TRUE(names_in(working_dir(id)).empty())
        << testing::PrintToString(names_in(working_dir(id)));
    EXPECT_TRUE(store->documents().empty());
    // The lock taken for the download is released again: nothing local works under it.
    auto state = server->document(id);
    if (json_kind()) {
      EXPECT_TRUE(state["jsonLock"].is_null()) << state.dump();
    } else {
      EXPECT_TRUE(state["webdavLocks"].empty()) << state.dump();
    }

    // Asked again, the same user gets the document.
    server->control("DELETE", "faults");
    auto doc = edit(token(id));
    EXPECT_EQ(read_file(doc->filename), content_of(id));
    EXPECT_EQ(names_in(working_dir(id)), (std::set<std::string>{"Bericht.txt", "metadata.json"}));
  }
}

TEST_P(AcquisitionKindTest, AttachDownloadsIntoAFreshDirectory) {
  std::string id = new_document(kind(), "Bericht.txt");
  // An empty flags list gives the attach defaults: attach, links and bcc all true.
  auto first = edit(token(id, "attach", json::array()));
  auto second = edit(token(id, "attach", json::array()));

  for (const auto& doc : {first, second}) {
    // Dumping and parsing turns the stored flags into plain JSON for the comparison.
    EXPECT_EQ(json::parse(doc->metadata["flags"].dump()),
              json({{"attach", true}, {"links", true}, {"bcc", true}}));
    auto checksum = doc->checksum().value_or("");
    // Attach records use a checksum other than the URL digest, so each request gets a directory of
    // its own. Two requests for the same document give two records.
    EXPECT_NE(checksum, md5_of(server->document_url(id)));
    EXPECT_EQ(doc->filename, store->directory() / checksum / "Bericht.txt");
    EXPECT_EQ(read_file(doc->filename), content_of(id));
    EXPECT_EQ(names_in(doc->filename.parent_path()),
              (std::set<std::string>{"Bericht.txt", "metadata.json"}));
  }
  EXPECT_NE(first->checksum(), second->checksum());
  EXPECT_EQ(store->documents().size(), 2U);
  // No checkout and no lock for an e-mail attachment.
  std::string download = "GET /docs/" + id + "/@@download";
  // Only the metadata request and the download are sent for each attach: no checkout and no lock.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/metadata", download,
                                                  "POST /api/metadata", download}));
}

TEST_P(AcquisitionKindTest, AttachWithLinksOnlyDownloadsNothing) {
  std::string id = new_document(kind());
  // "-attach" turns attaching off. The request then keeps only the links, downloads nothing and
  // writes nothing into the store.
  auto doc = edit(token(id, "attach", json::array({"-attach"})));
  EXPECT_EQ(json::parse(doc->metadata["flags"].dump()),
            json({{"attach", false}, {"links", true}, {"bcc", true}}));
  EXPECT_TRUE(doc->filename.empty());
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/metadata"});
  EXPECT_TRUE(names_in(store->directory()).empty());
}

TEST_P(AcquisitionKindTest, ViewReplacesTheReadOnlyCopy) {
  std::string id = new_document(kind(), "Bericht.txt");
  // The view store is separate from the edit store and is built on the same adapter.
  ReadOnlyDocumentStore view_store(adapter);
  fs::path expected = view_store.directory() / md5_of(server->document_url(id)) / "Bericht.txt";

  auto first = register_view_request(view_store, client, token(id, "view")["dataString"]);
  EXPECT_EQ(first.filename, expected);
  EXPECT_EQ(read_file(expected), content_of(id));
  // The owner write bit is masked out, so this passes only when the view copy is read-only.
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::owner_write, fs::perms::none);

  // Replaces the server's content, so the second view must fetch a different body, one containing
  // "Fassung".
  server->control("PUT", "documents/" + id + "/content", json{{"zweite", "Fassung"}});
  auto second = register_view_request(view_store, client, token(id, "view")["dataString"]);
  EXPECT_EQ(second.filename, expected);
  EXPECT_EQ(read_file(expected), content_of(id));
  EXPECT_NE(read_file(expected).find("Fassung"), std::string::npos);
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::owner_write, fs::perms::none);
  // The replaced copy stays read-only. It is the only file in its directory, so the view store
  // writes no metadata.json there, yet the returned metadata still carries basename and synced_at.
  EXPECT_EQ(names_in(expected.parent_path()), std::set<std::string>{"Bericht.txt"});
  EXPECT_EQ(second.metadata["basename"], "Bericht.txt");
  EXPECT_EQ(second.metadata["synced_at"], get_mtime(expected));

  // Viewing neither checks out nor locks, and the edit store stays empty.
  std::string download = "GET /docs/" + id + "/@@download";
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/metadata", download,
                                                  "POST /api/metadata", download}));
  // No one holds a checkout after two views, and the edit store stays empty.
  EXPECT_TRUE(server->document(id)["checkedOutBy"].is_null());
  EXPECT_TRUE(names_in(store->directory()).empty());
}

TEST_P(AcquisitionKindTest, FailedViewDownloadLeavesNoCopy) {
  struct Case {
    const char* name;
    json fault;
  };
  const std::array cases = {
      Case{"answered 403", {{"status", 403}}},
      Case{"cut off mid-body", {{"cutResponseAfter", 1000}, {"times", 3}}},
  };
  // No start_over here: each case creates a new document, and its faults are removed at the end of
  // the case.
  ReadOnlyDocumentStore view_store(adapter);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = new_document(kind(), "Bericht.txt", long_content("Bericht"));
    json fault = c.fault;
    fault["method"] = "GET";
    fault["path"] = "/@@download$";
    server->add_fault(fault);
    EXPECT_THROW(register_view_request(view_store, client, token(id, "view")["dataString"]),
                 DownloadFailed);
    // A failed view download leaves nothing in the document's view directory.
    EXPECT_TRUE(names_in(view_store.directory() / md5_of(server->document_url(id))).empty());
    server->control("DELETE", "faults");
  }
}

// Names a server may send that would lead out of the document's directory.
TEST_P(AcquisitionKindTest, ServerFileNameNeverLeavesTheDocumentsDirectory) {
  ReadOnlyDocumentStore view_store(adapter);
  // Names with parent steps, a subdirectory, backslash separators, a bare ".." and an absolute
  // path into the sandbox.
  const std::array names = {std::string("../../evil.txt"), std::string("a/b.txt"),
                            std::string("..\\..\\evil.txt"), std::string(".."),
                            (sandbox() / "absolute-evil.txt").string()};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string id = new_document(kind(), "harmless.txt");
    // Changes the file name the server reports for the document before any request is made.
    server->control("PATCH", "documents/" + id, {{"filename", name}});
    std::string content = content_of(id);

    auto edited = edit(token(id));
    auto attached = edit(token(id, "attach", json::array()));
    auto viewed = register_view_request(view_store, client, token(id, "view")["dataString"]);
    std::string checksum = md5_of(server->document_url(id));
    // Edit and view copies sit directly in the URL-digest directory of their store. The attach
    // copy sits directly in its own checksum directory.
    EXPECT_EQ(edited->filename.parent_path(), store->directory() / checksum);
    EXPECT_EQ(attached->filename.parent_path(),
              store->directory() / attached->checksum().value_or(""));
    EXPECT_EQ(viewed.filename.parent_path(), view_store.directory() / checksum);
    for (const auto& copy : {edited->filename, attached->filename, viewed.filename}) {
      EXPECT_EQ(read_file(copy), content) << copy;
    }
    // Each temporary file's directory sits directly under the system temporary directory, exactly
    // one level down.
    for (const auto& tempfile : temporary_files) {
      EXPECT_EQ(tempfile.parent_path().parent_path(), fs::temp_directory_path()) << tempfile;
    }
  }
  // Every file the requests wrote sits directly in a document's directory of one of the stores.
  for (const auto& file : files_below(sandbox())) {
    auto store_of = file.parent_path().parent_path();
    EXPECT_TRUE(store_of == store->directory() || store_of == view_store.directory()) << file;
  }
}

TEST_P(AcquisitionKindTest, TemplateRequestComesBackAsACheckoutOfTheNewFile) {
  std::string id = new_document(kind(), "Brief.docx");
  // The template action returns a record with no file and adds nothing to the store. Instead it
  // starts the product through a scheme URL.
  auto started = edit(token(id, "oneoffixx"));
  EXPECT_TRUE(started->filename.empty());
  EXPECT_TRUE(store->documents().empty());

  // The product is started on the rewritten connect file.
  ASSERT_EQ(adapter.scheme_urls.size(), 1U);
  const std::string& url = adapter.scheme_urls[0];
  const std::string prefix = "oneoffixx:connector=\"";
  ASSERT_TRUE(url.starts_with(prefix) && url.ends_with("\"")) << url;
  // Drops the prefix and the closing quote. The length is the URL's size minus the prefix and the
  // one trailing character.
  fs::path xml_path = u8path(url.substr(prefix.size(), url.size() - prefix.size() - 1));
  // Recorded so TearDown removes the connect file's directory.
  temporary_files.push_back(xml_path);
  EXPECT_EQ(xml_path.filename(), "oneoffixx.xml");
  std::string xml = read_file(xml_path);
  fs::path save_path = xml_path.parent_path() / "Brief.docx";
  // The rewritten connect file names the save path, beside itself, as the text of some element.
  EXPECT_NE(xml.find(">" + path_to_utf8(save_path) + "<"), std::string::npos) << xml;

  // Its arguments lead back through a deferred entry to the server's checkout token.
  ASSERT_EQ(store->deferred_data().size(), 1U);
  auto [key, entry] = *store->deferred_data().begin();
  // The call-back data is the element text that starts with "dv:". The substr skips the '>' at
  // arguments_at and stops before the next '<'.
  auto arguments_at = xml.find(">dv:");
  ASSERT_NE(arguments_at, std::string::npos) << xml;
  std::string call_back =
      xml.substr(arguments_at + 1, xml.find('<', arguments_at) - arguments_at - 1);
  // The call-back decodes to a deferred action keyed by the store's only deferred entry. That
  // entry keeps a checkout token from the server.
  EXPECT_EQ(decode_token(token_text(call_back)), json({{"action", "deferred"}, {"key", key}}));
  EXPECT_EQ(decode_token(entry.jwt).value_or(json())["action"], "checkout");

  // The product saves the new document and calls back: a checkout of that file, no download,
  // uploaded by the first synchronisation.
  write_text_file(save_path, "neues Dokument");
  server->clear_journal();
  // The call-back registers the saved file as a new checkout with synced_at 0, so the first
  // synchronisation uploads it. No download is made.
  auto doc = edit(call_back);
  EXPECT_EQ(read_file(doc->filename), "neues Dokument");
  EXPECT_EQ(doc->metadata["synced_at"], 0);
  EXPECT_EQ(doc->metadata["is_new"], true);
  EXPECT_FALSE(downloaded());
  EXPECT_EQ(store->documents().size(), 1U);
  EXPECT_TRUE(store->deferred_data().empty());
  // The deferred entry is consumed by the first call-back, so using it again throws ActionError.
  EXPECT_THROW(edit(call_back), ActionError);
}

// Docugate as the tests stand it in: reads the description file it is opened with, saves the new
// document (and an editor's lock file beside it) where it is told, and answers the call-back data
// string of its command.
struct StandInDocugate {
  fs::path save_path;
  std::string command;

  // Takes the text between the first opening tag and the first closing tag of the name. If either
  // is missing, it returns an empty string. The start moves past the tag itself, which is the name
  // plus two characters for '<' and '>'.
  static std::string element(const std::string& xml, const std::string& name) {
    auto start = xml.find("<" + name + ">");
    auto end = xml.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos) {
      return {};
    }
    start += name.size() + 2;
    return xml.substr(start, end - start);
  }

  explicit StandInDocugate(const fs::path& dgatex) {
    std::string xml = read_file(dgatex);
    save_path = u8path(element(xml, "SavePath"));
    command = element(xml, "Command");
  }
  // The data string is the text after the last space of the command. With no space, rfind returns
  // npos, npos + 1 wraps to 0, and the whole command is returned.
  std::string call_back_data() const { return command.substr(command.rfind(' ') + 1); }
  // Writes the document and, beside it, a second file named with a "~$" prefix. It returns only
  // the document's path, which lets the test check that the agent picks the document rather than
  // its lock file.
  fs::path create(const std::string& name, const std::string& content) const {
    write_text_file(save_path / u8path(name), content);
    write_text_file(save_path / u8path("~$" + name), "lock");
    return save_path / u8path(name);
  }
};

TEST_P(AcquisitionKindTest, DocugateRequestComesBackAsACheckoutOfTheSavedFile) {
  // Without an association for ".dgatex", the request ends with "Docugate not found", as the
  // failures table below shows.
  adapter.associations[".dgatex"] = "C:\\Program Files\\Docugate\\Docugate.exe";
  std::string id = new_document(kind(), "Vorlage.docx");
  // Like the template action, this first request returns a record with no file and no store entry.
  auto started = edit(token(id, "docugate"));
  EXPECT_TRUE(started->filename.empty());
  EXPECT_TRUE(store->documents().empty());

  // The description file sits in the document's directory and is opened with Docugate.
  fs::path dgatex = working_dir(id) / "document.dgatex";
  // The description file is written into the document's own working directory, and it is the only
  // file the adapter is asked to open.
  ASSERT_EQ(adapter.opened_files, std::vector<fs::path>{dgatex});
  StandInDocugate docugate(dgatex);
  EXPECT_EQ(docugate.save_path, working_dir(id));
  // The command is the agent's own executable in quotes, followed by the call-back data after a
  // single space.
  EXPECT_EQ(docugate.command.substr(0, docugate.command.rfind(' ')),
            "\"" + path_to_utf8(executable_path()) + "\"");
  ASSERT_EQ(store->deferred_data().size(), 1U);
  auto [key, entry] = *store->deferred_data().begin();
  EXPECT_EQ(decode_token(token_text(docugate.call_back_data())),
            json({{"action", "deferred"}, {"key", key}}));
  EXPECT_EQ(decode_token(entry.jwt).value_or(json())["action"], "docugate");

  // Docugate saves the document and calls back: a checkout and lock of that file, no download;
  // the first synchronisation will upload it.
  fs::path created = docugate.create("Brief an Müller.docx", "neues Dokument");
  server->clear_journal();
  auto doc = edit(docugate.call_back_data());
  // The call-back takes the saved document, not its "~$" lock file, as a checkout. Its name is
  // recorded and synced_at is 0.
  EXPECT_EQ(doc->filename, created);
  EXPECT_EQ(doc->action(), "checkout");
  EXPECT_EQ(doc->metadata["filename"], "Brief an Müller.docx");
  EXPECT_EQ(doc->metadata["synced_at"], 0);
  // A lock token is required only on the JSON server; on the form server this check always passes.
  EXPECT_TRUE(doc->metadata.contains("lock-token") || !json_kind());
  EXPECT_FALSE(downloaded());
  std::string doc_path = "/docs/" + id;
  auto seen = requests();
  // The checkout address is fetched from the server's "dovrin_checkout_url" endpoint.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET " + doc_path + "/dovrin_checkout_url"),
            seen.end());
  EXPECT_EQ(read_file(doc->filename), "neues Dokument");
  EXPECT_TRUE(store->deferred_data().empty());
  try {
    edit(docugate.call_back_data());
    ADD_FAILURE() << "a deferred key was used twice";
  } catch (const ActionError& error) {
    // The deferred key is gone after the first call-back, so a second one fails with this title.
    EXPECT_EQ(error.title, "Unknown deferred action");
  }
}

// The parameter value also becomes the test name suffix, for example
// CheckoutRequestStoresTheServersCopy/json.
INSTANTIATE_TEST_SUITE_P(Kinds, AcquisitionKindTest, ::testing::Values("json", "form"),
                         [](const auto& kind) { return kind.param; });

// --- One kind of server ------------------------------------------------------------------------

using AcquisitionTest = AcquisitionFixture;

TEST_F(AcquisitionTest, CheckoutRefusedWhileSomeoneElseHasTheDocument) {
  // The JSON interface answers 403 to a second checkout; its status endpoint says by whom.
  for (const std::string owner : {"jdoe", "mmuster"}) {
    SCOPED_TRACE("checked out by " + owner);
    std::string id = new_document("json");
    server->control("PATCH", "documents/" + id, {{"checkedOutBy", owner}});
    server->clear_journal();
    if (owner == "jdoe") {
      auto doc = edit(token(id));
      EXPECT_EQ(read_file(doc->filename), content_of(id));
    } else {
      EXPECT_THROW(edit(token(id)), CheckoutFailed);
      EXPECT_TRUE(names_in(working_dir(id)).empty());
      std::string doc_path = "/docs/" + id;
      // After a refused checkout, the agent asks the status endpoint who holds the document, and
      // sends no lock or download.
      EXPECT_EQ(requests(),
                (std::vector<std::string>{"POST /api/metadata", "POST " + doc_path + "/checkout",
                                          "GET " + doc_path + "/status"}));
    }
  }
}

TEST_F(AcquisitionTest, FormCheckoutMustComeBackToTheDocument) {
  struct Case {
    const char* name;
    // The lambdas capture nothing; they reach the server through the suite's static pointer.
    std::function<void(const std::string& id)> arrange;
  };
  const std::array cases = {
      Case{"redirected to the document address with a trailing slash",
           [](const std::string& id) {
             // A redirect back to the document address with a trailing slash counts as a failed
             // checkout, just as a redirect to another user's checkout does.
             server->add_fault({{"method", "GET"},
                                {"path", "/checkout$"},
                                {"status", 302},
                                {"headers", {{"Location", server->document_url(id) + "/"}}}});
           }},
      Case{"redirected to the page of a document checked out by someone else",
           [](const std::string& id) {
             server->control("PATCH", "documents/" + id, {{"checkedOutBy", "mmuster"}});
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = new_document("form");
    c.arrange(id);
    server->clear_journal();
    EXPECT_THROW(edit(token(id)), CheckoutFailed);
    EXPECT_TRUE(names_in(working_dir(id)).empty());
    // Both cases stop right after the checkout, before any lock or download.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"POST /api/metadata", "GET /docs/" + id + "/checkout"}));
  }
}

TEST_F(AcquisitionTest, ForeignWebDAVLockLetsTheRequestGoOn) {
  std::string id = new_document("form");
  server->control("POST", "documents/" + id + "/foreign-lock", {{"user", "mmuster"}});
  server->clear_journal();
  auto doc = edit(token(id));
  EXPECT_EQ(read_file(doc->filename), content_of(id));
  // A LOCK answered 423 lets the request go on, but without a stored lock token. The four journal
  // entries are metadata, checkout, LOCK and download, so the LOCK is the third.
  EXPECT_FALSE(doc->metadata.contains("lock-token")) << doc->metadata.dump();
  auto journal = server->journal();
  ASSERT_EQ(journal.size(), 4U);
  EXPECT_EQ(journal[2]["method"], "LOCK");
  EXPECT_EQ(journal[2]["status"], 423);
}

TEST_F(AcquisitionTest, ForeignJsonLockPassesOnlyWhenStealable) {
  for (bool stealable : {false, true}) {
    SCOPED_TRACE(stealable ? "stealable" : "not stealable");
    std::string id = new_document("json");
    server->control("POST", "documents/" + id + "/foreign-lock",
                    {{"user", "mmuster"}, {"stealable", stealable}});
    server->clear_journal();
    if (stealable) {
      auto doc = edit(token(id));
      EXPECT_EQ(read_file(doc->filename), content_of(id));
      // Taking over a stealable lock leaves the lock with the requesting user, and the stored
      // token ends with the server's token.
      auto lock = server->document(id)["jsonLock"];
      EXPECT_EQ(lock["creator"], "jdoe");
      auto stored = doc->text("lock-token").value_or("");
      EXPECT_TRUE(stored.ends_with(lock["token"].get<std::string>())) << stored;
    } else {
      try {
        edit(token(id));
        ADD_FAILURE() << "the request went on under another user's lock";
      } catch (const WebDAVLockFailed& error) {
        // An unstealable foreign lock ends with WebDAVLockFailed even though the lock endpoint
        // answered 200. The other user keeps the lock, and nothing is downloaded.
        EXPECT_EQ(error.response.status, 200);
      }
      EXPECT_FALSE(downloaded());
      EXPECT_TRUE(names_in(working_dir(id)).empty());
      EXPECT_EQ(server->document(id)["jsonLock"]["creator"], "mmuster");
    }
  }
}

TEST_F(AcquisitionTest, MetadataRequestFailures) {
  // What the request ends with: "metadata" for InvalidMetadata, otherwise InvalidResponseError
  // with this status ("none": no reply at all).
  struct Case {
    const char* name;
    json fault;
    std::string error;
  };
  // A 500 answer, an empty JSON list that ends in InvalidMetadata, and a dropped connection
  // repeated three times so that a retry also fails.
  const std::array cases = {
      Case{"answered 500", {{"status", 500}}, "500"},
      Case{"empty list",
           {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "[]"}},
           "metadata"},
      // The HTTP layer may try once more on a fresh connection: the fault stays for a few.
      Case{"connection dropped", {{"drop", true}, {"times", 3}}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = new_document("json");
    json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "^/api/metadata$";
    server->add_fault(fault);
    std::string error = "no error";
    try {
      edit(token(id));
    } catch (const InvalidResponseError& e) {
      // The status is optional; no status means no reply arrived at all.
      error = e.response.status ? std::to_string(*e.response.status) : "none";
    } catch (const InvalidMetadata&) {
      error = "metadata";
    }
    EXPECT_EQ(error, c.error);
    server->control("DELETE", "faults");
    // Every request sent is a metadata request, possibly several because of retries. The journal
    // is then cleared for the next case.
    for (const auto& request : requests()) {
      EXPECT_EQ(request, "POST /api/metadata");
    }
    server->clear_journal();
    EXPECT_TRUE(names_in(store->directory()).empty());
  }
}

// A metadata reply that sets members only the agent sets: the server's real reply with those
// members added. None of them makes the agent copy in, list, attach or delete a file outside its
// store, nor changes what counts as synchronised.
TEST_F(AcquisitionTest, RepliesCannotSetTheAgentsOwnMembers) {
  const fs::path outside = sandbox() / "outside";
  const std::string secret = path_to_utf8(outside / "secret.txt");
  // Members only the agent sets, each given a value that would change the synchronisation state or
  // point at paths outside the store.
  const json anything = {{"synced_at", 0},
                         {"uploaded", true},
                         {"upload_failed_at", 1.5},
                         {"checksum", "../../outside"},
                         {"basename", "../../outside/secret.txt"},
                         {"lock-token", "opaquelocktoken:theirs"},
                         {"retry_parked", true},
                         {"is_new", true}};
  struct Case {
    const char* name;
    const char* action;
    json flags;
    json members;  // added to the first payload
  };
  const Case cases[] = {
      {"temporary files to copy in and remove", "checkout", nullptr, {{"tempfiles", {secret}}}},
      {"synchronisation state and names", "checkout", nullptr, anything},
      {"a file to attach", "attach", {"-attach"}, {{"tempfile", secret}}},
      {"a file to attach, with the download",
       "attach",
       nullptr,
       {{"tempfile", secret}, {"tempfiles", {secret}}}},
      {"a Docugate directory to take the document from",
       "docugate",
       nullptr,
       {{"dirname", path_to_utf8(outside)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    fs::create_directories(outside);
    write_text_file(u8path(secret), "secret");
    adapter.associations[".dgatex"] = "C:\\Program Files\\Docugate\\Docugate.exe";
    std::string id = new_document("json", "Bericht.txt");
    json issued = token(id, c.action, c.flags);
    const json& claims = issued["claims"];
    // Fetches the server's real metadata reply with the issued token, so the faked reply differs
    // from it only in the added members.
    ServerReply genuine =
        client.post(claims["url"].get<std::string>(),
                    {{"Authorization", "Bearer " + issued["token"].get<std::string>()},
                     {"Accept", "application/json"}},
                    claims.value("documents", json::array()));
    ASSERT_EQ(genuine.status, 200);
    json reply = json::parse(genuine.text.value_or(""));
    // update adds the members to the first payload and overwrites any with the same key.
    reply[0].update(c.members);
    // The fault answers the agent's metadata request with the altered reply instead of the
    // server's own.
    server->add_fault({{"method", "POST"},
                       {"path", "^/api/metadata$"},
                       {"status", 200},
                       {"headers", {{"Content-Type", "application/json"}}},
                       {"body", reply.dump()}});

    std::shared_ptr<Document> doc;
    // Catching here reports the message of any exception; the ASSERT_TRUE that follows then ends
    // the test.
    try {
      doc = edit(issued);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the request failed: " << error.what();
    }
    ASSERT_TRUE(doc);
    const Metadata& m = doc->metadata;
    // No payload may keep the reply's path outside the store as its temporary file.
    for (const auto& payload : m["payloads"]) {
      EXPECT_NE(payload.value("tempfile", json()), secret);
    }
    EXPECT_FALSE(m.contains("dirname"));
    EXPECT_FALSE(m.contains("uploaded"));
    EXPECT_FALSE(m.contains("upload_failed_at"));
    EXPECT_FALSE(m.contains("retry_parked"));
    EXPECT_NE(m.value("lock-token", json()), "opaquelocktoken:theirs");
    // Attach requests get a random directory of their own; the others the digest of the URL.
    const std::string checksum = m.value("checksum", "");
    if (std::string(c.action) != "attach") {
      EXPECT_EQ(checksum, md5_of(server->document_url(id)));
    }
    // The checksum may hold only lowercase hex digits, so it can carry neither separators nor
    // "..".
    EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos) << checksum;
    if (!doc->filename.empty()) {
      // Resolved with weakly_canonical, the copy's directory must still be the store directory
      // joined with the checksum.
      EXPECT_EQ(doc->filename.parent_path(),
                fs::weakly_canonical(store->directory() / u8path(checksum)));
      EXPECT_EQ(read_file(doc->filename), content_of(id));
      EXPECT_EQ(m["synced_at"], get_mtime(doc->filename));
    }
    // Records under the URL digest are deleted without the trash, so the check below also covers
    // deletion. Attach records use another checksum and are not found by this lookup.
    if (store->get_document(md5_of(server->document_url(id)))) {
      store->delete_document(*doc, /*trash=*/false);
    }
    // The outside directory still holds only the secret file, with its content unchanged.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  }
}

// A name in decomposed form (as some systems write it) is stored under the name the record keeps.
TEST_F(AcquisitionTest, DecomposedServerFileNameIsFoundAfterARestart) {
  // The u followed by U+0308 (combining diaeresis) is the decomposed form of "ü".
  std::string id = new_document("json", "Vertrag Mu\u0308ller.txt");
  auto doc = edit(token(id));
  EXPECT_TRUE(fs::exists(doc->filename));
  // A new store over the same directory must find the record by its checksum and keep a file name
  // that exists on disk.
  store = std::make_unique<DocumentStore>(adapter.documents_store_path(), adapter);
  auto reloaded = store->get_document(doc->checksum().value_or(""));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->filename, doc->filename);
  EXPECT_TRUE(fs::exists(reloaded->filename)) << reloaded->filename;
}

TEST_F(AcquisitionTest, LegacyZemFileIsRegisteredWithoutAskingTheServer) {
  std::string id = new_document("form", "Notizen.txt");
  // The .zem content is fetched before the journal is cleared, so the empty-requests check counts
  // only what the agent sends.
  auto zem = client.get(server->base_url() + "/__test__/zem/" + id + "?user=jdoe", {});
  ASSERT_EQ(zem.status, 200);
  fs::path zem_file = write_file("Downloads/Notizen.zem", zem.text.value_or(""));

  server->clear_journal();
  // The registered request is a path to a .zem file instead of a data string. The agent takes the
  // URL and Basic credentials from the file, removes the file and sends nothing to the server.
  auto doc = edit(path_to_utf8(zem_file));
  std::string url = server->document_url(id);
  EXPECT_TRUE(doc->zem());
  EXPECT_EQ(doc->filename, store->directory() / md5_of(url) / "Notizen.txt");
  EXPECT_EQ(read_file(doc->filename), content_of(id));
  EXPECT_EQ(doc->url(), url);
  EXPECT_TRUE(doc->text("auth").value_or("").starts_with("Basic ")) << doc->metadata.dump();
  EXPECT_EQ(stored_metadata(id)["url"], url);
  EXPECT_EQ(store->get_document(md5_of(url)), doc);
  EXPECT_FALSE(fs::exists(zem_file));
  EXPECT_TRUE(requests().empty());
}

// A .zem file of a form server that authenticates by its session cookie: the lock goes out with
// the cookie (the server refuses it otherwise), and the user is read from the cookie.
TEST_F(AcquisitionTest, LegacyZemFileWithTheSessionCookie) {
  std::string id = new_document("form", "Notizen.txt");
  auto zem = client.get(server->base_url() + "/__test__/zem/" + id + "?user=jdoe&auth=cookie", {});
  ASSERT_EQ(zem.status, 200);
  fs::path zem_file = write_file("Downloads/Notizen.zem", zem.text.value_or(""));
  auto doc = edit(path_to_utf8(zem_file));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->text("auth"));
  // With cookie authentication the record keeps the session cookie instead of "auth", and the user
  // id is read from that cookie.
  EXPECT_TRUE(doc->text("cookie").value_or("").starts_with("__ac=\"")) << doc->metadata.dump();
  EXPECT_EQ(doc->userid(), "jdoe");

  server->clear_journal();
  // The LOCK is sent directly with the record's WebDAV parameters. The server's journal shows it
  // arrived as the requesting user.
  auto locked = client.lock(doc->dav_params());
  EXPECT_EQ(locked.status, 200);
  ASSERT_TRUE(locked.lock_token);
  auto journal = server->journal();
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_EQ(journal[0]["method"], "LOCK");
  EXPECT_EQ(journal[0]["user"], "jdoe");
  // The lock token is stored in the metadata so that the unlock built from dav_params can send it.
  doc->metadata["lock-token"] = *locked.lock_token;
  EXPECT_EQ(client.unlock(doc->dav_params()).status, 204);
}

TEST_F(AcquisitionTest, UnusableConnectFiles) {
  // One document serves all three cases.
  std::string id = new_document("json", "Brief.docx");
  struct Case {
    const char* name;
    json fault;
    bool download_failed;
  };
  const std::array cases = {
      Case{"not found", {{"status", 404}}, true},
      Case{"no SaveAs",
           {{"status", 200},
            {"headers", {{"Content-Type", "application/xml"}}},
            {"body", "<Batch xmlns=\"urn:x\"><Command Name=\"InvokeProcess\"/></Batch>"}},
           false},
      Case{"not XML", {{"status", 200}, {"body", "<html"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    // The fault sets no method, and is matched by path alone.
    fault["path"] = "/@@connect-xml$";
    server->add_fault(fault);
    if (c.download_failed) {
      EXPECT_THROW(edit(token(id, "oneoffixx")), OneoffixxXMLDownloadFailed);
    } else {
      EXPECT_THROW(edit(token(id, "oneoffixx")), OneoffixxXMLParsingFailed);
    }
    // No case leaves a deferred entry or starts the product.
    EXPECT_TRUE(store->deferred_data().empty());
    EXPECT_TRUE(adapter.scheme_urls.empty());
  }
}

TEST_F(AcquisitionTest, DocugateFailuresEndWithTheirAlert) {
  struct Case {
    const char* name;
    std::optional<fs::path> association;
    std::function<void(const std::string& id)> arrange;  // before the first request
    std::vector<std::string> created;                    // saved by Docugate before calling back
    const char* title;
    const char* message;  // empty: not checked
  };
  // Builds an arrange step that adds the given fault rule. The rule is captured by value.
  const auto fault = [](json rule) {
    return [rule](const std::string&) { server->add_fault(rule); };
  };
  const auto nothing = [](const std::string&) {};
  const fs::path docugate = "C:\\Program Files\\Docugate\\Docugate.exe";
  const std::vector<std::string> one = {"Brief.docx"};
  // The table covers no association, associations to the system's Open With chooser or its
  // library, a missing or unusable description file, zero or two saved documents, and a missing
  // checkout address.
  const std::vector<Case> cases = {
      {"no association", std::nullopt, nothing, one, "Docugate not found",
       "Docugate was not found on this computer. The action has been canceled."},
      {"the Open With chooser", fs::path("C:\\Windows\\System32\\OpenWith.exe"), nothing, one,
       "Docugate not found", ""},
      {"the chooser's library", fs::path("C:\\Windows\\system32\\shell32.dll"), nothing, one,
       "Docugate not found", ""},
      {"description file missing", docugate, fault({{"path", "/@@docugate-xml$"}, {"status", 404}}),
       one, "Download of Docugate XML failed", "Status: 404\nReason: Not Found"},
      {"description file not XML", docugate,
       fault({{"path", "/@@docugate-xml$"}, {"status", 200}, {"body", "<dgdocument"}}), one,
       "Docugate Error",
       "The Docugate file from the server cannot be used. The action has been "
       "canceled."},
      {"description file without docproperties", docugate,
       fault({{"path", "/@@docugate-xml$"}, {"status", 200}, {"body", "<dgdocument/>"}}), one,
       "Docugate Error", ""},
      {"two documents saved",
       docugate,
       nothing,
       {"Brief.docx", "Kopie von Brief.docx"},
       "Docugate Error",
       "The document created by Docugate was not found.\n"
       "Documents found: Brief.docx, Kopie von Brief.docx"},
      {"nothing saved",
       docugate,
       nothing,
       {},
       "Docugate Error",
       "The document created by Docugate was not found.\nDocuments found: "},
      {"checkout address missing", docugate,
       fault({{"path", "/dovrin_checkout_url$"}, {"status", 404}}), one,
       "Fetching of checkout URL failed", "Status: 404\nReason: Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    adapter.opened_files.clear();
    // Associations are cleared for every case, so only the case's own association, if any,
    // applies.
    adapter.associations.clear();
    if (c.association) {
      adapter.associations[".dgatex"] = *c.association;
    }
    std::string id = new_document("json", "Vorlage.docx");
    c.arrange(id);
    server->clear_journal();
    try {
      edit(token(id, "docugate"));
      // Runs only when the first request did not throw. It reads the description file and saves
      // the case's documents where that file says, then sends the call-back.
      StandInDocugate stand_in(working_dir(id) / "document.dgatex");
      for (const auto& name : c.created) {
        write_text_file(stand_in.save_path / u8path(name), "neu");
      }
      edit(stand_in.call_back_data());
      ADD_FAILURE() << "no error";
    } catch (const ActionError& error) {
      EXPECT_EQ(error.title, c.title);
      // An empty message in the table means only the title is checked.
      if (*c.message != '\0') {
        EXPECT_EQ(error.message, c.message);
      }
    }
    // No case leaves a record in the store.
    EXPECT_TRUE(store->documents().empty());
    // No opened file means the request ended before the description file was handed to the
    // application. In that case no working directory exists, no deferred entry remains, and
    // nothing was requested beyond the metadata and the description file.
    if (adapter.opened_files.empty()) {
      // Ended before Docugate was started: nothing written, no deferred entry, and no request
      // beyond the metadata and the description file.
      EXPECT_FALSE(fs::exists(working_dir(id)));
      EXPECT_TRUE(store->deferred_data().empty());
      for (const auto& request : requests()) {
        EXPECT_TRUE(request == "POST /api/metadata" || request.ends_with("/@@docugate-xml"))
            << request;
      }
    }
  }
}

}  // namespace
}  // namespace dovrin
