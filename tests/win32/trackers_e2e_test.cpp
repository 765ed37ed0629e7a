// How the Windows agent follows each kind of application, end to end under Wine: the resident
// agent opens a document from the development server in a stand-in application copied under the
// application's executable name, the stand-in saves (the upload reaches the server), and once it
// lets the document go (closes, quits, or crashes) the agent uploads the last state, unlocks and
// asks about the check-in. A tracker that says "closed" too early or never would show here as a
// lost save or a lock left on the server.
#include <cstdlib>
#include <functional>

#include "dovrin/win32/wide.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/win32/agent_fixture.hpp"
#include "tests/win32/automation_stand_in.hpp"

namespace dovrin {
namespace {

using namespace test_win32;  // NOLINT: the fixture's helpers

// An application in the test prefix: the stand-in copied as `executable` (relative to the
// stand-ins' folder), associated with `extension`, or chosen for it through the editor settings
// with `editor_key`.
struct Application {
  const char* name;
  const wchar_t* executable;
  const wchar_t* extension;
  const wchar_t* editor_key = nullptr;  // null: the association decides
  bool locks_file = false;              // holds the document with no sharing
};

// Test names and failure messages name the row.
void PrintTo(const Application& application, std::ostream* out) {
  *out << application.name;
}

class TrackersTest : public WindowsAgentTest {
 protected:
  // The Reader runs in protected mode (nothing in the prefix says otherwise) and lets the agent's
  // document store through its whitelist, as the agent's installer sets it up.
  static void SetUpTestSuite() {
    WindowsAgentTest::SetUpTestSuite();
    fs::path reader(stand_in(L"Acrobat Reader DC\\Reader\\AcroRd32.exe"));
    std::ofstream(reader.parent_path() / "ProtectedModeWhitelistConfig.txt", std::ios::binary)
        << "FILES_ALLOW_ANY=%APPDATA%\\Dovrin\\Documents\\*\r\n";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kReaderPolicy, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD on = 1;
    RegSetValueExW(key, L"bUseWhitelistConfigFile", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&on), sizeof on);
    RegCloseKey(key);
  }
  static void TearDownTestSuite() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kReaderPolicy);
    WindowsAgentTest::TearDownTestSuite();
  }
  static constexpr const wchar_t* kReaderPolicy =
      L"Software\\Policies\\Adobe\\Acrobat Reader\\DC\\FeatureLockDown";

  void TearDown() override {
    WindowsAgentTest::TearDown();
    RegDeleteTreeW(HKEY_CURRENT_USER, editors_key().c_str());
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SHARE", nullptr);
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SINGLE", nullptr);
  }

  static std::wstring editors_key() { return std::wstring(win32::kSettingsKey) + L"\\Editors"; }
  static std::wstring stand_in(const wchar_t* executable) {
    return host_path(dovrin::test::build_paths::stand_in_dir) + L"\\" + executable;
  }

  // Sets the prefix up for `application`; the agent started afterwards sees it. With
  // `lower_case`, the association names the program in other letters than its files have, as
  // installers and administrators often do; the process list names it as stored.
  void install(const Application& application, bool lower_case = false) {
    const std::wstring classes = L"Software\\Classes\\";
    const std::wstring program_id = std::wstring(L"DovrinTest") + application.extension;
    std::wstring program = stand_in(application.executable);
    if (lower_case) {
      CharLowerBuffW(program.data(), static_cast<DWORD>(program.size()));
    }
    set_machine_value(classes + application.extension, nullptr, program_id);
    set_machine_value(classes + program_id + L"\\shell\\open\\command", nullptr,
                      L"\"" + program + L"\" \"%1\"");
    if (application.editor_key != nullptr) {
      HKEY key = nullptr;
      std::wstring path = editors_key() + L"\\" + application.extension;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr),
                ERROR_SUCCESS);
      auto set = [&](const wchar_t* name, const std::wstring& value) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
      };
      set(L"Editor", application.editor_key);
      set(L"Executable", stand_in(application.executable));
      RegCloseKey(key);
    }
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SHARE", application.locks_file ? L"none" : nullptr);
  }

  std::string new_document_for(const std::string& id, const Application& application) {
    std::string extension = win32::narrow(application.extension);
    return server->create_document(id, id + extension, "Inhalt von " + id + "\r\n", "json");
  }

  // After the editor let go: the last state is uploaded, the lock released, and the check-in
  // question asked; answered with No, the copy goes.
  void expect_closed_cleanly(const std::string& id, const fs::path& copy,
                             const std::string& last_state) {
    HWND dialog = find_dialog(L"Checkin document", 60000);
    ASSERT_NE(dialog, nullptr) << ::testing::PrintToString(journal_of(id));
    EXPECT_EQ(server->content(id), last_state);
    EXPECT_TRUE(eventually([&] { return count_in_journal(id, "/unlock") == 1; }, 5000))
        << ::testing::PrintToString(journal_of(id));
    answer_checkin(dialog, L"", IDCANCEL);
    EXPECT_TRUE(eventually([&] { return !fs::exists(copy.parent_path()); })) << copy;
    EXPECT_EQ(count_in_journal(id, "/checkin"), 0);
  }
};

class EveryTrackerTest : public TrackersTest, public ::testing::WithParamInterface<Application> {};

// Open, save while open, save again and close: both saves reach the server, then the lock goes.
TEST_P(EveryTrackerTest, EditCycle) {
  const Application& application = GetParam();
  const std::string id = std::string("trk-") + application.name;
  ASSERT_NO_FATAL_FAILURE(install(application));
  new_document_for(id, application);
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U) << debug_log();
  fs::path copy = opened_by(editor);

  // The agent waits until the tracker has seen the document open before it goes on; a tracker
  // that reads it closed at once would end the editing here, with the lock.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_in_journal(id, "/unlock"), 0) << ::testing::PrintToString(journal_of(id));
  ASSERT_NO_FATAL_FAILURE(save(editor, "erste Fassung\r\n"));
  if (!application.locks_file) {
    // A file held with no sharing cannot be read until the application lets go.
    EXPECT_TRUE(eventually([&] { return server->content(id) == "erste Fassung\r\n"; }))
        << server->document(id).dump();
  }
  EXPECT_EQ(count_in_journal(id, "/unlock"), 0);

  ASSERT_NO_FATAL_FAILURE(save(editor, "letzte Fassung\r\n"));
  order(editor, L".quit-request", "");
  expect_closed_cleanly(id, copy, "letzte Fassung\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Applications, EveryTrackerTest,
    ::testing::Values(
        // Process id: the process that holds the document.
        Application{"publisher", L"MSPUB.EXE", L".pub"}, Application{"revu", L"Revu.exe", L".pdf"},
        Application{"nitro", L"NitroPDF.exe", L".pdf"},
        Application{"pdfxedit", L"PDFXEdit.exe", L".pdf"},
        Application{"reader", L"Acrobat Reader DC\\Reader\\AcroRd32.exe", L".pdf"},
        // Acrobat without the Pro product code: started through the association.
        Application{"acrobat", L"Acrobat.exe", L".pdf"},
        Application{"pid-setting", L"Revu.exe", L".dwf", L"PIDEditorProcess"},
        // The launcher's child.
        Application{"cadwork", L"ci_start.exe", L".3d"},
        // One document per process.
        Application{"paint", L"mspaint.exe", L".png"},
        Application{"single-setting", L"NOTEPAD.EXE", L".log", L"SingleDocumentEditorProcess"},
        // Owner files and lock files beside the document.
        Application{"word", L"WINWORD.EXE", L".docx"}, Application{"excel", L"EXCEL.EXE", L".xlsx"},
        Application{"powerpoint", L"POWERPNT.EXE", L".pptx"},
        Application{"visio", L"VISIO.EXE", L".vsdx"},
        Application{"mindmanager", L"MindManager.exe", L".mmap"},
        Application{"libreoffice", L"soffice.exe", L".odt"},
        // Registered in the Running Object Table: by setting, or by the legacy formats' own
        // choice of the table.
        Application{"word-rot", L"WINWORD.EXE", L".doc", L"WINWORD.EXE-ROT"},
        Application{"excel-rot", L"EXCEL.EXE", L".xls"},
        Application{"powerpoint-rot", L"POWERPNT.EXE", L".ppt"},
        Application{"visio-rot", L"VISIO.EXE", L".vsd"},
        Application{"project", L"WINPROJ.EXE", L".mpp"},
        // The file locked against everyone else.
        Application{"powerpoint-lf", L"POWERPNT.EXE", L".ppsx", L"POWERPNT.EXE-LF", true},
        Application{"locked-setting", L"Revu.exe", L".dat", L"LockedFileEditorProcess", true}),
    [](const auto& row) {
      std::string name = row.param.name;
      for (auto& c : name) {
        c = c == '-' ? '_' : c;
      }
      return name;
    });

// An application that crashed leaves its owner or lock file behind. The document must not count
// as open for ever: the last save is uploaded and the lock released.
TEST_F(TrackersTest, AnApplicationThatCrashedLeavesNoLock) {
  for (const Application& application : {Application{"word-crash", L"WINWORD.EXE", L".docx"},
                                         Application{"soffice-crash", L"soffice.exe", L".odt"}}) {
    SCOPED_TRACE(application.name);
    const std::string id = application.name;
    ASSERT_NO_FATAL_FAILURE(install(application));
    new_document_for(id, application);
    if (main_window() == nullptr) {
      ASSERT_NO_FATAL_FAILURE(start_resident());
    }
    for (DWORD old : editor_pids()) {
      fs::remove(control(old, L".opened"));
    }
    DWORD editor = open_in_editor(id);
    ASSERT_NE(editor, 0U) << debug_log();
    fs::path copy = opened_by(editor);
    // The save reaches the server once the agent follows the editor; only then does it crash.
    ASSERT_NO_FATAL_FAILURE(save(editor, "vor dem Absturz\r\n"));
    ASSERT_TRUE(eventually([&] { return server->content(id) == "vor dem Absturz\r\n"; }))
        << ::testing::PrintToString(journal_of(id));
    order(editor, L".crash", "");
    expect_closed_cleanly(id, copy, "vor dem Absturz\r\n");
  }
}

// A single-instance application: the program the agent starts hands the document to the instance
// that already runs and exits. The agent follows the running instance (named in other letters by
// the association than by the process list), and the document stays open until that instance
// lets it go (it keeps running afterwards).
TEST_F(TrackersTest, ADocumentHandedToTheRunningInstance) {
  for (const Application& application : {Application{"publisher-running", L"MSPUB.EXE", L".pub"},
                                         Application{"word-running", L"WINWORD.EXE", L".docx"}}) {
    SCOPED_TRACE(application.name);
    const std::string id = application.name;
    ASSERT_NO_FATAL_FAILURE(install(application, true));
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SINGLE", L"1");
    new_document_for(id, application);

    // The instance that runs already, on a document of the user's own.
    fs::path own = write_file(std::string("eigenes-") + application.name + "." +
                                  win32::narrow(application.extension).substr(1),
                              "eigenes\r\n");
    std::wstring command =
        L"\"" + stand_in(application.executable) + L"\" \"" + own.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    CloseHandle(info.hThread);
    started.push_back(info.hProcess);
    DWORD running = info.dwProcessId;
    ASSERT_TRUE(eventually([&] { return fs::exists(control(running, L".opened")); }));

    if (main_window() == nullptr) {
      ASSERT_NO_FATAL_FAILURE(start_resident());
    }
    EXPECT_EQ(later_start(data_string(id)), 0);
    // The running instance reports the agent's copy (in the agent's store) as its newest document.
    ASSERT_TRUE(eventually(
        [&] {
          return read_all(control(running, L".opened")).find("\\Documents\\") != std::string::npos;
        },
        30000));
    fs::path copy = opened_by(running);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(count_in_journal(id, "/unlock"), 0) << ::testing::PrintToString(journal_of(id));

    ASSERT_NO_FATAL_FAILURE(save(running, "im laufenden Programm\r\n"));
    fs::remove(control(running, L".closed"));
    order(running, L".close-document", "");
    ASSERT_TRUE(eventually([&] { return fs::exists(control(running, L".closed")); }));
    expect_closed_cleanly(id, copy, "im laufenden Programm\r\n");
    order(running, L".quit-request", "");
    EXPECT_EQ(exit_code(info.hProcess), 0);
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SINGLE", nullptr);
  }
}

// An application driven through its automation object, and the Acrobat product code that
// chooses it (null: none needed).
struct AutomationApplication {
  Application application;
  const wchar_t* progid;
  const wchar_t* acrobat_product_code = nullptr;
};

void PrintTo(const AutomationApplication& row, std::ostream* out) {
  *out << row.application.name;
}

class AutomationTrackerTest : public TrackersTest,
                              public ::testing::WithParamInterface<AutomationApplication> {
 protected:
  static constexpr const wchar_t* kAcrobatInstaller =
      L"Software\\Adobe\\Adobe Acrobat\\DC\\Installer";
  void TearDown() override {
    TrackersTest::TearDown();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Adobe\\Adobe Acrobat");
  }
};

// The agent starts no process: the application's object opens the document, and the document
// stays open while the application has it. Saves reach the server meanwhile; once the
// application lets the document go, the last state is uploaded and the lock released.
TEST_P(AutomationTrackerTest, EditCycle) {
  const Application& application = GetParam().application;
  const std::wstring progid = GetParam().progid;
  if (GetParam().acrobat_product_code != nullptr) {
    set_machine_value(kAcrobatInstaller, L"ProductCode", GetParam().acrobat_product_code);
  }
  const fs::path automation = sandbox() / "automation";
  fs::create_directories(automation);
  ASSERT_TRUE(register_automation_stand_in(
      host_path(dovrin::test::build_paths::automation_stand_in), automation.wstring()));
  auto control = [&](const wchar_t* what) { return automation / (progid + what); };
  auto automation_order = [&](const wchar_t* what, const std::string& content) {
    fs::path aside = control(what);
    aside += L".part";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
    fs::rename(aside, control(what));
  };
  // The application the agent's request started is asked to quit at the end.
  struct Quit {
    std::function<void()> run;
    ~Quit() { run(); }
  } quit{[&] {
    DWORD pid = 0;
    if (!(std::istringstream(read_all(control(L".pid"))) >> pid)) {
      return;
    }
    if (HANDLE running = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      automation_order(L".quit-request", "");
      if (WaitForSingleObject(running, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(running, 1);
        WaitForSingleObject(running, 5000);
      }
      CloseHandle(running);
    }
  }};
  auto save = [&](const std::string& content) {
    fs::remove(control(L".written"));
    automation_order(L".write", content);
    ASSERT_TRUE(eventually([&] { return fs::exists(control(L".written")); }));
  };

  const std::string id = application.name;
  ASSERT_NO_FATAL_FAILURE(install(application));
  new_document_for(id, application);
  ASSERT_NO_FATAL_FAILURE(start_resident());
  EXPECT_EQ(later_start(data_string(id)), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(control(L".opened")); }, 30000)) << debug_log();
  fs::path copy(widen(read_all(control(L".opened"))));
  EXPECT_EQ(copy.extension(), application.extension);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_in_journal(id, "/unlock"), 0) << ::testing::PrintToString(journal_of(id));
  ASSERT_NO_FATAL_FAILURE(save("erste Fassung\r\n"));
  EXPECT_TRUE(eventually([&] { return server->content(id) == "erste Fassung\r\n"; }, 30000))
      << server->document(id).dump();
  EXPECT_EQ(count_in_journal(id, "/unlock"), 0);

  ASSERT_NO_FATAL_FAILURE(save("letzte Fassung\r\n"));
  automation_order(L".close-document", "");
  expect_closed_cleanly(id, copy, "letzte Fassung\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Applications, AutomationTrackerTest,
    ::testing::Values(AutomationApplication{{"photoshop", L"Photoshop.exe", L".psd"},
                                            L"Photoshop.Application"},
                      AutomationApplication{{"acrobat-pro", L"Acrobat.exe", L".pdf"},
                                            L"AcroExch.AVDoc",
                                            L"{AC76BA86-1033-FFFF-7760-BC15014EA700}"}),
    [](const auto& row) {
      std::string name = row.param.application.name;
      for (auto& c : name) {
        c = c == '-' ? '_' : c;
      }
      return name;
    });

}  // namespace
}  // namespace dovrin
