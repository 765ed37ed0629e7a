// The macOS trackers against the simulated macOS. Times are virtual: the World's clock advances
// only when a tracker sleeps.
#include "dovrin/darwin/editors.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "dovrin/working_copy.hpp"
#include "tests/darwin/world.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::darwin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::AppProfile;
using testing::World;

// Tests that change a profile or the clock per case build a local World over the same sandbox
// directory; the fixture's world_ serves the tests that need only one.
class DarwinEditors : public ::testing::Test {
 protected:
  // A working copy in the sandbox (created as a real file).
  fs::path document(const std::string& name) {
    // Working copies go into a Documents folder and hold some text, so they exist as real
    // non-empty files.
    auto path = dir_.path() / "Documents" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "content";
    return path;
  }

  // EXPECT rather than ASSERT records a failure for an unknown key and still returns the null
  // pointer to the caller.
  std::unique_ptr<EditorProcess> tracker(const std::string& key, const AppProfile& app, const fs::path& doc) {
    auto made = make_editor_process(key, world_.system(), {app.bundle_id, app.bundle_path, doc});
    EXPECT_TRUE(made) << key;
    return made;
  }

  // The installed profile is returned so the caller can pass its bundle identifier and path to a
  // tracker.
  AppProfile install(AppProfile profile) {
    world_.install(profile);
    return profile;
  }

  test::TempDir dir_;
  World world_{dir_.path()};
};

TEST_F(DarwinEditors, TableHoldsExactlyTheKnownKeys) {
  std::set<std::string> keys;
  // Every entry in the table must build a tracker even from empty parameters.
  for (const auto& entry : editors()) {
    keys.emplace(entry.key);
    EXPECT_TRUE(make_editor_process(entry.key, world_.system(), {})) << entry.key;
  }
  EXPECT_EQ(keys, (std::set<std::string>{
                      "com.apple.Preview", "com.apple.TextEdit", "com.apple.iWork.Pages",
                      "com.apple.iWork.Keynote", "com.apple.iWork.Numbers", "com.microsoft.Excel",
                      "com.microsoft.Excel-SB", "com.microsoft.Powerpoint", "com.microsoft.Powerpoint-SB",
                      "com.microsoft.Word", "com.microsoft.Word-SB", "com.adobe.Acrobat.Pro", "com.adobe.Reader",
                      "org.openoffice.script", "org.libreoffice.script", "PIDEditorProcess"}));
  // Equal sizes of the set and the table mean no key appears twice.
  EXPECT_EQ(editors().size(), keys.size());
  // Keys compare exactly.
  EXPECT_FALSE(make_editor_process("com.microsoft.word", world_.system(), {}));
}

// ---- Process id ----

TEST_F(DarwinEditors, PidLaunch) {
  struct Case {
    const char* name;
    std::function<void(AppProfile&)> setup;
    LaunchResult expected;
    double max_elapsed;
  };
  // max_elapsed bounds the virtual seconds a launch may use; 0 means the launch never slept.
  const Case cases[] = {
      {"ok at once", [](AppProfile&) {}, LaunchResult::ok(), 0},
      {"refused by the workspace", [](AppProfile& p) { p.refuses_open = true; }, LaunchResult::error(), 0},
      {"never holds the file", [](AppProfile& p) { p.holds_files = false; }, LaunchResult::error("document_open_timeout"),
       14},
      // The process starts only after 3 s: it is looked up on every poll.
      {"cold start", [](AppProfile& p) { p.spawn_delay = 3; }, LaunchResult::ok(), 3},
      // The running list lags (the main run loop is blocked by the launch): the kernel's list
      // of processes in the bundle finds it.
      {"running list lags", [](AppProfile& p) { p.launch_delay = 60; }, LaunchResult::ok(), 0},
  };
  // Each case gets a fresh World, so a changed profile and an advanced clock do not carry over;
  // document() rewrites the same file each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(dir_.path());
    auto app = testing::libreoffice_profile();
    c.setup(app);
    world.install(app);
    auto doc = document("Report.odt");
    PIDEditorProcess tracker(world.system(), {app.bundle_id, app.bundle_path, doc});
    EXPECT_EQ(tracker.launch(), c.expected);
    EXPECT_LE(world.elapsed(), c.max_elapsed);
    // After the launch the tracker reports the document open exactly when the launch succeeded.
    EXPECT_EQ(tracker.is_open(), c.expected.is_ok());
    if (c.expected.is_ok()) {
      EXPECT_EQ(tracker.pid(), world.pid_of(app.bundle_id));
      EXPECT_TRUE(tracker.is_alive());
    }
  }
}

TEST_F(DarwinEditors, PidTracksTheDocumentUntilClosedOrQuit) {
  auto app = install(testing::libreoffice_profile());
  auto doc = document("Report.odt");
  auto other = document("Other.odt");
  auto reader = tracker("org.libreoffice.script", app, doc);
  auto second = tracker("org.libreoffice.script", app, other);
  ASSERT_EQ(reader->launch(), LaunchResult::ok());
  ASSERT_EQ(second->launch(), LaunchResult::ok());
  // The close is scheduled at virtual second 1 and the sleep moves the clock past it; only the
  // first tracker's file is closed, so the second, tracking another file in the same application,
  // stays open.
  world_.close_document_at(1, doc);
  world_.sleep(std::chrono::seconds(2));
  EXPECT_FALSE(reader->is_open());
  EXPECT_TRUE(second->is_open());
  // Quitting the application ends the second tracker as well, both as open document and as live
  // process.
  world_.quit_at(1, app.bundle_id);
  world_.sleep(std::chrono::seconds(2));
  EXPECT_FALSE(second->is_open());
  EXPECT_FALSE(second->is_alive());
}

TEST_F(DarwinEditors, PidOfAnotherApplicationDoesNotCount) {
  auto app = install(testing::libreoffice_profile());
  auto other = install(testing::reader_profile());
  auto doc = document("Report.odt");
  auto libreoffice = tracker("org.libreoffice.script", app, doc);
  ASSERT_EQ(libreoffice->launch(), LaunchResult::ok());
  auto pid = libreoffice->pid();
  world_.quit_at(1, app.bundle_id);
  world_.sleep(std::chrono::seconds(2));
  // The pid goes to another application, which happens to read the same file.
  ASSERT_EQ(world_.start(other.bundle_id), pid);
  world_.hold_file(*pid, doc);
  EXPECT_FALSE(libreoffice->is_open());
  EXPECT_FALSE(libreoffice->is_alive());
}

TEST_F(DarwinEditors, DecomposedPathsMatch) {
  // The kernel reports the decomposed form; the working copy's name is composed, or the other
  // way round.
  for (auto form : {NameForm::NFC, NameForm::NFD}) {
    World world(dir_.path());
    auto app = testing::libreoffice_profile();
    app.reports_nfd = true;
    world.install(app);
    // The name carries non-ASCII letters and is written in each normalization form while the
    // kernel reports the decomposed one, so the tracker must compare names across forms.
    auto doc = document(normalize_name("Pr\xc3\xbc" "fbericht \xc3\x84nderung.odt", form));
    PIDEditorProcess tracker(world.system(), {app.bundle_id, app.bundle_path, doc});
    EXPECT_EQ(tracker.launch(), LaunchResult::ok());
    EXPECT_TRUE(tracker.is_open());
  }
}

// ---- Owner files ----

TEST_F(DarwinEditors, OwnerFileNames) {
  // The names show the rule for the first key: the stem Report (6 letters) stays whole, Minutes
  // (7) loses its first letter, Protocol (8) and Agreement (9) lose two; the other keys keep
  // Budget and Protocol whole.
  const struct {
    const char* key;
    const char* document;
    const char* owner_file;
  } cases[] = {
      {"com.microsoft.Word", "Report.docx", "~$Report.docx"},
      {"com.microsoft.Word", "Minutes.docx", "~$inutes.docx"},
      {"com.microsoft.Word", "Protocol.docx", "~$otocol.docx"},
      {"com.microsoft.Word", "Agreement", "~$reement"},
      {"com.microsoft.Excel", "Budget.xlsx", "~$Budget.xlsx"},
      {"com.microsoft.Powerpoint", "Protocol.pptx", "~$Protocol.pptx"},
  };
  auto app = install(testing::word_profile());
  for (const auto& c : cases) {
    // These documents lie directly in the sandbox, so the owner file is expected beside them
    // there.
    auto doc = dir_.path() / c.document;
    OwnerFileEditorProcess* owner = nullptr;
    auto made = make_editor_process(c.key, world_.system(), {app.bundle_id, app.bundle_path, doc});
    // dynamic_cast yields null when the key builds another kind of tracker, and the ASSERT then
    // stops the test.
    owner = dynamic_cast<OwnerFileEditorProcess*>(made.get());
    ASSERT_TRUE(owner) << c.key;
    EXPECT_EQ(owner->owner_file_name(), dir_.path() / c.owner_file) << c.document;
  }
}

// With the stated schedule the pauses are 0.5, 0.75, 1.125 and so on up to about 8.54 s, eight
// growing pauses summing to about 24.63 s; three more at the 10 s cap give 54.63, and eleven
// capped pauses give 134.63.
TEST_F(DarwinEditors, OwnerFileLaunchPollsOnTheSchedule) {
  // The application runs but never writes the owner file: every poll is spent; pauses grow by
  // 1.5 from 0.5 s and stop at 10 s.
  const struct {
    const char* key;
    AppProfile app;
    double total;
  } cases[] = {
      {"com.microsoft.Word", testing::word_profile(), 54.63},
      {"com.microsoft.Powerpoint", testing::powerpoint_profile(), 54.63},
      {"com.microsoft.Excel", testing::excel_profile(), 134.63},
  };
  for (const auto& c : cases) {
    World world(dir_.path());
    auto app = c.app;
    // With OwnerFileRule::None the running application never writes an owner file, so every poll
    // is spent.
    app.owner_file = testing::OwnerFileRule::None;
    world.install(app);
    auto made = make_editor_process(c.key, world.system(), {app.bundle_id, app.bundle_path, document("Budget.doc")});
    EXPECT_EQ(made->launch(), LaunchResult::error("document_open_timeout")) << c.key;
    EXPECT_NEAR(world.elapsed(), c.total, 0.01) << c.key;
  }
}

TEST_F(DarwinEditors, OwnerFileLaunch) {
  auto doc = document("Protocol.docx");
  const struct {
    const char* name;
    std::function<void(World&, const AppProfile&)> setup;
    LaunchResult expected;
  } cases[] = {
      {"ok", [](World&, const AppProfile&) {}, LaunchResult::ok()},
      {"refused", [](World& w, const AppProfile& a) { w.profile(a.bundle_id).refuses_open = true; },
       LaunchResult::error()},
      // Seen, then gone before the document was open.
      {"process lost",
       [](World& w, const AppProfile& a) {
         // The document takes 30 virtual seconds to open, but the process crashes at second 2, so
         // the launch loses the process it had seen.
         w.profile(a.bundle_id).open_delay = 30;
         w.crash_at(2, a.bundle_id);
       },
       LaunchResult::error()},
      // The owner file is there before the process shows in the running list.
      {"owner file first",
       [doc](World& w, const AppProfile& a) {
         // The process shows up only at second 4 while the owner file is written by hand at second
         // 1, so the file is there first and the launch still succeeds.
         w.profile(a.bundle_id).spawn_delay = 4;
         w.profile(a.bundle_id).owner_file = testing::OwnerFileRule::None;
         w.at(1, [doc] { std::ofstream(doc.parent_path() / "~$otocol.docx") << "x"; });
       },
       LaunchResult::ok()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(dir_.path());
    auto app = testing::word_profile();
    world.install(app);
    c.setup(world, app);
    auto word = make_editor_process("com.microsoft.Word", world.system(), {app.bundle_id, app.bundle_path, doc});
    EXPECT_EQ(word->launch(), c.expected);
    // The owner file left by a case is removed so the next case, which uses the same document,
    // starts without one.
    fs::remove(dir_.path() / "Documents" / "~$otocol.docx");
  }
}

TEST_F(DarwinEditors, OwnerFileOpenNeedsTheProcess) {
  auto app = install(testing::word_profile());
  auto doc = document("Minutes.docx");
  auto owner_file = doc.parent_path() / "~$inutes.docx";
  auto word = tracker("com.microsoft.Word", app, doc);
  ASSERT_EQ(word->launch(), LaunchResult::ok());
  EXPECT_TRUE(fs::exists(owner_file));
  EXPECT_TRUE(word->is_open());

  // Word crashes: its owner file stays, and alone it no longer keeps the document open.
  world_.crash_at(1, app.bundle_id);
  world_.sleep(std::chrono::seconds(2));
  EXPECT_TRUE(fs::exists(owner_file));
  // The owner file still exists after the crash, so the tracker's answer depends on the process
  // being gone as well.
  EXPECT_FALSE(word->is_open());

  // The next launch removes the stale file first (no Word runs) and then sees Word's new one.
  world_.profile(app.bundle_id).owner_file = testing::OwnerFileRule::None;
  auto again = tracker("com.microsoft.Word", app, doc);
  EXPECT_EQ(again->launch(), LaunchResult::error("document_open_timeout"));
  EXPECT_FALSE(fs::exists(owner_file));
}

TEST_F(DarwinEditors, OwnerFileOfARunningWordStays) {
  auto app = install(testing::word_profile());
  auto doc = document("Minutes.docx");
  // The application runs and its owner file already exists before any tracker is made.
  world_.start(app.bundle_id);
  world_.leave_owner_file(app.bundle_id, doc);
  auto word = tracker("com.microsoft.Word", app, doc);
  // It may be Word's own: it counts at once.
  EXPECT_EQ(word->launch(), LaunchResult::ok());
  // No virtual time passed, so the launch accepted the existing owner file without polling.
  EXPECT_EQ(world_.elapsed(), 0);
  // Removing the owner file by hand ends the editing though Word runs.
  fs::remove(doc.parent_path() / "~$inutes.docx");
  EXPECT_FALSE(word->is_open());
}

// ---- Scripting ----

TEST_F(DarwinEditors, ScriptingLaunch) {
  struct Case {
    const char* name;
    const char* key;
    AppProfile app;
    std::function<void(AppProfile&)> setup;
    LaunchResult expected;
    const char* failing_operation = nullptr;  // fails with `failure` on every call
    int failure = 0;
  };
  const Case cases[] = {
      {"Preview", "com.apple.Preview", testing::preview_profile(), [](AppProfile&) {}, LaunchResult::ok()},
      {"TextEdit refuses", "com.apple.TextEdit", testing::textedit_profile(),
       [](AppProfile& p) { p.refuses_open = true; }, LaunchResult::error()},
      {"Pages", "com.apple.iWork.Pages", testing::pages_profile(), [](AppProfile&) {}, LaunchResult::ok()},
      {"not scriptable", "com.apple.Preview", testing::preview_profile(),
       [](AppProfile& p) { p.scriptable = false; }, LaunchResult::error("missing_editor")},
      {"Acrobat", "com.adobe.Acrobat.Pro", testing::acrobat_profile(), [](AppProfile&) {}, LaunchResult::ok()},
      // Acrobat lists no document with the file's path.
      {"Acrobat without the document", "com.adobe.Acrobat.Pro", testing::acrobat_profile(),
       [](AppProfile& p) { p.refuses_open = true; }, LaunchResult::error()},
      {"Word", "com.microsoft.Word-SB", testing::word_profile(), [](AppProfile&) {}, LaunchResult::ok()},
      {"Word refuses", "com.microsoft.Word-SB", testing::word_profile(),
       [](AppProfile& p) { p.refuses_open = true; }, LaunchResult::error()},
      {"Excel", "com.microsoft.Excel-SB", testing::excel_profile(), [](AppProfile&) {}, LaunchResult::ok()},
      // PowerPoint 14 names presentations by HFS path, later versions by POSIX path.
      {"PowerPoint 14", "com.microsoft.Powerpoint-SB", testing::powerpoint_profile("14.7.7"), [](AppProfile&) {},
       LaunchResult::ok()},
      {"PowerPoint 16", "com.microsoft.Powerpoint-SB", testing::powerpoint_profile("16.80"), [](AppProfile&) {},
       LaunchResult::ok()},
      // A scripting failure during the open is a failed launch, not an exception.
      {"Word not allowed", "com.microsoft.Word-SB", testing::word_profile(), [](AppProfile&) {},
       LaunchResult::error(), "*", kScriptNotAllowed},
      // Once the document is open, a failed activation does not fail the launch.
      {"Preview cannot activate", "com.apple.Preview", testing::preview_profile(), [](AppProfile&) {},
       LaunchResult::ok(), "activate", kScriptTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(dir_.path());
    auto app = c.app;
    c.setup(app);
    world.install(app);
    // The injected failure is set before the launch, so it also hits the scripting calls the
    // launch itself makes.
    if (c.failing_operation) world.fail(app.bundle_id, c.failing_operation, c.failure);
    // A non-ASCII character in the document name makes each scripting tracker match the name in
    // full.
    auto doc = document("Jahresbericht \xc3\xa4.doc");
    auto made = make_editor_process(c.key, world.system(), {app.bundle_id, app.bundle_path, doc});
    EXPECT_EQ(made->launch(), c.expected);
    EXPECT_EQ(made->is_open(), c.expected.is_ok());
    if (!c.expected.is_ok()) continue;
    if (!c.failing_operation) {
      // With no injected failure, a successful launch activates the application exactly once, as
      // recorded by the World.
      EXPECT_EQ(world.activations(), std::vector<std::string>{app.bundle_id});
    }
    // Closing the document window ends the editing while the application runs on.
    world.close_document_at(1, doc);
    world.sleep(std::chrono::seconds(2));
    // Closing only the document window ends the editing, while the application itself stays alive.
    EXPECT_FALSE(made->is_open());
    EXPECT_TRUE(made->is_alive());
  }
}

TEST_F(DarwinEditors, PowerPointNameFormFollowsTheVersion) {
  // A PowerPoint 14 that reports POSIX names is not found: the version decides the form.
  auto app = testing::powerpoint_profile("14.7.7");
  // The profile reports POSIX names and never lists the document, so the check is on the name the
  // tracker builds, which follows the version and not what the application reports.
  app.full_name = testing::FullNameForm::Posix;
  app.open_delay = 1000;  // never lists it by the expected name either way
  install(app);
  auto made = tracker("com.microsoft.Powerpoint-SB", app, document("Slides.ppt"));
  auto* office = dynamic_cast<OfficeEditorProcess*>(made.get());
  ASSERT_TRUE(office);
  EXPECT_EQ(office->version(), "14");
  EXPECT_EQ(office->doc_name(), world_.hfs_path(dir_.path() / "Documents" / "Slides.ppt"));
  // rfind with position 0 is a starts-with test: the HFS form begins with the volume name and a
  // colon.
  EXPECT_EQ(office->doc_name().rfind("Macintosh HD:", 0), 0u);
}

TEST_F(DarwinEditors, OfficeOpenPollsTenTimesOnTheVirtualClock) {
  auto app = testing::word_profile();
  // The document is never listed, so the launch spends all its polls and fails with the plain
  // error.
  app.open_delay = 1000;  // Word never lists the document
  install(app);
  auto word = tracker("com.microsoft.Word-SB", app, document("Report.doc"));
  EXPECT_EQ(word->launch(), LaunchResult::error());
  EXPECT_NEAR(world_.elapsed(), 37.44, 0.01);
}

TEST_F(DarwinEditors, DuplicateExcelWorkbookIsRefusedBeforeOpening) {
  auto app = install(testing::excel_profile());
  // A workbook with the same file name but in another folder is already open in the application.
  auto open_elsewhere = dir_.path() / "Elsewhere" / "Budget.xlsx";
  fs::create_directories(open_elsewhere.parent_path());
  std::ofstream(open_elsewhere) << "x";
  world_.open_now(app.bundle_id, open_elsewhere);
  // Both keys must refuse the same way, with a custom error whose title and message are shown to
  // the user.
  for (const char* key : {"com.microsoft.Excel", "com.microsoft.Excel-SB"}) {
    auto excel = tracker(key, app, document("Budget.xlsx"));
    auto result = excel->launch();
    EXPECT_EQ(result.details, "custom_error") << key;
    EXPECT_EQ(result.data["title"], "Editing canceled");
    EXPECT_EQ(result.data["message"],
              "You already have opened a workbook with the name \"Budget.xlsx\". Excel does not support opening "
              "multiple workbooks with the same name. Close the workbook and try again.");
  }
  // The refusal comes before any open request reaches the World.
  EXPECT_TRUE(world_.open_requests().empty());
}

TEST_F(DarwinEditors, ScriptingFailuresWhileOpen) {
  // What a failing question means: the application is busy (open) or the document is gone.
  const struct {
    const char* name;
    int code;
    bool crash;  // the application's process is gone as well
    bool open;
  } cases[] = {
      {"time-out", kScriptTimedOut, false, true},
      {"not allowed", kScriptNotAllowed, false, true},
      {"no such object", kScriptNoSuchObject, false, false},
      {"not running, process still there", kScriptNotRunning, false, true},
      {"not running, process gone", kScriptNotRunning, true, false},
  };
  for (const char* key : {"com.apple.Preview", "com.microsoft.Word-SB"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + c.name);
      World world(dir_.path());
      auto app = std::string(key) == "com.apple.Preview" ? testing::preview_profile() : testing::word_profile();
      // The application holds no files, so pid and file checks cannot tell and only scripting
      // answers decide.
      app.holds_files = false;  // only scripting can tell
      world.install(app);
      auto made = make_editor_process(key, world.system(), {app.bundle_id, app.bundle_path, document("Notes.doc")});
      ASSERT_EQ(made->launch(), LaunchResult::ok());
      // Every later "get" fails with the case's code: time-out and not allowed still count as
      // open, no such object counts as closed, and not running counts as open only while the
      // process remains.
      world.fail(app.bundle_id, "get", c.code);
      if (c.crash) {
        // For the crash case the is_running call fails too and the process goes at second 0; the
        // one-second sleep lets that scheduled crash happen.
        world.fail(app.bundle_id, "is_running", c.code);
        world.crash_at(0, app.bundle_id);
        world.sleep(std::chrono::seconds(1));
      }
      EXPECT_EQ(made->is_open(), c.open);
    }
  }
}

// ---- Selection ----

TEST_F(DarwinEditors, ExtensionComesFromTheFileName) {
  // Only the file name's last dot counts and its case is kept; a name without a dot has no
  // extension.
  EXPECT_EQ(extension_of("/Users/anna.meier/README"), "");
  EXPECT_EQ(extension_of("/Users/anna.meier/Budget.2024.xlsx"), ".xlsx");
  EXPECT_EQ(extension_of("/Users/anna/Report.DOCX"), ".DOCX");
}

TEST_F(DarwinEditors, SelectEditor) {
  auto excel = install(testing::excel_profile());
  auto word = install(testing::word_profile());
  auto powerpoint = install(testing::powerpoint_profile());
  // This tool is the default for .txt but has no tracker, so it must yield unsupported_editor
  // carrying its name.
  auto tool = testing::libreoffice_profile();
  tool.bundle_id = "com.example.Tool";
  tool.bundle_path = "/Applications/Tool.app";
  tool.name = "Tool";
  install(tool);
  // This install is a plain executable rather than an application bundle, at the path the .odt
  // setting names.
  auto plain = testing::libreoffice_profile();
  plain.bundle_path = "/usr/local/bin/soffice";
  plain.is_bundle = false;
  install(plain);
  world_.set_default_application(".xls", excel.bundle_id);
  world_.set_default_application(".xlsx", excel.bundle_id);
  world_.set_default_application(".ppt", powerpoint.bundle_id);
  world_.set_default_application(".docx", word.bundle_id);
  world_.set_default_application(".txt", tool.bundle_id);

  // Settings pick a tracker per extension ahead of the default application; the .docx entry lacks
  // an Executable and is ignored, so .docx falls back to its default.
  const json settings = {
      {".doc", {{"Editor", "com.microsoft.Word-SB"}, {"Executable", "/Applications/Microsoft Word.app"}}},
      {".docx", {{"Editor", "PIDEditorProcess"}}},  // no Executable: ignored
      {".odt", {{"Editor", "PIDEditorProcess"}, {"Executable", "/usr/local/bin/soffice"}}},
  };
  const struct {
    const char* document;
    const char* key;  // empty: an error
    LaunchResult error;
  } cases[] = {
      {"/Users/anna/Budget.xls", "com.microsoft.Excel-SB", {}},
      {"/Users/anna/Budget.xlsx", "com.microsoft.Excel", {}},
      {"/Users/anna/Slides.ppt", "com.microsoft.Powerpoint-SB", {}},
      {"/Users/anna/Letter.doc", "com.microsoft.Word-SB", {}},
      {"/Users/anna/Letter.docx", "com.microsoft.Word", {}},
      {"/Users/anna.docx/README", "", LaunchResult::error("missing_editor")},
      {"/Users/anna/Notes.odt", "", LaunchResult::error("missing_editor")},
      {"/Users/anna/Notes.txt", "", LaunchResult::error("unsupported_editor", {{"editor_name", "Tool"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto chosen = select_editor(world_.system(), c.document, settings);
    // An empty key marks a case that must fail with the listed error and build no tracker.
    if (*c.key) {
      EXPECT_EQ(chosen.key, c.key);
      ASSERT_TRUE(chosen.process);
      // The chosen tracker keeps the document path exactly as it was given.
      EXPECT_EQ(chosen.process->filename(), fs::path(c.document));
    } else {
      EXPECT_FALSE(chosen.process);
      EXPECT_EQ(chosen.error, c.error);
    }
  }
}

// ---- The World's scripting objects, as mail uses them ----

TEST_F(DarwinEditors, WorldKeepsMadeScriptingObjects) {
  world_.install(testing::mail_profile());
  auto mail = world_.application("/System/Applications/Mail.app");
  ASSERT_TRUE(mail);
  // Objects made through the application are kept by the World, and what is added to a collection
  // can be read back with added().
  auto message = mail->make("outgoing message", {{"subject", "Budget"}, {"visible", true}});
  message->add("attachments", mail->make("attachment", {{"fileName", "/tmp/Budget.xlsx"}}));
  mail->add("outgoing messages", message);
  auto sent = world_.added("com.apple.mail", "outgoing messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->get("subject"), "Budget");
  ASSERT_EQ(sent[0]->added("attachments").size(), 1u);
  EXPECT_EQ(sent[0]->added("attachments")[0]->properties()["fileName"], "/tmp/Budget.xlsx");
  // The trailing 1 limits the failure to the next make call: the first throws ScriptError, the
  // second succeeds.
  world_.fail("com.apple.mail", "make", kScriptNotAllowed, 1);
  EXPECT_THROW(mail->make("outgoing message", json::object()), ScriptError);
  EXPECT_NO_THROW(mail->make("outgoing message", json::object()));
}

}  // namespace
}  // namespace dovrin::darwin
