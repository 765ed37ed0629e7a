// The controller against the development server, on both kinds of server: the whole edit cycle
// from data string to erased copy, closing without changes, attach requests, failed launches,
// lock conflicts, and a fault matrix over the exchanges of the synchronisation (token documents
// of both kinds and documents of .zem requests) with the invariant checked after every case: the
// user's latest bytes still exist (locally, or on the server once accepted) unless the user
// discarded them, a lock this agent holds is released or still recorded, and nothing is
// reported as saved or checked in that the server has not confirmed. A second matrix covers
// the check-in and the cancel checkout offered once the lock is released.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/controller.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_editor.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct FaultCase;

class ControllerDevServerTest : public test::Sandbox,
                                public ::testing::WithParamInterface<std::string> {
 protected:
  static void SetUpTestSuite() { server = new test::DevServer(); }  // NOLINT: shared by the suite
  static void TearDownTestSuite() {
    delete server;  // NOLINT
    server = nullptr;
  }
  void SetUp() override {
    server->control("POST", "reset");
    start_over();
  }
  void start_over() {
    ctl.reset();
    adapter = std::make_unique<test::FakeOSAdapter>(sandbox());
    for (const auto& dir : {adapter->documents_store_path(), adapter->trash_dir(),
                            sandbox() / kDeletedDocumentsFolder}) {
      fs::remove_all(dir);
    }
    ctl = std::make_unique<Controller>(adapter->documents_store_path(), *adapter, nullptr,
                                       [this] { return clock; });
  }

  bool json_kind() const { return GetParam() == "json"; }

  std::string new_document(const std::string& filename = "Bericht.txt") {
    static std::atomic<int> counter{0};
    std::string id = "ctl-" + std::to_string(++counter);
    server->create_document(id, filename, "Inhalt von " + id + "\n", GetParam());
    return id;
  }
  std::string data_string(const std::string& id, const std::string& action = "checkout") {
    return server->issue_token(id, action)["dataString"].get<std::string>();
  }
  std::string server_content(const std::string& id) {
    test::DevServer& s = *server;
    WebDAVClient client(*adapter);
    return client.get(s.base_url() + "/__test__/documents/" + id + "/content", {})
        .text.value_or("");
  }
  // A save in the editor: new bytes and a file time that differs from the last upload.
  static void save(Document& doc, const std::string& content) {
    write_text_file(doc.filename, content);
    static int step = 0;
    fs::last_write_time(doc.filename,
                        fs::last_write_time(doc.filename) + std::chrono::seconds(10 + ++step));
  }
  static void close_editor(Document& doc) {
    static_cast<test::FakeEditorProcess&>(*doc.editor_process).set_open(false);
  }
  bool server_locked(const std::string& id) {
    auto state = server->document(id);
    bool webdav = state.contains("webdavLocks") && !state["webdavLocks"].empty();
    bool json_lock = state.contains("jsonLock") && !state["jsonLock"].is_null();
    return webdav || json_lock;
  }
  std::shared_ptr<Document> open_document(const std::string& id) {
    auto doc = ctl->register_and_handle(data_string(id));
    EXPECT_TRUE(doc);
    EXPECT_TRUE(doc && doc->editor_process);
    return doc;
  }
  // A legacy .zem request for the document (a form document: WebDAV lock and PUT, Basic
  // credentials or the server's session cookie as `zem_auth` says, no check-in).
  std::shared_ptr<Document> open_zem_document(const std::string& id) {
    WebDAVClient client(*adapter);
    auto zem =
        client.get(server->base_url() + "/__test__/zem/" + id + "?user=jdoe&auth=" + zem_auth, {});
    EXPECT_EQ(zem.status, 200);
    fs::path file = sandbox() / "Downloads" / (id + ".zem");
    fs::create_directories(file.parent_path());
    write_text_file(file, zem.text.value_or(""));
    auto doc = ctl->register_and_handle(path_to_utf8(file));
    EXPECT_TRUE(doc && doc->zem());
    EXPECT_TRUE(doc && doc->editor_process);
    EXPECT_EQ(doc ? doc->userid() : "", "jdoe");  // from the cookie or the Basic credentials
    return doc;
  }
  // Every prompt was scripted.
  void expect_no_unscripted_prompts() { EXPECT_EQ(adapter->unanswered_prompts(), 0); }
  // Nothing tells the user of an upload or check-in the server has not confirmed.
  void expect_no_false_success(const std::string& id, const std::string& latest) {
    for (const auto& n : adapter->notifications) {
      if (n.title == "Document saved") {
        EXPECT_EQ(server_content(id), latest);
      } else if (n.title == "Document checked in" || n.title == "Checkout canceled") {
        EXPECT_TRUE(server->document(id)["checkedOutBy"].is_null()) << n.title;
      }
    }
  }

  void check_fault(const FaultCase& c, bool zem);

  static test::DevServer* server;
  std::string zem_auth = "basic";  // how .zem documents authenticate: "basic" or "cookie"
  double clock = 2'000'000'000.0;
  std::unique_ptr<test::FakeOSAdapter> adapter;
  std::unique_ptr<Controller> ctl;
};

test::DevServer* ControllerDevServerTest::server = nullptr;

TEST_P(ControllerDevServerTest, WholeEditCycle) {
  std::string id = new_document();
  auto doc = open_document(id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");
  EXPECT_TRUE(doc->is_locked());

  // A save while the editor has the document open is uploaded at once.
  save(*doc, "erste Fassung\n");
  ctl->sync_all();
  EXPECT_EQ(server_content(id), "erste Fassung\n");
  EXPECT_EQ(doc->metadata.value("uploaded", false), true);
  ASSERT_TRUE(fs::exists(doc->filename));

  // The last save, then the editor lets go.
  save(*doc, "letzte Fassung\n");
  close_editor(*doc);
  adapter->on_checkin_dialog = [this](Document& d) {
    EXPECT_EQ(ctl->checkin(d, "Fertig"), true);
    return true;
  };
  auto path = doc->filename;
  ctl->sync_all();

  EXPECT_EQ(server_content(id), "letzte Fassung\n");
  auto state = server->document(id);
  EXPECT_TRUE(state["checkedOutBy"].is_null()) << state.dump();
  EXPECT_FALSE(server_locked(id));
  ASSERT_EQ(adapter->notifications.size(), 1U);
  EXPECT_EQ(adapter->notifications.back().title, "Document checked in");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(ctl->documents().empty());
  EXPECT_TRUE(adapter->alerts.empty());
  expect_no_unscripted_prompts();
}

// debug.log tells the cycle step by step and holds no credential.
TEST_P(ControllerDevServerTest, DebugLogFollowsTheCycleWithoutCredentials) {
  LogConfig config;
  config.data_dir = sandbox() / "log";
  fs::create_directories(config.data_dir);
  config.debug = true;
  setup_logging(config);
  std::string id = new_document();
  auto issued = server->issue_token(id);
  std::string token = issued["token"].get<std::string>();
  auto doc = ctl->register_and_handle(issued["dataString"].get<std::string>());
  ASSERT_TRUE(doc);
  save(*doc, "neu\n");
  close_editor(*doc);
  adapter->on_checkin_dialog = [this](Document& d) { return ctl->checkin(d, "ok") == true; };
  ctl->sync_all();
  shutdown_logging();

  std::string log = read_text_file(config.data_dir / "debug.log");
  for (const char* step :
       {"Controller#register_and_handle() -> ", "Controller#lock() -> [document=",
        "Controller#put() -> [document=", "Controller#sync() -> ",
        "Controller#unlock() -> [document=", "Controller#checkin_dialog() -> ",
        "Controller#checkin() -> ", "Controller#erase() -> "}) {
    EXPECT_NE(log.find(step), std::string::npos) << step;
  }
  EXPECT_EQ(log.find(token.substr(token.rfind('.') + 1)), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_P(ControllerDevServerTest, ClosingWithoutChangesOffersCancelCheckout) {
  std::string id = new_document();
  auto doc = open_document(id);
  ASSERT_TRUE(doc);
  close_editor(*doc);
  adapter->prompt_answers = {true};
  ctl->sync_all();
  ASSERT_EQ(adapter->prompts.size(), 1U);
  EXPECT_EQ(adapter->prompts[0].title, "Cancel checkout?");
  ASSERT_EQ(adapter->notifications.size(), 1U);
  EXPECT_EQ(adapter->notifications[0].title, "Checkout canceled");
  EXPECT_TRUE(server->document(id)["checkedOutBy"].is_null());
  EXPECT_FALSE(server_locked(id));
  EXPECT_TRUE(ctl->documents().empty());
}

TEST_P(ControllerDevServerTest, AttachRequestLeavesNothingStored) {
  std::string id = new_document();
  EXPECT_EQ(ctl->register_and_handle(data_string(id, "attach")), nullptr);
  ASSERT_EQ(adapter->emails.size(), 1U);
  EXPECT_TRUE(ctl->documents().empty());
  EXPECT_TRUE(fs::is_empty(adapter->documents_store_path()));
}

TEST_P(ControllerDevServerTest, FailedLaunchReleasesTheLockAndSetsTheCopyAside) {
  for (const auto& result : {LaunchResult::error("unsupported_editor", {{"editor_name", "x.exe"}}),
                             LaunchResult::error()}) {
    SCOPED_TRACE(result.details.value_or("no details"));
    std::string id = new_document();
    adapter->on_launch_editor = [&](Document&) { return result; };
    EXPECT_EQ(ctl->register_and_handle(data_string(id)), nullptr);
    EXPECT_FALSE(server_locked(id));
    EXPECT_TRUE(ctl->documents().empty());
    EXPECT_TRUE(fs::exists(sandbox() / kDeletedDocumentsFolder / "Bericht.txt"));
    fs::remove_all(sandbox() / kDeletedDocumentsFolder);
  }
}

// The user opens the document again from the browser while its check-in dialog is open: the
// request reuses the record, locks it again and opens a new editor, which keeps it.
TEST_P(ControllerDevServerTest, RequestInsideTheCheckinDialogKeepsTheDocumentOpen) {
  std::string id = new_document();
  auto doc = open_document(id);
  ASSERT_TRUE(doc);
  save(*doc, "Erste Fassung\n");
  close_editor(*doc);
  std::shared_ptr<Document> nested;
  adapter->on_checkin_dialog = [&](Document&) {
    nested = ctl->register_and_handle(data_string(id));
    return false;
  };
  ctl->sync_all();
  ASSERT_EQ(adapter->checkin_dialogs.size(), 1U);
  EXPECT_EQ(nested, doc);
  EXPECT_EQ(server_content(id), "Erste Fassung\n");
  EXPECT_TRUE(server_locked(id));
  EXPECT_TRUE(doc->is_locked());
  EXPECT_TRUE(fs::exists(doc->filename));
  ASSERT_TRUE(doc->editor_process);
  EXPECT_TRUE(doc->editor_process->is_open());
  EXPECT_EQ(ctl->documents().size(), 1U);

  // The new editor closes: the usual cycle ends it.
  adapter->on_checkin_dialog = nullptr;
  close_editor(*doc);
  ctl->sync_all();
  EXPECT_FALSE(server_locked(id));
  EXPECT_TRUE(ctl->documents().empty());
}

// The release after a failed launch gets no answer: the record keeps its lock token and the
// retry pass releases the lock once the server answers again.
TEST_P(ControllerDevServerTest, FailedLaunchWithoutAnswerToTheReleaseKeepsTheLock) {
  std::string id = new_document();
  adapter->on_launch_editor = [&](Document&) { return LaunchResult::error(); };
  json rule = {{"method", json_kind() ? "POST" : "UNLOCK"},
               {"path", json_kind() ? "/unlock$" : "/docs/" + id + "$"},
               {"drop", true},
               {"times", 20}};
  server->add_fault(rule);
  adapter->prompt_answers = {false, false};  // not again now; the checkout is not canceled
  EXPECT_EQ(ctl->register_and_handle(data_string(id)), nullptr);
  EXPECT_EQ(adapter->prompts.at(0).title, "Could not connect");
  EXPECT_TRUE(server_locked(id));
  ASSERT_EQ(ctl->documents().size(), 1U);
  auto doc = ctl->documents()[0];
  EXPECT_TRUE(doc->is_locked());
  auto saved = json::parse(read_text_file(doc->filename.parent_path() / "metadata.json"));
  EXPECT_TRUE(saved.contains("lock-token"));
  ASSERT_EQ(ctl->retry_sync_docs.size(), 1U);

  server->control("DELETE", "faults");
  clock += 31;
  ctl->sync_all();
  EXPECT_FALSE(server_locked(id));
  EXPECT_TRUE(ctl->documents().empty());
}

// An error after the lock was taken (here the adapter's launch) releases the lock before it
// passes on to the shell.
TEST_P(ControllerDevServerTest, ErrorAfterTheLockReleasesIt) {
  std::string id = new_document();
  adapter->on_launch_editor = [](Document&) -> LaunchResult {
    throw std::runtime_error("launch broke");
  };
  EXPECT_THROW(ctl->register_and_handle(data_string(id)), std::runtime_error);
  EXPECT_FALSE(server_locked(id));
  EXPECT_TRUE(ctl->data_beeing_handled.empty());
}

// A lock answered 200 without a token to release it with is not taken for someone else's lock.
TEST_P(ControllerDevServerTest, LockWithoutTokenIsReportedAsSuch) {
  if (!json_kind()) {
    GTEST_SKIP() << "the WebDAV answer without token is decided by the unit tests";
  }
  std::string id = new_document();
  server->add_fault({{"method", "POST"}, {"path", "/lock$"}, {"status", 200}, {"body", "OK"}});
  EXPECT_EQ(ctl->register_and_handle(data_string(id)), nullptr);
  ASSERT_EQ(adapter->alerts.size(), 1U);
  EXPECT_EQ(adapter->alerts[0].title, "Lock cannot be released");
  EXPECT_TRUE(adapter->editor_launches.empty());
}

// Every address a server hands the agent is used only as an http(s) address, and the upload
// address only on the server's own origin: the document's credentials and content go with it.
TEST_P(ControllerDevServerTest, AnAddressFromTheServerIsUsedOnlyAsAWebAddressOfItsOwn) {
  if (!json_kind()) {
    GTEST_SKIP() << "the upload address and the metadata reply's rows are the JSON server's";
  }
  test::LocalHttpServer elsewhere;  // counts what any protocol would open there
  const fs::path planted = sandbox() / "planted.txt";
  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    std::string name;
    std::string path;  // the exchange answered in the server's place
    json answer;
  };
  const Case kCases[] = {
      {"upload address on the local disk",
       "/upload$",
       {{"status", 201}, {"headers", {{"Location", "file://" + path_to_utf8(planted)}}}}},
      {"upload address of another protocol",
       "/upload$",
       {{"status", 201}, {"headers", {{"Location", "ftp://127.0.0.1:" + port + "/x"}}}}},
      {"upload address on another origin",
       "/upload$",
       {{"status", 201}, {"headers", {{"Location", elsewhere.base_url() + "/files/1"}}}}},
      {"document address on the local disk",
       "/api/metadata$",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body", json::array({{{"document-url", "file://" + path_to_utf8(planted)},
                               {"filename", "planted.txt"},
                               {"download", "download"}}})
                     .dump()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server->control("POST", "reset");
    start_over();
    std::string id = new_document();
    std::string data = data_string(id);
    json rule = c.answer;
    rule["method"] = "POST";
    rule["path"] = c.path;
    if (c.path == "/api/metadata$") {
      server->add_fault(rule);
      EXPECT_EQ(ctl->register_and_handle(data), nullptr);
      EXPECT_TRUE(adapter->editor_launches.empty());
    } else {
      auto doc = ctl->register_and_handle(data);
      ASSERT_TRUE(doc);
      save(*doc, "Änderung\n");
      close_editor(*doc);
      server->add_fault(rule);
      ctl->sync_all();
      ASSERT_FALSE(adapter->alerts.empty());
      EXPECT_EQ(adapter->alerts[0].title, "Unexpected error");
      // The edit is still here; nothing claims it was saved.
      EXPECT_EQ(read_text_file(doc->filename), "Änderung\n");
      expect_no_false_success(id, "Änderung\n");
    }
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(server->count_in_journal(id, "PATCH"), 0);
  }
}

// A lock token with a line break would go back in the Lock-Token field of every upload and add
// header fields of the server's choosing: the lock answer is not usable.
TEST_P(ControllerDevServerTest, ALockTokenWithALineBreakIsAnUnusableAnswer) {
  if (!json_kind()) {
    GTEST_SKIP() << "the WebDAV lock token is read by the client (unit tests)";
  }
  std::string id = new_document();
  server->add_fault({{"method", "POST"},
                     {"path", "/lock$"},
                     {"status", 200},
                     {"headers", {{"Content-Type", "application/json"}}},
                     {"body", json{{"token", "hostile\r\nX-Injected: yes"},
                                   {"creator", "alice"},  // the server's user of the token
                                   {"stealable", true}}
                                  .dump()}});
  EXPECT_EQ(ctl->register_and_handle(data_string(id)), nullptr);
  EXPECT_FALSE(adapter->alerts.empty());
  EXPECT_TRUE(adapter->editor_launches.empty());
  EXPECT_TRUE(ctl->documents().empty());
}

// A download in a content coding (asked for as it is, sent compressed all the same) that grows
// far past its coded size ends as a failed download: the lock is released and nothing of it stays
// on the disk.
TEST_P(ControllerDevServerTest, ACompressedDownloadThatKeepsGrowingFails) {
  std::string id = new_document();
  server->add_fault({{"method", "GET"},
                     {"path", "/docs/" + id + "/@@download$"},
                     {"status", 200},
                     {"headers", {{"Content-Type", "text/plain"}}},
                     {"bodyZeros", 64 * 1024 * 1024},
                     {"encoding", "gzip"}});
  EXPECT_EQ(ctl->register_and_handle(data_string(id)), nullptr);
  ASSERT_FALSE(adapter->alerts.empty());
  EXPECT_EQ(adapter->alerts[0].message, "Document download failed.");
  EXPECT_FALSE(server_locked(id));
  EXPECT_TRUE(ctl->documents().empty());
  std::uintmax_t left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(adapter->documents_store_path())) {
    left += entry.is_regular_file() ? entry.file_size() : 0;
  }
  EXPECT_LT(left, 1024U * 1024U) << "a part of the download stayed";
}

TEST_P(ControllerDevServerTest, ForeignLockRefusesTheRequest) {
  std::string id = new_document();
  server->control("POST", "documents/" + id + "/foreign-lock",
                  {{"user", "anna"}, {"stealable", false}});
  EXPECT_EQ(ctl->register_and_handle(data_string(id)), nullptr);
  ASSERT_EQ(adapter->alerts.size(), 1U);
  EXPECT_EQ(adapter->alerts[0].title, "Document locked");
  EXPECT_TRUE(adapter->editor_launches.empty());
}

// A save that the server refuses because the document is no longer checked out, while the
// release of the lock is refused as well: the user's changes stay until the user decides.
// With short time limits, a server that takes the lock request and never answers ends in the
// connection prompt, not in a wait.
TEST_P(ControllerDevServerTest, AServerThatNeverAnswersEndsInTheConnectionPrompt) {
  std::string data = data_string(new_document());
  SessionOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  options.read_timeout = std::chrono::seconds(1);
  ctl = std::make_unique<Controller>(adapter->documents_store_path(), *adapter,
                                     std::make_unique<WebDAVClient>(*adapter, std::move(options)),
                                     [this] { return clock; });
  // The lock request (JSON lock, or WebDAV LOCK) is taken and left without an answer.
  json rule = {{"delayMs", 10000}, {"times", 50}};
  rule["method"] = json_kind() ? "POST" : "LOCK";
  if (json_kind()) {
    rule["path"] = "/lock$";
  }
  server->add_fault(rule);
  adapter->prompt_answers = {false};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ctl->register_and_handle(data), nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  server->control("DELETE", "faults");
  ASSERT_FALSE(adapter->prompts.empty());
  EXPECT_EQ(adapter->prompts.front().title, "Could not connect");
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_P(ControllerDevServerTest, RefusedUploadKeepsTheChangesUntilTheUserDecides) {
  for (bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "reopen" : "discard");
    server->control("POST", "reset");
    start_over();
    std::string id = new_document();
    auto doc = open_document(id);
    ASSERT_TRUE(doc);
    save(*doc, "ungesichert\n");
    close_editor(*doc);
    if (json_kind()) {
      server->add_fault({{"method", "POST"},
                         {"path", "/upload$"},
                         {"status", 403},
                         {"body", "Document not checked out."}});
      server->add_fault({{"method", "POST"},
                         {"path", "/unlock$"},
                         {"status", 200},
                         {"body", {{"locked", true}}}});
    } else {
      server->add_fault({{"method", "POST"}, {"path", "/upload-form$"}, {"status", 412}});
      server->add_fault({{"method", "UNLOCK"}, {"status", 412}});
    }
    auto path = doc->filename;
    adapter->prompt_answers = {reopen};
    ctl->sync_all();
    ASSERT_EQ(adapter->prompts.size(), 1U);
    EXPECT_EQ(adapter->prompts[0].title, "Document not checked out");
    if (reopen) {
      EXPECT_EQ(read_text_file(path), "ungesichert\n");
      EXPECT_EQ(adapter->browser_launches.back(), server->document_url(id));
    } else {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(read_text_file(adapter->trash_dir() / "Bericht.txt"), "ungesichert\n");
    }
    EXPECT_TRUE(adapter->alerts.empty());
  }
}

// --- Clean-up and what a crash leaves behind ------------------------------------------------

// "Clean up local documents..." after the agent ended with two documents open, one of them
// edited: the server gets the edits and both locks are released before the copies are set
// aside.
TEST_P(ControllerDevServerTest, CleanupUploadsAndUnlocksBeforeSettingAside) {
  std::string edited = new_document("Bearbeitet.txt");
  std::string untouched = new_document("Unverändert.txt");
  auto doc = open_document(edited);
  ASSERT_TRUE(open_document(untouched));
  ASSERT_TRUE(doc);
  save(*doc, "noch nicht hochgeladen\n");
  doc.reset();
  ctl = std::make_unique<Controller>(adapter->documents_store_path(), *adapter, nullptr,
                                     [this] { return clock; });
  ASSERT_EQ(ctl->documents().size(), 2U);
  ASSERT_TRUE(server_locked(edited));
  server->clear_journal();

  adapter->prompt_answers = {true};
  ctl->cleanup_local_documents();
  EXPECT_TRUE(adapter->alerts.empty());
  EXPECT_EQ(server_content(edited), "noch nicht hochgeladen\n");
  EXPECT_FALSE(server_locked(edited));
  EXPECT_FALSE(server_locked(untouched));
  fs::path deleted = sandbox() / kDeletedDocumentsFolder;
  EXPECT_EQ(read_text_file(deleted / "Bearbeitet.txt"), "noch nicht hochgeladen\n");
  EXPECT_TRUE(fs::exists(deleted / u8path("Unverändert.txt")));
  EXPECT_TRUE(ctl->documents().empty());
  EXPECT_TRUE(fs::is_empty(adapter->documents_store_path()));
  // Only the edited document was uploaded.
  int uploads = 0;
  for (const auto& entry : server->journal()) {
    std::string path = entry.value("path", "");
    std::string method = entry.value("method", "");
    uploads += method == "PATCH" || path.ends_with("/upload-form") ? 1 : 0;
  }
  EXPECT_EQ(uploads, 1);
  expect_no_unscripted_prompts();
}

// A server that does not take the edits or the release: the clean-up stops, naming the
// document, and sets nothing aside.
TEST_P(ControllerDevServerTest, CleanupStopsWhenTheServerRefuses) {
  struct Case {
    const char* name;
    json json_fault;
    json form_fault;  // "path" empty: the document's WebDAV address
    bool uploaded;
  };
  const Case cases[] = {
      {"upload refused",
       {{"method", "POST"}, {"path", "/upload$"}, {"status", 500}},
       {{"method", "POST"}, {"path", "/upload-form$"}, {"status", 500}},
       false},
      {"upload without answer",
       {{"method", "POST"}, {"path", "/upload$"}, {"drop", true}, {"times", 20}},
       {{"method", "POST"}, {"path", "/upload-form$"}, {"drop", true}, {"times", 20}},
       false},
      {"unlock refused",
       {{"method", "POST"}, {"path", "/unlock$"}, {"status", 500}},
       {{"method", "UNLOCK"}, {"path", ""}, {"status", 500}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->control("POST", "reset");
    start_over();
    std::string id = new_document();
    auto doc = open_document(id);
    ASSERT_TRUE(doc);
    save(*doc, "Änderung\n");
    close_editor(*doc);
    json rule = json_kind() ? c.json_fault : c.form_fault;
    if (rule["path"] == "") {
      rule["path"] = "/docs/" + id + "$";
    }
    server->add_fault(rule);

    adapter->prompt_answers = {true};
    ctl->cleanup_local_documents();
    ASSERT_EQ(adapter->alerts.size(), 1U);
    EXPECT_EQ(adapter->alerts[0].title, "Clean up of local documents failed");
    EXPECT_NE(adapter->alerts[0].message.find("\"Bericht.txt\""), std::string::npos)
        << adapter->alerts[0].message;
    EXPECT_EQ(read_text_file(doc->filename), "Änderung\n");
    EXPECT_TRUE(fs::exists(doc->filename.parent_path() / kMetadataFileName));
    EXPECT_FALSE(fs::exists(sandbox() / kDeletedDocumentsFolder));
    EXPECT_EQ(ctl->documents().size(), 1U);
    EXPECT_TRUE(server_locked(id));
    EXPECT_TRUE(doc->is_locked());
    EXPECT_EQ(server_content(id) == "Änderung\n", c.uploaded);
    expect_no_unscripted_prompts();
  }
}

// The agent ended while writing metadata.json and left it cut short beside a copy with edits
// the server has not got. The next request for the document sets that copy aside instead of
// downloading over it, and the unusable metadata is kept.
TEST_P(ControllerDevServerTest, CopyBesideCutShortMetadataIsNeverOverwritten) {
  std::string id = new_document();
  auto doc = open_document(id);
  ASSERT_TRUE(doc);
  save(*doc, "ungesicherte Arbeit\n");
  fs::path metadata = doc->filename.parent_path() / kMetadataFileName;
  std::string whole = read_text_file(metadata);
  std::string cut = whole.substr(0, whole.size() / 2);
  write_text_file(metadata, cut);
  doc.reset();
  ctl = std::make_unique<Controller>(adapter->documents_store_path(), *adapter, nullptr,
                                     [this] { return clock; });
  EXPECT_TRUE(ctl->documents().empty());
  fs::path bad = metadata;
  bad += ".bad";
  EXPECT_EQ(read_text_file(bad), cut);

  // The lock token went with the metadata; by the next request the server's lock has expired.
  server->control("DELETE", "documents/" + id + "/locks");
  auto again = ctl->register_and_handle(data_string(id));
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text_file(sandbox() / kDeletedDocumentsFolder / "Bericht.txt"),
            "ungesicherte Arbeit\n");
  EXPECT_EQ(read_text_file(again->filename), "Inhalt von " + id + "\n");
  EXPECT_EQ(read_text_file(bad), cut);
  EXPECT_TRUE(adapter->alerts.empty());
}

// --- Documents from templates ----------------------------------------------------------------

// The text between `marker` and the next "<" in a description file.
std::string text_after(const std::string& xml, const std::string& marker) {
  auto start = xml.find(marker);
  if (start == std::string::npos) {
    return {};
  }
  start += marker.size();
  return xml.substr(start, xml.find('<', start) - start);
}

// A template product starts, saves a new document where its description file says and calls the
// agent back; the document is then checked out, locked and open, and the first synchronisation
// uploads it.
TEST_P(ControllerDevServerTest, DocumentsFromTemplatesAreUploadedByTheFirstSync) {
  struct Product {
    const char* action;
    // Runs the product: answers the saved file and the call-back data string.
    std::function<std::pair<fs::path, std::string>(test::FakeOSAdapter&)> run;
  };
  const Product products[] = {
      {"oneoffixx",
       [](test::FakeOSAdapter& fake) {
         EXPECT_EQ(fake.scheme_urls.size(), 1U);
         std::string url = fake.scheme_urls.at(0);
         fs::path xml_path = u8path(
             text_after(url, "connector=\"").substr(0, text_after(url, "connector=\"").size() - 1));
         std::string xml = read_text_file(xml_path);
         fs::path saved = u8path(text_after(xml, R"(key="Filename">)"));
         write_text_file(saved, "aus der Vorlage\n");
         return std::pair{saved, text_after(xml, R"(key="Arguments">)")};
       }},
      {"docugate",
       [](test::FakeOSAdapter& fake) {
         EXPECT_EQ(fake.opened_files.size(), 1U);
         std::string xml = read_text_file(fake.opened_files.at(0));
         fs::path saved = u8path(text_after(xml, "<SavePath>")) / "Neuer Brief.txt";
         write_text_file(saved, "aus der Vorlage\n");
         std::string command = text_after(xml, "<Command>");
         return std::pair{saved, command.substr(command.rfind(' ') + 1)};
       }},
  };
  for (const auto& product : products) {
    SCOPED_TRACE(product.action);
    start_over();
    adapter->associations[".dgatex"] = "C:\\Program Files\\Docugate\\Docugate.exe";
    std::string id = new_document();
    EXPECT_FALSE(ctl->register_and_handle(data_string(id, product.action)));
    EXPECT_TRUE(ctl->documents().empty());

    auto [saved, call_back] = product.run(*adapter);
    ASSERT_TRUE(call_back.starts_with("dv:")) << call_back;
    server->clear_journal();
    auto doc = ctl->register_and_handle(call_back);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->is_locked());
    EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");
    ASSERT_EQ(adapter->editor_launches.size(), 1U);
    EXPECT_EQ(read_text_file(doc->filename), "aus der Vorlage\n");

    ctl->sync_all();
    EXPECT_EQ(server_content(id), "aus der Vorlage\n");
    bool uploaded = false;
    for (const auto& entry : server->journal()) {
      std::string path = entry["path"].get<std::string>();
      uploaded = uploaded || path.ends_with("/upload") || path.ends_with("/upload-form");
    }
    EXPECT_TRUE(uploaded);
    EXPECT_TRUE(adapter->alerts.empty());
  }
}

// --- Fault matrix --------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* method;  // regex
  const char* path;    // regex searched in the path; empty: the document's WebDAV address
  const char* fault;   // the rule's fault members, JSON
  const char* shown;   // the first prompt or alert
  bool connection;     // a question offering to try again: declined, parked, retried later
};

// The exchanges of closing a saved document, by server kind.
constexpr std::array kJsonFaults = {
    FaultCase{"renewal no answer", "POST", "/lock$", R"({"drop":true,"times":20})",
              "Could not connect", true},
    FaultCase{"renewal 401", "POST", "/lock$", R"({"status":401})", "Access unauthorized", false},
    FaultCase{"renewal 500", "POST", "/lock$", R"({"status":500,"times":20})",
              "Unexpected error", true},
    FaultCase{"renewal 423", "POST", "/lock$", R"({"status":423,"times":20})",
              "Unexpected error", true},
    FaultCase{"creation no answer", "POST", "/upload$", R"({"drop":true,"times":20})",
              "Could not connect", true},
    FaultCase{"creation 401", "POST", "/upload$", R"({"status":401})", "Access unauthorized",
              false},
    FaultCase{"creation 403", "POST", "/upload$",
              R"({"status":403,"body":"Document not checked out."})", "Document not checked out",
              false},
    FaultCase{"creation 412", "POST", "/upload$", R"({"status":412})", "Document not checked out",
              false},
    FaultCase{"creation 423", "POST", "/upload$", R"({"status":423})", "Upload failed", false},
    FaultCase{"creation 500", "POST", "/upload$", R"({"status":500})", "Upload failed", false},
    FaultCase{"patch cut", "PATCH", "/upload/", R"({"cutRequestAfter":3,"times":20})",
              "Could not connect", true},
    FaultCase{"patch 403", "PATCH", "/upload/",
              R"({"status":403,"body":"Document not checked out."})", "Document not checked out",
              false},
    FaultCase{"patch 500", "PATCH", "/upload/", R"({"status":500})", "Upload failed", false},
    FaultCase{"unlock no answer", "POST", "/unlock$", R"({"drop":true,"times":20})",
              "Could not connect", true},
    FaultCase{"unlock 401", "POST", "/unlock$", R"({"status":401})", "Access unauthorized", false},
    FaultCase{"unlock 500", "POST", "/unlock$", R"({"status":500})", "Unexpected error", false},
    FaultCase{"checkin 500", "POST", "/checkin$", R"({"status":500})", "Unexpected error", false},
};

constexpr std::array kFormFaults = {
    FaultCase{"renewal no answer", "LOCK", "", R"({"drop":true,"times":20})", "Could not connect",
              true},
    FaultCase{"renewal 412", "LOCK", "", R"({"status":412})", "Write conflict", false},
    FaultCase{"renewal 401", "LOCK", "", R"({"status":401})", "Access unauthorized", false},
    FaultCase{"renewal 500", "LOCK", "", R"({"status":500,"times":20})",
              "Unexpected error", true},
    FaultCase{"renewal 403", "LOCK", "", R"({"status":403,"times":20})",
              "Unexpected error", true},
    FaultCase{"upload no answer", "POST", "/upload-form$", R"({"drop":true,"times":20})",
              "Could not connect", true},
    FaultCase{"upload cut", "POST", "/upload-form$", R"({"cutRequestAfter":3,"times":20})",
              "Could not connect", true},
    FaultCase{"upload 401", "POST", "/upload-form$", R"({"status":401})", "Access unauthorized",
              false},
    FaultCase{"upload 403", "POST", "/upload-form$", R"({"status":403})", "Unexpected error",
              false},
    FaultCase{"upload 412", "POST", "/upload-form$", R"({"status":412})",
              "Document not checked out", false},
    FaultCase{"upload 423", "POST", "/upload-form$", R"({"status":423})", "Unexpected error",
              false},
    FaultCase{"upload 500", "POST", "/upload-form$", R"({"status":500})", "Unexpected error",
              false},
    FaultCase{"unlock no answer", "UNLOCK", "", R"({"drop":true,"times":20})", "Could not connect",
              true},
    FaultCase{"unlock 500", "UNLOCK", "", R"({"status":500})", "Unexpected error", false},
    FaultCase{"checkin 500", "POST", "/checkin-with-comment$", R"({"status":500})",
              "Unexpected error", false},
};

// Documents of a legacy .zem request are uploaded by a WebDAV PUT.
constexpr std::array kZemFaults = {
    FaultCase{"put no answer", "PUT", "", R"({"drop":true,"times":20})", "Could not connect", true},
    FaultCase{"put cut", "PUT", "", R"({"cutRequestAfter":3,"times":20})", "Could not connect",
              true},
    FaultCase{"put 401", "PUT", "", R"({"status":401})", "Access unauthorized", false},
    FaultCase{"put 412", "PUT", "", R"({"status":412})", "Unexpected error", false},
    FaultCase{"put 423", "PUT", "", R"({"status":423})", "Unexpected error", false},
    FaultCase{"put 500", "PUT", "", R"({"status":500})", "Unexpected error", false},
};

// Closes a saved document with one fault injected, and checks what the user is shown and what
// is left: the user's bytes, and the lock released or recorded for a later release.
void ControllerDevServerTest::check_fault(const FaultCase& c, bool zem) {
  SCOPED_TRACE(c.name);
  server->control("POST", "reset");
  start_over();
  std::string id = new_document();
  auto doc = zem ? open_zem_document(id) : open_document(id);
  ASSERT_TRUE(doc);
  std::string latest = std::string("Änderung ") + c.name + "\n";
  save(*doc, latest);
  close_editor(*doc);
  auto path = doc->filename;

  json rule = json::parse(c.fault);
  rule["method"] = c.method;
  rule["path"] = std::string(c.path).empty() ? "/docs/" + id + "$" : std::string(c.path);
  server->add_fault(rule);
  // Connection prompts are declined; every other question is answered "reopen".
  adapter->prompt_answers = {!c.connection, true, true};
  adapter->on_checkin_dialog = [this](Document& d) {
    ctl->checkin(d, "Kommentar");
    return true;
  };
  ctl->sync_all();

  std::string shown = !adapter->prompts.empty()  ? adapter->prompts[0].title
                      : !adapter->alerts.empty() ? adapter->alerts[0].title
                                                 : "";
  EXPECT_EQ(shown, c.shown);
  expect_no_false_success(id, latest);

  // The user's bytes: still local, or accepted by the server.
  bool local = fs::exists(path) && read_text_file(path) == latest;
  EXPECT_TRUE(local || server_content(id) == latest);
  // The lock: released on the server, or still recorded here for a later release.
  if (server_locked(id) && shown != "Write conflict") {
    EXPECT_TRUE(doc->is_locked());
    auto saved = json::parse(read_text_file(path.parent_path() / "metadata.json"));
    EXPECT_TRUE(saved.contains("lock-token"));
  }

  if (c.connection) {
    EXPECT_EQ(ctl->retry_sync_docs.size(), 1U);
    // Nothing lost meanwhile: the record and its copy stay.
    EXPECT_EQ(ctl->store.get_document(doc->checksum().value_or("")), doc);
    EXPECT_TRUE(fs::exists(path));
  }
  // A release refused for a reason that may pass waits for the retry pass as well.
  if (c.connection || !ctl->retry_sync_docs.empty()) {
    // The server is back: the next retry pass completes the cycle without asking.
    server->control("DELETE", "faults");
    auto prompts = adapter->prompts.size();
    clock += 31;
    ctl->sync_all();
    EXPECT_EQ(adapter->prompts.size(), prompts);
    EXPECT_TRUE(ctl->retry_sync_docs.empty());
    EXPECT_EQ(server_content(id), latest);
    EXPECT_FALSE(server_locked(id));
    EXPECT_FALSE(fs::exists(path));
    expect_no_false_success(id, latest);
  }
}

TEST_P(ControllerDevServerTest, FaultMatrix) {
  const auto* begin = json_kind() ? kJsonFaults.data() : kFormFaults.data();
  std::size_t count = json_kind() ? kJsonFaults.size() : kFormFaults.size();
  for (const auto* c = begin; c != begin + count; ++c) {
    check_fault(*c, false);
  }
}

// .zem requests name documents of the form/WebDAV interface only.
class ControllerZemRequestTest : public ControllerDevServerTest {};

TEST_P(ControllerZemRequestTest, FaultMatrix) {
  // The server accepts the lock, the upload and the unlock only with the credentials the .zem
  // file carried: Basic credentials, or the session cookie passed on with each request.
  for (const char* auth : {"basic", "cookie"}) {
    SCOPED_TRACE(auth);
    zem_auth = auth;
    for (const auto& c : kZemFaults) {
      check_fault(c, true);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ControllerZemRequestTest, ::testing::Values("form"),
                         [](const auto& param_info) { return param_info.param; });

// The questions once the lock is released: check-in of a saved document, cancel checkout of an
// unchanged one. A failure leaves the checkout on the server and is not reported as done; the
// lock is gone and the copy erased either way (the server holds its bytes), and nothing waits
// for a retry pass.
struct CheckinFaultCase {
  const char* name;
  bool saved;         // a saved document is checked in; an unchanged one's checkout is cancelled
  const char* path;   // regex searched in the path of the POST
  const char* fault;  // the rule's fault members, JSON
  const char* shown;  // the alert, or the prompt of a missing answer
};

constexpr const char* kCheckinPath = "/checkin(-with-comment)?$";  // JSON, form
constexpr std::array kCheckinFaults = {
    CheckinFaultCase{"checkin no answer", true, kCheckinPath, R"({"drop":true,"times":20})",
                     "Could not connect"},
    CheckinFaultCase{"cancel no answer", false, "/cancelcheckout$", R"({"drop":true,"times":20})",
                     "Could not connect"},
    CheckinFaultCase{"cancel 401", false, "/cancelcheckout$", R"({"status":401})",
                     "Unexpected error"},
    CheckinFaultCase{"cancel 403", false, "/cancelcheckout$", R"({"status":403})",
                     "Unexpected error"},
    CheckinFaultCase{"cancel 412", false, "/cancelcheckout$", R"({"status":412})",
                     "Unexpected error"},
    CheckinFaultCase{"cancel 423", false, "/cancelcheckout$", R"({"status":423})",
                     "Unexpected error"},
    CheckinFaultCase{"cancel 500", false, "/cancelcheckout$", R"({"status":500})",
                     "Unexpected error"},
};

TEST_P(ControllerDevServerTest, CheckinFaultMatrix) {
  for (const auto& c : kCheckinFaults) {
    bool connection = std::string_view(c.shown) == "Could not connect";
    // A missing answer is asked about: retried once the server is back, or declined.
    for (bool retry : connection ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
      SCOPED_TRACE(std::string(c.name) + (connection ? retry ? ", retried" : ", declined" : ""));
      server->control("POST", "reset");
      start_over();
      std::string id = new_document();
      auto doc = open_document(id);
      ASSERT_TRUE(doc);
      std::string latest = read_text_file(doc->filename);
      if (c.saved) {
        latest = std::string("Änderung ") + c.name + "\n";
        save(*doc, latest);
      }
      close_editor(*doc);
      auto path = doc->filename;

      json rule = json::parse(c.fault);
      rule["method"] = "POST";
      rule["path"] = c.path;
      server->add_fault(rule);
      adapter->prompt_answers = {retry};
      if (retry) {  // the server is back when the user tries again
        adapter->on_prompt = [this](const std::string& title) {
          if (title == "Could not connect") {
            server->control("DELETE", "faults");
          }
        };
      }
      if (!c.saved) {
        adapter->prompt_answers.push_front(true);  // "Cancel checkout?"
      }
      adapter->on_checkin_dialog = [this](Document& d) {
        ctl->checkin(d, "Kommentar");
        return true;
      };
      ctl->sync_all();

      std::vector<std::string> shown;
      for (const auto& p : adapter->prompts) {
        shown.push_back(p.title);
      }
      for (const auto& a : adapter->alerts) {
        shown.push_back(a.title);
      }
      std::vector<std::string> expected = {c.shown};
      if (!c.saved) {
        expected.insert(expected.begin(), "Cancel checkout?");
      }
      EXPECT_EQ(shown, expected);
      expect_no_unscripted_prompts();

      bool done = retry;
      EXPECT_EQ(server->document(id)["checkedOutBy"].is_null(), done);
      std::vector<std::string> notified;
      for (const auto& n : adapter->notifications) {
        notified.push_back(n.title);
      }
      std::vector<std::string> expected_notified;
      if (done) {
        expected_notified = {c.saved ? "Document checked in" : "Checkout canceled"};
      } else if (c.saved) {
        expected_notified = {"Document saved"};
      }
      EXPECT_EQ(notified, expected_notified);
      expect_no_false_success(id, latest);

      EXPECT_FALSE(server_locked(id));
      EXPECT_EQ(server_content(id), latest);
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(ctl->documents().empty());
      EXPECT_TRUE(ctl->retry_sync_docs.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ControllerDevServerTest, ::testing::Values("json", "form"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace dovrin
