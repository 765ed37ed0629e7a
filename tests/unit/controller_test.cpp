// The controller against a scripted peer that answers every request alike, with the recording
// adapter and a fake editor: the lock, renewal and release decisions, upload and check-in
// answers, the failure prompts and what each answer does, the launch-result messages, the
// synchronisation timing with a test clock, and the diagnostics kept free of credentials.
#include "dovrin/controller.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "dovrin/osutils.hpp"
#include "dovrin/text.hpp"
#include "tests/support/fake_editor.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Result = Controller::Result;

// Builds a token of three dot-separated base64url parts: a header naming HS256, the claims as
// JSON, and the encoded fixed word "signature". get_action and logged_data below work on this
// shape.
std::string make_token(const json& claims) {
  return base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64url_encode(claims.dump()) + "." + base64url_encode("signature");
}

// Maps the three states of a Result onto the strings the case tables use: empty gives "none",
// otherwise "true" or "false".
std::string show(const Result& r) {
  return r ? (*r ? "true" : "false") : "none";
}

// An address nothing listens on: requests to it get no answer.
std::string dead_url() {
  // The server is created only to take a port. Destroying it at return closes the listener, so
  // requests to the URL fail to connect; the tables write this as status 0.
  test::LocalHttpServer closed;
  return closed.base_url();  // the port is free again once the server is gone
}

// Each test gets a sandbox, a FakeOSAdapter rooted in it, and a Controller whose clock reads the
// fixture's `clock` field, so tests move time by adding to that field.
class ControllerTest : public test::Sandbox {
 protected:
  void SetUp() override {
    adapter = std::make_unique<test::FakeOSAdapter>(sandbox());
    // The lambda captures this, so every clock reading sees the current value of `clock`, not a
    // copy taken at construction.
    ctl = std::make_unique<Controller>(adapter->documents_store_path(), *adapter, nullptr,
                                       [this] { return clock; });
  }

  // A stored, locked checkout document on `base`: the JSON interface when `json_server`.
  std::shared_ptr<Document> make_doc(const std::string& base, bool json_server,
                                     const std::string& content = "Inhalt\n",
                                     const std::string& checksum = "c1") {
    // The metadata keys pick the server kind. JSON servers get lock, unlock, upload, checkin and
    // cancelcheckout endpoints; the others get the form set with a CSRF token. The checksum names
    // both the store subdirectory and the store key.
    Metadata md = Document::fresh_metadata();
    md["url"] = base + "/docs/d1";
    md["basename"] = "Bericht.docx";
    md["checksum"] = checksum;
    md["action"] = "checkout";
    md["jwt"] = make_token({{"action", "checkout"}, {"sub", "jdoe"}});
    md["user"] = "jdoe";
    md["lock-token"] = "opaquelocktoken:held";
    // Removing upload-form from a non-JSON record later turns it into a WebDAV document that
    // renews with LOCK and uploads with PUT.
    if (json_server) {
      md["lock"] = "lock";
      md["unlock"] = "unlock";
      md["upload"] = "upload";
      md["checkin"] = "checkin";
      md["cancelcheckout"] = "cancelcheckout";
    } else {
      md["upload-form"] = "upload-form";
      md["csrf-token"] = "csrf-secret-value";
      md["checkin-with-comment"] = "checkin-with-comment";
      md["checkin-without-comment"] = "checkin-without-comment";
    }
    auto dir = adapter->documents_store_path() / checksum;
    fs::create_directories(dir);
    auto path = dir / "Bericht.docx";
    write_text_file(path, content);
    auto doc = std::make_shared<Document>(path, md);
    // Save, reload, then get: the store builds a new record from disk, and the returned pointer is
    // that record, not `doc`. Tests must keep using the return value.
    ctl->store.save(*doc);
    ctl->store.reload_documents();
    return ctl->store.get_document(checksum);
  }

  // Seconds, read by the controller through the lambda given in SetUp.
  double clock = 1'000'000.0;
  std::unique_ptr<test::FakeOSAdapter> adapter;
  std::unique_ptr<Controller> ctl;
};

// --- Lock, renewal and release decisions ---------------------------------------------------

struct LockCase {
  const char* name;
  bool json_server;
  int status;  // 0: no answer
  const char* body;
  // The copy holds edits the server has not received: a foreign lock then gives "Write conflict"
  // and false instead of "Document locked" and none.
  bool with_modifications;
  // Off, most failures show nothing. A 200 without a lock token still shows "Lock cannot be
  // released", as two cases in the table expect.
  bool handle_errors;
  // With no answer, quiet or declined, the document goes into retry_sync_docs (see `queued`).
  bool retry_later;
  const char* expected;  // "true", "false", "none"
  const char* shown;     // title of the alert or prompt, "" for none
  bool locked_after;
  bool queued;
};

// An own or stealable JSON lock is taken (true, locked). A foreign one without edits gives none
// and "Document locked", the same as WebDAV 423. A 401 reads "Access unauthorized" only with edits
// and "Unexpected error" without. A lock answered with no token cannot be held.
constexpr std::array kLockCases = {
    LockCase{"json own lock", true, 200, R"({"creator":"jdoe","stealable":false,"token":"t1"})",
             false, true, false, "true", "", true, false},
    LockCase{"json stealable", true, 200, R"({"creator":"anna","stealable":true,"token":"t1"})",
             false, true, false, "true", "", true, false},
    LockCase{"json foreign", true, 200, R"({"creator":"anna","stealable":false,"token":"t"})",
             false, true, false, "none", "Document locked", false, false},
    LockCase{"json foreign, changes", true, 200,
             R"({"creator":"anna","stealable":false,"token":"t"})", true, true, false, "false",
             "Write conflict", false, false},
    LockCase{"json foreign, quiet", true, 200, R"({"creator":"anna","stealable":false})", true,
             false, false, "false", "", false, false},
    LockCase{"dav 423", false, 423, "", false, true, false, "none", "Document locked", false,
             false},
    LockCase{"dav 412, changes", false, 412, "", true, true, false, "false", "Write conflict",
             false, false},
    LockCase{"dav 401", false, 401, "", false, true, false, "false", "Unexpected error", false,
             false},
    LockCase{"dav 401, changes", false, 401, "", true, true, false, "false", "Access unauthorized",
             false, false},
    LockCase{"dav 500", false, 500, "", false, true, false, "false", "Unexpected error", false,
             false},
    LockCase{"dav 200 without token", false, 200, "", false, true, false, "false",
             "Lock cannot be released", false, false},
    LockCase{"dav 200 without token, quiet", false, 200, "", true, false, true, "false",
             "Lock cannot be released", false, false},
    LockCase{"dav 500, quiet", false, 500, "", true, false, true, "false", "", false, false},
    LockCase{"no answer, quiet, later", false, 0, "", true, false, true, "false", "", false, true},
    LockCase{"no answer, quiet", false, 0, "", true, false, false, "false", "", false, false},
    LockCase{"no answer, declined", true, 0, "", false, true, true, "none", "Could not connect",
             false, true},
};

TEST_F(ControllerTest, LockDecisions) {
  for (const auto& c : kLockCases) {
    SCOPED_TRACE(c.name);
    test::LocalHttpServer server;
    server.set_reply(c.status, "application/json", c.body);
    // A status of 0 sends the document to an address that does not answer.
    std::string base = c.status == 0 ? dead_url() : server.base_url();
    auto doc = make_doc(base, c.json_server);
    // make_doc stores a locked record; unlocking it locally makes lock() actually ask the server.
    doc->unlock();
    adapter->alerts.clear();
    adapter->prompts.clear();
    adapter->prompt_answers = {true};  // a write conflict keeps the copy
    // The first prompt is answered yes, except the connection prompt, which is declined. That is
    // why "no answer, declined" ends with none and a parked document.
    adapter->prompt_answers.front() = std::string(c.shown) != "Could not connect";
    // Each case starts with an empty queue, so `queued` counts only this case's entry.
    ctl->retry_sync_docs.clear();

    Result result = ctl->lock(*doc, c.with_modifications, c.handle_errors, c.retry_later);

    EXPECT_EQ(show(result), c.expected);
    // The title shown is the first alert's, otherwise the first prompt's, or empty when neither
    // appeared.
    std::string shown = !adapter->alerts.empty()    ? adapter->alerts[0].title
                        : !adapter->prompts.empty() ? adapter->prompts[0].title
                                                    : "";
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(doc->is_locked(), c.locked_after);
    EXPECT_EQ(ctl->retry_sync_docs.size(), c.queued ? 1U : 0U);
    EXPECT_TRUE(fs::exists(doc->filename)) << "the working copy must survive";
  }
}

// The token from a JSON lock answer is written to metadata.json beside the copy at once, so a
// restart finds it.
TEST_F(ControllerTest, LockTakenIsStoredOnDisk) {
  test::LocalHttpServer server;
  server.set_reply(200, "application/json", R"({"creator":"jdoe","token":"fresh"})");
  auto doc = make_doc(server.base_url(), true);
  doc->unlock();
  ASSERT_EQ(ctl->lock(*doc), true);
  auto saved = json::parse(read_text_file(doc->filename.parent_path() / "metadata.json"));
  EXPECT_EQ(saved["lock-token"], "fresh");
  // Already locked: the server is not asked again.
  ASSERT_EQ(ctl->lock(*doc), true);
  EXPECT_EQ(server.requests().size(), 1U);
  // JSON lock requests ask for JSON and carry the document's own JWT as a Bearer token.
  EXPECT_EQ(server.requests()[0].headers["accept"], "application/json");
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer " + *doc->jwt());
}

struct RefreshCase {
  const char* name;
  bool json_server;
  int status;
  const char* body;
  bool handle_errors;
  const char* expected;
  const char* shown;
};

// Renewal is stricter than locking only when errors are handled: a foreign JSON lock is a write
// conflict (false), but quietly it still counts as renewed (true). A 401 gives "Access
// unauthorized", and 403 or 412 give false quietly. A 500 and a JSON 423 both prompt "Unexpected
// error".
constexpr std::array kRefreshCases = {
    RefreshCase{"json own", true, 200, R"({"creator":"jdoe","token":"t2"})", true, "true", ""},
    RefreshCase{"json foreign", true, 200, R"({"creator":"anna","token":"t2"})", true, "false",
                "Write conflict"},
    RefreshCase{"json foreign, quiet", true, 200, R"({"creator":"anna","token":"t2"})", false,
                "true", ""},
    RefreshCase{"dav 200", false, 200, "", true, "true", ""},
    RefreshCase{"dav 412", false, 412, "", true, "false", "Write conflict"},
    RefreshCase{"dav 401", false, 401, "", true, "false", "Access unauthorized"},
    // Tried again once, then declined.
    RefreshCase{"dav 500", false, 500, "", true, "none", "Unexpected error"},
    RefreshCase{"json 423", true, 423, "", true, "none", "Unexpected error"},
    RefreshCase{"dav 403, quiet", false, 403, "", false, "false", ""},
    RefreshCase{"dav 412, quiet", false, 412, "", false, "false", ""},
};

TEST_F(ControllerTest, RefreshDecisions) {
  for (const auto& c : kRefreshCases) {
    SCOPED_TRACE(c.name);
    test::LocalHttpServer server;
    server.set_reply(c.status, "application/json", c.body);
    auto doc = make_doc(server.base_url(), c.json_server);
    adapter->alerts.clear();
    adapter->prompts.clear();
    // One yes is queued for the retry prompt; the second prompt finds no answer left, and the case
    // table expects a decline there.
    adapter->prompt_answers = {true};

    EXPECT_EQ(show(ctl->refresh_lock(*doc, c.handle_errors)), c.expected);
    std::string shown = !adapter->alerts.empty()    ? adapter->alerts[0].title
                        : !adapter->prompts.empty() ? adapter->prompts[0].title
                                                    : "";
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(fs::exists(doc->filename));
    // The retried cases show two prompts and send two requests: the first attempt and one repeat.
    if (std::string(c.shown) == "Unexpected error") {
      EXPECT_EQ(adapter->prompts.size(), 2U) << "answered \"try again\" once";
      EXPECT_EQ(server.requests().size(), 2U);
    }
  }
}

// A renewal answered with a server error while a saved document is closed: the user may try
// again; declined, the document waits for the retry pass with its edits and its lock token.
TEST_F(ControllerTest, RefusedRenewalOnCloseParksTheDocument) {
  test::LocalHttpServer server;
  server.set_reply(500, "text/plain", "");
  auto doc = make_doc(server.base_url(), false, "Letzte Änderung\n");
  // Without upload-form this record is WebDAV, so the closing pass renews with LOCK and uploads
  // with PUT.
  doc->metadata.erase("upload-form");
  doc->metadata["has_pending_changes"] = true;  // the check-in dialog, declined, asks nothing
  // The FakeEditorProcess is never launched, so sync_all treats the editor as closed and runs the
  // closing path.
  doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);  // closed
  // Declining "Try again?" parks the document instead of asking again.
  adapter->prompt_answers = {false};
  ctl->sync_all();
  ASSERT_EQ(adapter->prompts.size(), 1U);
  EXPECT_EQ(adapter->prompts[0].title, "Unexpected error");
  EXPECT_NE(adapter->prompts[0].message.find("Status: 500"), std::string::npos);
  EXPECT_NE(adapter->prompts[0].message.find("Try again?"), std::string::npos);
  ASSERT_EQ(ctl->retry_sync_docs.size(), 1U);
  EXPECT_EQ(ctl->documents().size(), 1U);
  // Neither the edited copy nor the lock token is lost while parked; the lock token also stays in
  // metadata.json.
  EXPECT_EQ(read_text_file(doc->filename), "Letzte Änderung\n");
  EXPECT_EQ(doc->text("lock-token"), "opaquelocktoken:held");
  auto saved = json::parse(read_text_file(doc->filename.parent_path() / "metadata.json"));
  EXPECT_EQ(saved["lock-token"], "opaquelocktoken:held");

  // The server recovers: the retry pass uploads and releases without asking.
  server.set_reply(200, "text/plain", "");
  // Passing kRetryPassGap makes the next sync_all run the retry pass.
  clock += kRetryPassGap + 1;
  ctl->sync_all();
  EXPECT_EQ(adapter->prompts.size(), 1U);
  EXPECT_TRUE(ctl->retry_sync_docs.empty());
  EXPECT_TRUE(ctl->documents().empty());
  // Any PUT carrying the edited text counts; renewal and release requests arrive alongside it.
  bool uploaded = false;
  for (const auto& r : server.requests()) {
    uploaded = uploaded || (r.method == "PUT" && r.body == "Letzte Änderung\n");
  }
  EXPECT_TRUE(uploaded);
}

struct UnlockCase {
  const char* name;
  bool json_server;
  int status;
  const char* body;
  bool handle_errors;
  const char* expected;
  const char* shown;
  bool locked_after;
  bool copy_kept;
};

// A JSON release counts only a boolean `locked`: false releases and keeps the copy. A handled
// refusal (`locked` true, or WebDAV 412) prompts "Could not unlock", clears the local lock and
// removes the copy. A non-boolean `locked`, a missing field, an HTML page, 401 and 500 keep the
// lock and the copy.
constexpr std::array kUnlockCases = {
    UnlockCase{"json released", true, 200, R"({"locked":false})", true, "true", "", false, true},
    UnlockCase{"json still locked", true, 200, R"({"locked":true})", true, "false",
               "Could not unlock", false, false},
    // Only an answer that says whether the lock is gone counts; anything else releases nothing.
    UnlockCase{"json locked not a boolean", true, 200, R"({"locked":"yes"})", true, "false",
               "Unexpected error", true, true},
    UnlockCase{"json without locked", true, 200, R"({"ok":true})", true, "false",
               "Unexpected error", true, true},
    UnlockCase{"json answered by a login page", true, 200, "<html><body>Sign in</body></html>",
               true, "false", "Unexpected error", true, true},
    UnlockCase{"json answered by a login page, quiet", true, 200, "<html>Sign in</html>", false,
               "false", "", true, true},
    UnlockCase{"dav 204", false, 204, "", true, "true", "", false, true},
    UnlockCase{"dav 412", false, 412, "", true, "false", "Could not unlock", false, false},
    UnlockCase{"dav 412, quiet", false, 412, "", false, "false", "", true, true},
    UnlockCase{"dav 401", false, 401, "", true, "false", "Access unauthorized", true, true},
    UnlockCase{"dav 500", false, 500, "", true, "false", "Unexpected error", true, true},
};

TEST_F(ControllerTest, UnlockDecisions) {
  for (const auto& c : kUnlockCases) {
    SCOPED_TRACE(c.name);
    test::LocalHttpServer server;
    server.set_reply(c.status, "application/json", c.body);
    auto doc = make_doc(server.base_url(), c.json_server);
    adapter->alerts.clear();
    adapter->prompts.clear();

    EXPECT_EQ(show(ctl->unlock(*doc, c.handle_errors)), c.expected);
    std::string shown = !adapter->alerts.empty()    ? adapter->alerts[0].title
                        : !adapter->prompts.empty() ? adapter->prompts[0].title
                                                    : "";
    EXPECT_EQ(shown, c.shown);
    // `locked_after` checks the local record, not the server.
    EXPECT_EQ(doc->is_locked(), c.locked_after);
    // `copy_kept` false means the working copy file is gone after the call.
    EXPECT_EQ(fs::exists(doc->filename), c.copy_kept);
  }
  // Not locked: nothing asked, no result.
  test::LocalHttpServer server;
  auto doc = make_doc(server.base_url(), false);
  doc->unlock();
  EXPECT_EQ(ctl->unlock(*doc), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
}

// --- Uploads -------------------------------------------------------------------------------

TEST_F(ControllerTest, RefusedUploadKeepsChangesUntilTheUserDiscardsThem) {
  // The tus creation is refused as not checked out; the release that follows is answered as
  // refused too. The copy holds changes the server never got: only the user's answer may
  // discard it.
  for (bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "reopen in browser" : "discard");
    test::LocalHttpServer server;
    // 403 answers every request, so the renewal fails too, while upload_via_api decides on the
    // creation answer.
    server.set_reply(403, "text/plain", "Document not checked out.");
    auto doc = make_doc(server.base_url(), true, "Änderung des Benutzers\n");
    // A renewal answered 403 fails; the upload itself is decided by upload_via_api.
    adapter->prompts.clear();
    adapter->trashed.clear();
    // Yes reopens the document's URL in the browser and leaves the copy in place; no moves the
    // copy into the trash.
    adapter->prompt_answers = {reopen};
    EXPECT_EQ(ctl->upload_via_api(*doc), false);
    ASSERT_EQ(adapter->prompts.size(), 1U);
    EXPECT_EQ(adapter->prompts[0].title, "Document not checked out");
    if (reopen) {
      EXPECT_EQ(read_text_file(doc->filename), "Änderung des Benutzers\n");
      EXPECT_EQ(adapter->browser_launches.back(), *doc->url());
    } else {
      ASSERT_EQ(adapter->trashed.size(), 1U);
      EXPECT_EQ(read_text_file(adapter->trash_dir() / "Bericht.docx"), "Änderung des Benutzers\n");
    }
    // Emptying the trash keeps the next iteration's checks to its own file.
    fs::remove_all(adapter->trash_dir());
  }
}

// A 500 ends the upload after the creation POST, leaving only that request to inspect.
TEST_F(ControllerTest, TusCreationCarriesLengthAndMetadata) {
  test::LocalHttpServer server;
  server.set_reply(500, "text/plain", "");
  auto doc = make_doc(server.base_url(), true, "12345");
  doc->metadata["content_type"] = "application/msword";
  // The second argument turns off error handling, so no prompt appears and the result is false.
  EXPECT_EQ(ctl->upload_via_api(*doc, false), false);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/docs/d1/upload");
  EXPECT_EQ(requests[0].headers["tus-resumable"], "1.0.0");
  // Upload-Length is the copy's size in bytes: 5 for "12345".
  EXPECT_EQ(requests[0].headers["upload-length"], "5");
  // Upload-Metadata pairs each key with its base64 value, separated by a space, and joins the
  // pairs with commas.
  EXPECT_EQ(requests[0].headers["upload-metadata"], "filename " + base64_encode("Bericht.docx") +
                                                        ",content-type " +
                                                        base64_encode("application/msword"));
  EXPECT_TRUE(requests[0].body.empty());
}

// The copy a tus upload sends from: a new owner-only file in the data directory's private
// "Uploads" folder, gone once the upload is over; what an earlier run left there goes at start.
TEST_F(ControllerTest, UploadCopyLivesInThePrivateFolderOnly) {
  auto uploads = sandbox() / "Uploads";
  fs::create_directories(uploads);
  write_text_file(uploads / "upload-0123456789ab", "left behind");
  // Building a controller over the existing store runs the start-up sweep of Uploads.
  ctl = std::make_unique<Controller>(adapter->documents_store_path(), *adapter, nullptr,
                                     [this] { return clock; });
  EXPECT_TRUE(fs::is_empty(uploads));

  test::LocalHttpServer server;
  server.set_reply(500, "text/plain", "");
  auto doc = make_doc(server.base_url(), true, "12345");
#if !defined(_WIN32)
  // The shared temporary directory is not used: here it does not even exist.
  const char* previous = std::getenv("TMPDIR");
  // The previous TMPDIR value is kept so it can be restored. TMPDIR then points at a missing
  // directory, so any upload copy made under the shared temporary directory could not be created,
  // and no POST would arrive.
  std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", (sandbox() / "no such directory").c_str(), 1);
#endif
  Result r = ctl->upload_via_api(*doc, false);
#if !defined(_WIN32)
  // TMPDIR is restored, or unset if it was absent, before any ASSERT can end the test and leave it
  // changed for later tests.
  if (previous) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
#endif
  EXPECT_EQ(show(r), "false");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].headers["upload-length"], "5");
  // The upload copy is removed even though the upload failed.
  EXPECT_TRUE(fs::is_empty(uploads));
#if !defined(_WIN32)
  // The folder itself allows only the owner, with rwx for the owner and nothing for group or
  // others.
  EXPECT_EQ(fs::status(uploads).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// For each server kind, a failing upload during cleanup stops it. The test expects one alert
// naming the file, and the copy, metadata, lock and record stay in place. No "Deleted Documents"
// folder is created.
TEST_F(ControllerTest, CleanupStopsAtADocumentTheServerDoesNotTake) {
  for (bool json_server : {true, false}) {
    SCOPED_TRACE(json_server ? "json" : "form");
    // Resetting and rerunning SetUp gives each server kind a fresh adapter and controller over the
    // same sandbox.
    ctl.reset();
    SetUp();
    test::LocalHttpServer server;
    server.set_reply(500, "text/plain", "");
    auto doc = make_doc(server.base_url(), json_server, "ungesichert\n");
    adapter->prompt_answers = {true};
    ctl->cleanup_local_documents();
    ASSERT_EQ(adapter->alerts.size(), 1U);
    EXPECT_EQ(adapter->alerts[0].title, "Clean up of local documents failed");
    EXPECT_NE(adapter->alerts[0].message.find("\"Bericht.docx\""), std::string::npos);
    EXPECT_EQ(read_text_file(doc->filename), "ungesichert\n");
    EXPECT_TRUE(fs::exists(doc->filename.parent_path() / "metadata.json"));
    EXPECT_FALSE(fs::exists(sandbox() / "Deleted Documents"));
    EXPECT_TRUE(doc->is_locked());
    EXPECT_EQ(ctl->documents().size(), 1U);
    // The store is removed so the second iteration starts with no records.
    fs::remove_all(adapter->documents_store_path());
  }
}

TEST_F(ControllerTest, UploadStatuses) {
  struct Case {
    const char* name;
    bool json_server;
    int status;
    const char* body;
    bool expected;
    const char* shown;
  };
  // A tus 403 whose body is not the not-checked-out text is an ordinary "Upload failed"; compare
  // the "Document not checked out" prompt above. A 204 to the creation is "Unexpected error"
  // because no upload location follows. A form upload succeeds on 204.
  const std::array cases = {
      // One fixed answer serves both creation and PATCH: 204 to the creation is no upload.
      Case{"tus creation 204", true, 204, "", false, "Unexpected error"},
      Case{"tus 500", true, 500, "", false, "Upload failed"},
      Case{"tus 403 other", true, 403, "Forbidden", false, "Upload failed"},
      Case{"tus 401", true, 401, "", false, "Access unauthorized"},
      Case{"form 204", false, 204, "", true, ""},
      Case{"form 500", false, 500, "", false, "Unexpected error"},
      Case{"form 401", false, 401, "", false, "Access unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LocalHttpServer server;
    server.set_reply(c.status, "text/plain", c.body);
    auto doc = make_doc(server.base_url(), c.json_server);
    adapter->alerts.clear();
    adapter->prompts.clear();
    Result r = c.json_server ? ctl->upload_via_api(*doc) : ctl->upload_via_form(*doc);
    EXPECT_EQ(show(r), c.expected ? "true" : "false");
    std::string shown = !adapter->alerts.empty()    ? adapter->alerts[0].title
                        : !adapter->prompts.empty() ? adapter->prompts[0].title
                                                    : "";
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(fs::exists(doc->filename));
  }
}

// The form fields must come in a fixed order, with the file part last.
TEST_F(ControllerTest, FormUploadPartsInOrder) {
  test::LocalHttpServer server;
  server.set_reply(204, "text/plain", "");
  auto doc = make_doc(server.base_url(), false, "Dateiinhalt");
  ASSERT_EQ(ctl->upload_via_form(*doc), true);
  auto body = server.requests().at(0).body;
  std::vector<std::string> names = {"form.widgets.file.action", "form.buttons.upload",
                                    "_authenticator", "form.widgets.file"};
  std::size_t at = 0;
  for (const auto& name : names) {
    auto found = body.find("name=\"" + name + "\"", at);
    ASSERT_NE(found, std::string::npos) << name;
    // Each search starts at the previous match, so a part out of order fails to be found.
    at = found;
  }
  EXPECT_NE(body.find("filename=\"Bericht.docx\""), std::string::npos);
  EXPECT_NE(body.find("Dateiinhalt"), std::string::npos);
  EXPECT_NE(body.find("csrf-secret-value"), std::string::npos);
}

TEST_F(ControllerTest, UnreadableWorkingCopyAsksAndRetries) {
  test::LocalHttpServer server;
  server.set_reply(204, "text/plain", "");
  auto doc = make_doc(server.base_url(), true);
  // The callback does nothing, so a retry does not make the test wait.
  ScopedRetrySleep no_wait([](double) {});
  auto hidden = doc->filename.string() + ".away";
  // Renaming the copy away makes it unreadable without deleting its record.
  fs::rename(doc->filename, hidden);
  adapter->prompt_answers = {false};
  EXPECT_EQ(ctl->upload_via_api(*doc), std::nullopt);
  ASSERT_EQ(adapter->prompts.size(), 1U);
  EXPECT_EQ(adapter->prompts[0].title, "Access to document failed");
  EXPECT_TRUE(server.requests().empty()) << "nothing reaches the server";
  // With error handling off, an unreadable copy gives false instead of none, and no prompt.
  EXPECT_EQ(ctl->upload_via_api(*doc, false), false);
  EXPECT_EQ(adapter->prompts.size(), 1U) << "no prompt without handle_errors";
}

// An adapter that runs a step of the test while a prompt is shown.
class HookAdapter : public test::FakeOSAdapter {
 public:
  using FakeOSAdapter::FakeOSAdapter;
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>& yes_label,
              const std::optional<std::string>& no_label) override {
    if (on_prompt) {
      // std::exchange clears on_prompt before calling it, so the hook runs once, at the first
      // prompt, before the recorded answer is taken.
      std::exchange(on_prompt, nullptr)();
    }
    return FakeOSAdapter::prompt(title, message, yes_label, no_label);
  }
  std::function<void()> on_prompt;
};

// The copy does not exist until the hook writes it during the first prompt. Answering yes retries
// the read, and the single PUT carries what the hook wrote.
TEST(ControllerFileAccessTest, RetryUploadsOnceTheCopyIsFree) {
  test::TempDir dir;
  HookAdapter adapter(dir.path());
  Controller ctl(adapter.documents_store_path(), adapter);
  test::LocalHttpServer server;
  server.set_reply(200, "text/plain", "");
  Metadata md = Document::fresh_metadata();
  md["url"] = server.base_url() + "/docs/d1";
  md["basename"] = "Bericht.docx";
  md["checksum"] = "c1";
  md["lock-token"] = "opaquelocktoken:held";
  fs::create_directories(adapter.documents_store_path() / "c1");
  Document doc(adapter.documents_store_path() / "c1" / "Bericht.docx", md);
  ScopedRetrySleep no_wait([](double) {});
  // The copy is away (held elsewhere) until the user answers "try again".
  adapter.on_prompt = [&] { write_text_file(doc.filename, "frei"); };
  adapter.prompt_answers = {true};
  EXPECT_EQ(ctl.upload_via_webdav(doc), true);
  ASSERT_EQ(adapter.prompts.size(), 1U);
  EXPECT_EQ(adapter.prompts[0].title, "Access to document failed");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].method, "PUT");
  EXPECT_EQ(server.requests()[0].body, "frei");
  EXPECT_EQ(adapter.notifications.at(0).title, "Document saved");
}

// --- Check-in and the check-in dialog ------------------------------------------------------

TEST_F(ControllerTest, CheckinRequestsByServerKind) {
  // A JSON check-in POSTs a JSON comment. A form check-in with a comment POSTs multipart to
  // checkin-with-comment. Without a comment, it GETs checkin-without-comment with the CSRF token
  // as _authenticator.
  test::LocalHttpServer server;
  server.set_reply(204, "text/plain", "");
  auto json_doc = make_doc(server.base_url(), true);
  EXPECT_EQ(ctl->checkin(*json_doc, "Kommentar"), true);
  auto form_doc = make_doc(server.base_url(), false);
  EXPECT_EQ(ctl->checkin(*form_doc, "Kommentar"), true);
  EXPECT_EQ(ctl->checkin(*form_doc), true);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(json::parse(requests[0].body), json({{"comment", "Kommentar"}}));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/docs/d1/checkin-with-comment");
  EXPECT_NE(requests[1].body.find("name=\"foo\""), std::string::npos);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target,
            "/docs/d1/checkin-without-comment?_authenticator=csrf-secret-value");

  // The same server now answers 500, so cancelling the JSON checkout alerts "Unexpected error" and
  // gives false.
  server.set_reply(500, "text/plain", "");
  EXPECT_EQ(ctl->cancel_checkout(*json_doc), false);
  EXPECT_EQ(adapter->alerts.back().title, "Unexpected error");
}

// With no server, yes to the first "Could not connect" tries again and the second, declined, gives
// none after exactly two prompts.
TEST_F(ControllerTest, CheckinWithoutConnectionAsksUntilDeclined) {
  auto doc = make_doc(dead_url(), true);
  adapter->prompt_answers = {true, false};
  EXPECT_EQ(ctl->checkin(*doc, "geheim"), std::nullopt);
  ASSERT_EQ(adapter->prompts.size(), 2U);
  EXPECT_EQ(adapter->prompts[0].title, "Could not connect");
  EXPECT_TRUE(ctl->retry_sync_docs.empty()) << "a check-in parks nothing";
}

TEST_F(ControllerTest, CheckinDialogNotifications) {
  struct Case {
    const char* name;
    bool pending;
    bool confirmed;
    int checkin_status;  // the server's answer to the check-in the dialog runs
    bool uploaded;
    const char* title;
  };
  // A successful check-in notifies "Document checked in". If the check-in fails or is declined, an
  // earlier upload still notifies "Document saved", and otherwise nothing is notified.
  const std::array cases = {
      Case{"checked in after upload", true, true, 204, true, "Document checked in"},
      Case{"checked in", true, true, 204, false, "Document checked in"},
      Case{"check-in refused after upload", true, true, 500, true, "Document saved"},
      Case{"check-in refused", true, true, 500, false, ""},
      Case{"declined after upload", true, false, 204, true, "Document saved"},
      Case{"declined", true, false, 204, false, ""},
  };
  test::LocalHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply(c.checkin_status, "text/plain", "");
    auto doc = make_doc(server.base_url(), true);
    doc->metadata["has_pending_changes"] = c.pending;
    adapter->notifications.clear();
    // As the adapters do: a confirmed dialog runs the check-in and answers true, whatever its
    // outcome.
    adapter->on_checkin_dialog = [&](Document& d) {
      // Mirrors the real dialog: a confirmed dialog runs the check-in itself, then answers true.
      if (c.confirmed) {
        ctl->checkin(d, "Kommentar");
      }
      return c.confirmed;
    };
    ctl->checkin_dialog(*doc, c.uploaded);
    // An empty title marks the cases that expect no notification.
    if (*c.title == '\0') {
      EXPECT_TRUE(adapter->notifications.empty());
    } else {
      ASSERT_EQ(adapter->notifications.size(), 1U);
      EXPECT_EQ(adapter->notifications[0].title, c.title);
      EXPECT_EQ(adapter->notifications[0].data["url"], *doc->url());
    }
  }
  // Nothing changed on the server: cancel the checkout instead.
  server.set_reply(204, "text/plain", "");
  auto doc = make_doc(server.base_url(), true);
  doc->metadata["has_pending_changes"] = false;
  adapter->notifications.clear();
  // Answering yes to "Cancel checkout?" cancels the checkout, and one notification reports it.
  adapter->prompt_answers = {true};
  ctl->checkin_dialog(*doc, false);
  EXPECT_EQ(adapter->prompts.back().title, "Cancel checkout?");
  ASSERT_EQ(adapter->notifications.size(), 1U);
  EXPECT_EQ(adapter->notifications[0].title, "Checkout canceled");
}

// --- Synchronisation -----------------------------------------------------------------------

TEST_F(ControllerTest, IntermediateUploadsWaitAfterAFailure) {
  test::LocalHttpServer server;
  server.set_reply(500, "text/plain", "");
  // A WebDAV document: the fixed answer serves the renewal and the PUT alike.
  auto doc = make_doc(server.base_url(), false);
  // Without upload-form this record is WebDAV, so the fixed 500 answers both the LOCK renewal and
  // the PUT.
  doc->metadata.erase("upload-form");
  doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);
  // A launched editor keeps the document open, so sync_all makes intermediate uploads instead of
  // closing it.
  doc->editor_process->launch();

  ctl->sync_all();
  // The failed attempt's clock value is stored under upload_failed_at; later passes measure the 30
  // s wait from it.
  auto failed_at = doc->metadata.at("upload_failed_at").get<double>();
  EXPECT_EQ(failed_at, clock);
  auto after_failure = server.requests().size();

  server.set_reply(200, "text/plain", "");
  // At 30 s after the failure no upload is sent, even though the server now answers 200.
  clock += 30;
  ctl->sync_all();
  EXPECT_EQ(server.requests().size(), after_failure) << "no upload within 30 s of a failure";

  // At 31 s after the failure the upload runs: "uploaded" is set, and synced_at catches up with
  // the copy's modification time.
  clock += 1;
  ctl->sync_all();
  EXPECT_EQ(doc->metadata.value("uploaded", false), true);
  EXPECT_EQ(doc->synced_at(), doc->modified_at());
  auto after_upload = server.requests().size();
  // An unchanged copy (synced_at equal to modified_at) is not uploaded again.
  ctl->sync_all();
  EXPECT_EQ(server.requests().size(), after_upload) << "unchanged: no upload";
}

TEST_F(ControllerTest, ParkedDocumentIsRetriedEveryThirtySeconds) {
  auto doc = make_doc(dead_url(), false);
  doc->metadata.erase("upload-form");
  adapter->prompt_answers = {false};
  // A copy never synced counts as modified, so sync tries to upload to the unreachable address.
  // Declining the prompt parks the document.
  ctl->sync(*doc);  // modified (never synced): the upload finds no server, the user declines
  ASSERT_EQ(ctl->retry_sync_docs.size(), 1U);
  EXPECT_EQ(adapter->prompts.at(0).title, "Could not connect");

  test::LocalHttpServer server;
  server.set_reply(200, "text/plain", "");
  // Pointing the parked record at a live server lets the retry succeed.
  doc->metadata["url"] = server.base_url() + "/docs/d1";
  // The last pass was 10 s ago, 20 s short of the 30 s gap, so this sync_all neither retries nor
  // sends anything.
  ctl->last_retry = clock - 10;
  ctl->sync_all();
  EXPECT_EQ(ctl->retry_sync_docs.size(), 1U) << "the pass waits 30 s";
  EXPECT_TRUE(server.requests().empty());

  // Now 31 s have passed since last_retry: the pass runs, empties the queue and stamps last_retry
  // with the current clock.
  clock += 21;
  ctl->sync_all();
  EXPECT_TRUE(ctl->retry_sync_docs.empty());
  EXPECT_EQ(ctl->last_retry, clock);
  EXPECT_EQ(adapter->prompts.size(), 1U) << "the retry runs without prompts";
}

// A request for the document being closed, handled inside one of the questions of closing it,
// reuses the record and gives it a new editor: the closing pass must leave it as that request
// left it, whatever the user answers.
TEST_F(ControllerTest, RequestInsideAClosingQuestionKeepsTheDocumentOpen) {
  struct Case {
    const char* name;
    bool json_server;
    int status;  // the server's answer to every request; 0: none
    const char* body;
    bool modified;
    bool pending;       // changed on the server: check-in dialog, else "Cancel checkout?"
    const char* shown;  // the question the request arrives in
    bool answer;
  };
  // Each case names the question inside which the request arrives. An empty `shown` means the
  // check-in dialog, where on_checkin_dialog reopens the document instead of on_prompt.
  const std::array cases = {
      Case{"check-in dialog", true, 200, R"({"locked":false})", false, true, "", true},
      Case{"cancel checkout", true, 200, R"({"locked":false})", false, false, "Cancel checkout?",
           true},
      Case{"connection, try again", false, 0, "", true, true, "Could not connect", true},
      Case{"connection, declined", false, 0, "", true, true, "Could not connect", false},
      Case{"write conflict, discard", true, 200, R"({"creator":"anna","token":"t"})", true, true,
           "Write conflict", false},
      Case{"unexpected answer, declined", false, 500, "", true, true, "Unexpected error", false},
      Case{"unexpected answer, try again", false, 500, "", true, true, "Unexpected error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LocalHttpServer server;
    server.set_reply(c.status, "application/json", c.body);
    // A status of 0 uses the unreachable address, which produces the "Could not connect" prompt.
    auto doc = make_doc(c.status == 0 ? dead_url() : server.base_url(), c.json_server);
    if (!c.json_server) {
      doc->metadata.erase("upload-form");  // WebDAV: renewal and upload by LOCK and PUT
    }
    if (!c.modified) {
      // Marking the copy as synced makes it unmodified, so closing goes straight to the check-in
      // dialog or "Cancel checkout?".
      doc->metadata["synced_at"] = doc->modified_at();
    }
    doc->metadata["has_pending_changes"] = c.pending;
    doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);  // closed
    adapter->prompts.clear();
    adapter->trashed.clear();
    adapter->prompt_answers = {c.answer};
    ctl->retry_sync_docs.clear();
    // With last_retry set to now, the retry pass stays out of this sync_all.
    ctl->last_retry = clock;

    // What the request does to a stored document: the record takes the lock again and a new
    // editor has it open.
    const EditorProcess* reopened = nullptr;
    std::size_t requests_at_reopen = 0;
    // The request count is taken first, so only requests sent after the reopen are checked for
    // release or check-in.
    auto reopen = [&] {
      requests_at_reopen = server.requests().size();
      // The record takes a new lock token, so the test can tell the reopened lock from the one
      // held before.
      doc->lock("opaquelocktoken:new");
      doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);
      doc->editor_process->launch();
      reopened = doc->editor_process.get();
    };
    // The hook fires only for the case's own question; others pass through unchanged.
    adapter->on_prompt = [&](const std::string& title) {
      if (title == c.shown) {
        reopen();
      }
    };
    adapter->on_checkin_dialog = [&](Document&) {
      reopen();
      return false;
    };

    ctl->sync_all();

    // A null pointer means the expected question never came, so the rest of the checks would be
    // meaningless.
    ASSERT_NE(reopened, nullptr) << "the question was not shown";
    // The same record, not a copy, must still be in the store under c1.
    EXPECT_EQ(ctl->store.get_document("c1"), doc);
    EXPECT_EQ(doc->editor_process.get(), reopened);
    EXPECT_TRUE(doc->is_locked());
    EXPECT_EQ(doc->text("lock-token"), "opaquelocktoken:new");
    EXPECT_TRUE(fs::exists(doc->filename));
    EXPECT_TRUE(adapter->trashed.empty());
    EXPECT_TRUE(ctl->retry_sync_docs.empty());
    // Exactly the one question the request came in, or none for the check-in dialog case.
    EXPECT_EQ(adapter->prompts.size(), c.shown[0] == '\0' ? 0U : 1U);
    // Neither released nor checked in after the request (the pass may upload the open copy).
    auto requests = server.requests();
    // Uploads may follow the reopen, but no UNLOCK, unlock or cancelcheckout request.
    for (std::size_t i = requests_at_reopen; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].method, "UNLOCK");
      EXPECT_EQ(requests[i].target.find("unlock"), std::string::npos) << requests[i].target;
      EXPECT_EQ(requests[i].target.find("cancelcheckout"), std::string::npos);
    }
    adapter->on_prompt = nullptr;
    adapter->on_checkin_dialog = nullptr;
    doc->editor_process.reset();
    // The editor is dropped and the record deleted, so the next case can reuse checksum c1.
    ctl->store.delete_document(*doc, false);
  }
}

// An error while one closed document is synchronised stops neither the pass nor the other
// documents: the failed one keeps its copy and waits for the retry pass.
TEST_F(ControllerTest, ErrorInOneDocumentDoesNotStopThePass) {
  test::LocalHttpServer server;
  // The fixed answer reports the lock released, so a declined dialog ends with a successful
  // release.
  server.set_reply(200, "application/json", R"({"locked":false})");
  auto first = make_doc(server.base_url(), true, "Inhalt\n", "c1");
  auto second = make_doc(server.base_url(), true, "Inhalt\n", "c2");
  first = ctl->store.get_document("c1");  // the reload made new records
  // Both records are unmodified, have pending server changes and a closed editor, so each goes to
  // the check-in dialog.
  for (const auto& doc : {first, second}) {
    doc->metadata["synced_at"] = doc->modified_at();
    doc->metadata["has_pending_changes"] = true;
    doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);  // closed
  }
  // The first document's dialog throws and the second declines normally.
  adapter->on_checkin_dialog = [&](Document& d) -> bool {
    if (&d == first.get()) {
      throw std::runtime_error("dialog broke");
    }
    return false;
  };
  int started = 0;
  int stopped = 0;
  ctl->last_retry = clock;
  // Every start callback is paired with a stop, even for the document whose dialog threw.
  EXPECT_NO_THROW(ctl->sync_all([&] { ++started; }, [&] { ++stopped; }));
  EXPECT_EQ(started, stopped);
  EXPECT_EQ(adapter->checkin_dialogs.size(), 2U);
  // c2 is gone from the store: its dialog was declined and the release succeeded.
  EXPECT_EQ(ctl->store.get_document("c2"), nullptr) << "the next document was synchronised";
  ASSERT_EQ(ctl->retry_sync_docs.size(), 1U);
  // The failed document is the one queued, and its record and copy remain.
  EXPECT_EQ(ctl->retry_sync_docs[0], first);
  EXPECT_EQ(ctl->store.get_document("c1"), first);
  EXPECT_TRUE(fs::exists(first->filename));
}

// A queued document whose editor runs again leaves the queue with no request or prompt, and its
// copy stays.
TEST_F(ControllerTest, RetryQueueDropsDocumentsOpenAgain) {
  auto doc = make_doc(dead_url(), false);
  ctl->retry_sync_docs = {doc};
  doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);
  doc->editor_process->launch();
  ctl->sync_all();
  EXPECT_TRUE(ctl->retry_sync_docs.empty());
  EXPECT_TRUE(adapter->prompts.empty());
  EXPECT_TRUE(fs::exists(doc->filename));
}

// --- Resume at start ----------------------------------------------------------------------

// An adapter whose platform answers whether a program holds the working copy.
class HeldFileAdapter : public test::FakeOSAdapter {
 public:
  using FakeOSAdapter::FakeOSAdapter;
  // When `held` is set, reports a holder (77) through the out parameter and answers true;
  // otherwise it reports none and answers false.
  bool file_held_open(const fs::path& /*path*/, std::optional<long>* holder) override {
    if (holder != nullptr) {
      *holder = held ? std::optional<long>(77) : std::nullopt;
    }
    return held;
  }
  bool held = false;
};

// The record as the agent that ended left it on disk, and what the next start does with it.
struct ResumeCase {
  const char* name;
  void (*state)(Metadata& md, double copy_time);
  bool held;             // a program still holds the copy open
  // Queued documents have no editor, and the first sync_all leaves them to the retry pass timing.
  bool queued;           // back in the retry queue instead of the first pass
  // Request methods in order, separated by spaces; empty means nothing is sent.
  const char* requests;  // what the first pass sends
  bool checkin_dialog;   // the check-in dialog (rather than "Cancel checkout?" or nothing)
  bool cancel_question;  // "Cancel checkout?"
  bool erased;
};

// Each state function sets metadata relative to the copy's modification time t. A held copy sends
// nothing and stays. A cut-short check-in question has no lock token, so nothing is released, but
// the dialog shows again.
const ResumeCase kResumeCases[] = {
    {"uploaded while open",
     [](Metadata& md, double t) {
       // synced_at equal to t means the last upload already holds these edits, so only the release
       // is sent.
       md["synced_at"] = t;
       md["uploaded"] = true;
     },
     false, false, "UNLOCK", true, false, true},
    {"saved after the last upload",
     [](Metadata& md, double t) {
       // t - 10 makes the copy newer than the last sync, so a renewal, a PUT and the release are
       // sent.
       md["synced_at"] = t - 10;
       md["uploaded"] = true;
     },
     false, false, "LOCK PUT UNLOCK", true, false, true},
    {"never changed", [](Metadata& md, double t) { md["synced_at"] = t; }, false, false, "UNLOCK",
     false, true, true},
    {"held open by a program", [](Metadata& md, double t) { md["synced_at"] = t; }, true, false, "",
     false, false, false},
    {"parked for lack of a connection",
     [](Metadata& md, double t) {
       // A parked record goes back into the retry queue, and the pass there sends the same three
       // requests.
       md["synced_at"] = t - 10;
       md["retry_parked"] = true;
     },
     false, true, "LOCK PUT UNLOCK", true, false, true},
    {"download under way", [](Metadata& md, double) { md["acquiring"] = true; }, false, false,
     "UNLOCK", false, false, true},
    {"check-in question cut short",
     [](Metadata& md, double t) {
       // Without a lock token nothing is released, but the check-in dialog is asked again.
       md.erase("lock-token");
       md["synced_at"] = t;
       md["uploaded"] = true;
       md["checkin_pending"] = true;
     },
     false, false, "", true, false, true},
};

TEST(ControllerResumeTest, StoredDocumentsArePickedUpWhereTheAgentLeftThem) {
  for (const auto& c : kResumeCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    HeldFileAdapter adapter(dir.path());
    // The adapter's answer decides whether resuming treats the copy as still open in some program.
    adapter.held = c.held;
    test::LocalHttpServer server;
    server.set_reply(200, "text/plain", "");
    Metadata md = Document::fresh_metadata();
    md["url"] = server.base_url() + "/docs/d1";
    md["basename"] = "Bericht.docx";
    md["checksum"] = "c1";
    md["action"] = "checkout";
    md["jwt"] = make_token({{"action", "checkout"}, {"sub", "jdoe"}});
    md["user"] = "jdoe";
    md["lock-token"] = "opaquelocktoken:held";
    md["has_pending_changes"] = false;
    fs::path copy_dir = adapter.documents_store_path() / "c1";
    fs::create_directories(copy_dir);
    Document left(copy_dir / "Bericht.docx", md);
    write_text_file(left.filename, "Inhalt\n");
    // t is read from the file just written, so synced_at = t counts as unchanged and t - 10 as
    // edited since.
    c.state(left.metadata, left.modified_at());
    if (left.metadata.contains("acquiring")) {
      fs::remove(left.filename);  // the download had not written the copy yet
    }
    {
      // A first controller in its own scope writes metadata.json as an earlier agent run would,
      // and is gone before the second one reads the store.
      Controller before(adapter.documents_store_path(), adapter);
      before.store.save(left);
    }

    Controller ctl(adapter.documents_store_path(), adapter);
    // resume_documents only reloads state: the next check shows it sends no request.
    ctl.resume_documents();
    auto doc = ctl.store.get_document("c1");
    ASSERT_TRUE(doc);
    EXPECT_EQ(ctl.retry_sync_docs.size(), c.queued ? 1U : 0U);
    // A resumed record that is not queued gets a HeldFileEditorProcess; a queued one has no
    // editor.
    EXPECT_EQ(doc->editor_process ? doc->editor_process->type_name() : "",
              c.queued ? "" : "HeldFileEditorProcess");
    EXPECT_TRUE(server.requests().empty()) << "resuming alone asks no server";

    ctl.sync_all();
    std::string sent;
    // The methods are joined with spaces to compare them with the table's string.
    for (const auto& request : server.requests()) {
      sent += (sent.empty() ? "" : " ") + request.method;
    }
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(adapter.checkin_dialogs.size(), c.checkin_dialog ? 1U : 0U);
    bool asked_cancel = !adapter.prompts.empty() && adapter.prompts[0].title == "Cancel checkout?";
    EXPECT_EQ(asked_cancel, c.cancel_question);
    EXPECT_EQ(adapter.prompts.size(), c.cancel_question ? 1U : 0U);
    // `erased` means the document's store directory is gone after the first pass.
    EXPECT_EQ(!fs::exists(copy_dir), c.erased);
  }
}

// The state a restart needs is on disk as soon as it changes: after an intermediate upload, and
// when a document is parked.
TEST_F(ControllerTest, SynchronisationStateReachesMetadataJson) {
  test::LocalHttpServer server;
  server.set_reply(200, "text/plain", "");
  // Without upload-form this is a WebDAV record; the launched editor keeps it open for
  // intermediate uploads.
  auto doc = make_doc(server.base_url(), false);
  doc->metadata.erase("upload-form");
  doc->editor_process = std::make_unique<test::FakeEditorProcess>(doc->filename);
  doc->editor_process->launch();
  ctl->sync_all();
  auto on_disk = [&] {
    return json::parse(read_text_file(doc->filename.parent_path() / "metadata.json"));
  };
  // Each read parses metadata.json afresh, so these checks see the disk, not the in-memory record.
  EXPECT_EQ(on_disk().value("uploaded", false), true);
  EXPECT_EQ(on_disk().value("synced_at", 0.0), doc->modified_at());

  server.set_reply(500, "text/plain", "");
  // Writing new text makes the copy modified again; one second later the next pass tries an
  // upload, which fails.
  write_text_file(doc->filename, "zweite Fassung\n");
  clock += 1;
  ctl->sync_all();
  // The failure time reaches metadata.json at once.
  EXPECT_EQ(on_disk().value("upload_failed_at", 0.0), clock);

  doc->metadata["url"] = dead_url() + "/docs/d1";
  doc->editor_process.reset();
  // With the editor gone and the address unreachable, this sync parks the document and writes
  // retry_parked to disk.
  ctl->sync(*doc, false);
  ASSERT_EQ(ctl->retry_sync_docs.size(), 1U);
  EXPECT_EQ(on_disk().value("retry_parked", false), true);

  doc->metadata["url"] = server.base_url() + "/docs/d1";
  server.set_reply(200, "text/plain", "");
  doc->metadata.erase("lock-token");  // nothing to release; the record stays
  doc->metadata["synced_at"] = doc->modified_at();
  // 31 s passes the retry gap, so this sync_all runs the retry pass on the parked record.
  clock += 31;
  ctl->sync_all();
  EXPECT_TRUE(ctl->retry_sync_docs.empty());
  EXPECT_FALSE(on_disk().contains("retry_parked")) << "no longer waiting for a connection";
}

// --- Editor launch and requests ------------------------------------------------------------

TEST_F(ControllerTest, LaunchResultMessages) {
  struct Case {
    const char* name;
    LaunchResult result;
    const char* title;
    const char* message;
  };
  // The editor name is cut at its first dot ("a.b.exe" shows as "a"); a name without a dot shows
  // whole. custom_error takes title and message from its details. A timeout and an error without
  // details share one message.
  const std::array cases = {
      Case{"ok", LaunchResult::ok(), "", ""},
      Case{"missing", LaunchResult::error("missing_editor"), "Unsupported document type",
           "No application found for opening the document \"Bericht.docx\". Editing aborted."},
      Case{"unsupported", LaunchResult::error("unsupported_editor", {{"editor_name", "a.b.exe"}}),
           "Application not supported",
           "The application \"a\" associated with the document \"Bericht.docx\" is currently "
           "not supported by Dovrin. Editing aborted."},
      Case{"unsupported, no dot",
           LaunchResult::error("unsupported_editor", {{"editor_name", "texteditor"}}),
           "Application not supported",
           "The application \"texteditor\" associated with the document \"Bericht.docx\" is "
           "currently not supported by Dovrin. Editing aborted."},
      Case{"custom", LaunchResult::error("custom_error", {{"title", "T"}, {"message", "M"}}), "T",
           "M"},
      Case{"timeout", LaunchResult::error("document_open_timeout"), "Failed to open document",
           "The document \"Bericht.docx\" could not be opened successfully."},
      Case{"no details", LaunchResult::error(), "Failed to open document",
           "The document \"Bericht.docx\" could not be opened successfully."},
  };
  auto doc = make_doc(dead_url(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->alerts.clear();
    // Each case replaces the launch result, so open() reports only that result.
    adapter->on_launch_editor = [&](Document&) { return c.result; };
    // open() returns whether the launch succeeded, and an alert follows only a failed launch.
    EXPECT_EQ(ctl->open(*doc), c.result.is_ok());
    if (*c.title == '\0') {
      EXPECT_TRUE(adapter->alerts.empty());
    } else {
      ASSERT_EQ(adapter->alerts.size(), 1U);
      EXPECT_EQ(adapter->alerts[0].title, c.title);
      EXPECT_EQ(adapter->alerts[0].message, c.message);
    }
  }
}

TEST(ControllerDataTest, ActionsAndLoggedForm) {
  std::string token = make_token({{"action", "view"}, {"url", "http://s"}});
  EXPECT_EQ(Controller::get_action("dv:" + token), "view");
  // Text before "dv:" (here a path) is skipped when looking for the token.
  EXPECT_EQ(Controller::get_action("/x/dv:" + token), "view");
  // A token without an action claim gives no action, and an undecodable one gives none too.
  EXPECT_EQ(Controller::get_action("dv:" + make_token({{"url", "u"}})), std::nullopt);
  EXPECT_EQ(Controller::get_action("dv:not-a-token"), std::nullopt);
  auto logged = logged_data("dv:" + token);
  // logged_data drops the text after the last dot, which is the signature part of a token.
  EXPECT_EQ(logged, "dv:" + token.substr(0, token.rfind('.')));
  // Data that is not a "dv:" token is logged unchanged, even though it contains dots.
  EXPECT_EQ(logged_data("/tmp/a.b/x.zem"), "/tmp/a.b/x.zem");
}

// An adapter that hands the same request in again while the first one shows its alert.
class ReentrantAdapter : public test::FakeOSAdapter {
 public:
  using FakeOSAdapter::FakeOSAdapter;
  void alert(const std::string& title, const std::string& message) override {
    FakeOSAdapter::alert(title, message);
    // std::exchange empties `data` as it is handed in, so only the first alert makes a nested
    // request.
    if (ctl != nullptr && !data.empty()) {
      // Records whether the nested call returned a document.
      nested.push_back(ctl->register_and_handle(std::exchange(data, "")) != nullptr);
      // The count is taken inside the outer request, while that request is still marked as being
      // handled.
      nested_marked = ctl->data_beeing_handled.size();
    }
  }
  Controller* ctl = nullptr;
  std::string data;
  std::vector<bool> nested;
  std::size_t nested_marked = 0;
};

TEST(ControllerRequestTest, SameRequestIsNotHandledTwiceAtOnce) {
  test::TempDir dir;
  ReentrantAdapter adapter(dir.path());
  Controller ctl(adapter.documents_store_path(), adapter);
  adapter.ctl = &ctl;
  // Not a token: acquisition rejects it with an alert, inside which the same request arrives.
  adapter.data = "dv:broken";
  // "dv:broken" is not a token, so acquiring it fails with "Broken document metadata." and the
  // call returns null.
  EXPECT_EQ(ctl.register_and_handle("dv:broken"), nullptr);
  ASSERT_EQ(adapter.alerts.size(), 1U) << "the nested request is refused without a message";
  EXPECT_EQ(adapter.alerts[0].title, "Unexpected error");
  EXPECT_EQ(adapter.alerts[0].message, "Broken document metadata.");
  // The nested duplicate returned no document and showed no alert of its own.
  EXPECT_EQ(adapter.nested, std::vector<bool>{false});
  // Only the outer request was marked during the nested call, so the duplicate added no second
  // entry.
  EXPECT_EQ(adapter.nested_marked, 1U);
  // The mark is removed once the outer request ends.
  EXPECT_TRUE(ctl.data_beeing_handled.empty());
  // Once done, the same request is handled again.
  ctl.register_and_handle("dv:broken");
  // A second alert shows the same data was handled again instead of being refused.
  EXPECT_EQ(adapter.alerts.size(), 2U);
}

// --- Diagnostics ---------------------------------------------------------------------------

TEST_F(ControllerTest, RequestRecordCarriesNoCredentials) {
  test::LocalHttpServer server;
  server.set_reply(500, "text/plain", "");
  auto doc = make_doc(server.base_url(), false);
  doc->metadata["cookie"] = "__ac=secretcookie";
  // For form servers the check-in URL carries the CSRF token in its query as _authenticator, so
  // the record has to mask the URL as well as the headers.
  auto resp = ctl->get(doc->checkin_url(false),
                       {{"Authorization", *doc->auth()}, {"Cookie", "__ac=secretcookie"}});
  ASSERT_TRUE(resp.response);
  // The record is built from the failed 500 response; the assertions below check it keeps none of
  // the credentials sent or held.
  auto record = Controller::request_record(resp);
  std::string dumped = record.dump();
  EXPECT_EQ(record["method"], "GET");
  EXPECT_EQ(dumped.find(*doc->jwt()), std::string::npos);
  EXPECT_EQ(dumped.find("secretcookie"), std::string::npos);
  EXPECT_EQ(dumped.find("csrf-secret-value"), std::string::npos);
  EXPECT_FALSE(record["headers"].contains("Authorization"));

  // The stack flag is set, the fingerprint is passed through as an array, and the document's
  // metadata is placed under data.dovrin. editor-process is null when none is set, and extra
  // entries such as the request record are attached as given.
  auto extra = ctl->_log_extra(doc.get(), {"Controller#x"}, {{"request", record}});
  EXPECT_EQ(extra["stack"], true);
  EXPECT_EQ(extra["fingerprint"], json::array({"Controller#x"}));
  EXPECT_EQ(extra["data"]["dovrin"]["lock-token"], "opaquelocktoken:held");
  EXPECT_TRUE(extra["data"]["dovrin"]["editor-process"].is_null());
  EXPECT_EQ(extra["request"], record);
  // Called with only a data string and no document, data.dovrin holds a single entry.
  auto bare = ctl->_log_extra(std::string("dv:x"), {"f"});
  EXPECT_EQ(bare["data"]["dovrin"].size(), 1U);
}

}  // namespace
}  // namespace dovrin
