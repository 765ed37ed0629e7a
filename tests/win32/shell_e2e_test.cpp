// The Windows agent end to end under Wine against the development server (started on the host by
// ctest): the resident agent is started, later starts hand it requests, a stand-in editor
// registered for .txt (NOTEPAD.EXE) edits the document, and the test drives the check-in dialog
// and the main window with window messages, as the shell and a person would.
#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/win32/app_data.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/devserver_client.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr UINT kNotifyCallback = WM_APP + 1;
constexpr WORD kBalloonUserClick = WM_USER + 5;
constexpr WORD kCommandAbout = 1023;
constexpr WORD kCommandQuit = 1024;
constexpr int kCommentEdit = 1000;

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A path of the build machine as Wine sees it: drive Z: is the host's root.
std::wstring host_path(const std::string& path) {
  std::wstring out = widen(path);
  if (out.starts_with(L"/")) {
    out = L"Z:" + out;
  }
  for (auto& c : out) {
    c = c == L'/' ? L'\\' : c;
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using test::eventually;

// Sets a text value below HKEY_LOCAL_MACHINE (`name` null: the key's default value).
void set_machine_value(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS)
      << "HKLM\\" << std::string(key.begin(), key.end());
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

// Associations of the test prefix. Under Wine only machine-wide class registrations are seen by
// the association queries, so they go under HKLM: .txt opens in the stand-in editor, and http and
// https addresses go to the recorder instead of the host's browser.
void register_stand_ins() {
  const std::wstring classes = L"Software\\Classes\\";
  const std::wstring notepad = host_path(DOVRIN_STAND_IN_NOTEPAD);
  set_machine_value(classes + L".txt", nullptr, L"DovrinTest.txtfile");
  set_machine_value(classes + L"DovrinTest.txtfile\\shell\\open\\command", nullptr,
                    L"\"" + notepad + L"\" \"%1\"");
  const std::wstring recorder = host_path(DOVRIN_URL_RECORDER);
  for (const wchar_t* scheme : {L"http", L"https"}) {
    set_machine_value(classes + scheme, nullptr, L"URL:" + std::wstring(scheme));
    set_machine_value(classes + scheme, L"URL Protocol", L"");
    // Wine's own registration opens addresses through DDE as well; only the command may run.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + scheme + L"\\shell\\open\\ddeexec").c_str());
    set_machine_value(classes + scheme + L"\\shell\\open\\command", nullptr,
                      L"\"" + recorder + L"\" \"%1\"");
  }
}

class WindowsShellTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    std::string port = read_all(fs::path(host_path(DOVRIN_DEVSERVER_PORT_FILE)));
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) {
      port.pop_back();
    }
    ASSERT_FALSE(port.empty()) << "the development server fixture did not run";
    server = new test::DevServerClient("http://127.0.0.1:" + port);  // NOLINT: shared
    register_stand_ins();
  }
  static void TearDownTestSuite() {
    delete server;  // NOLINT
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(FindWindowW(L"Dovrin", L"Dovrin"), nullptr) << "an agent of another test still runs";
    server->control("POST", "reset");
    auto roaming = win32::known_folder(win32::kRoamingAppDataId);
    ASSERT_TRUE(roaming);
    data_dir = *roaming / L"Dovrin";
    std::error_code ec;
    fs::remove_all(data_dir, ec);
    ASSERT_FALSE(fs::exists(data_dir)) << ec.message();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, win32::kSettingsKey, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"DebugLog", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"),
                   2 * sizeof(wchar_t));
    RegCloseKey(key);
    fs::create_directories(sandbox() / "control");
    // The agent inherits these and hands them on to the stand-ins it starts.
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_CONTROL", (sandbox() / "control").c_str());
    SetEnvironmentVariableW(L"DOVRIN_URL_RECORD", (sandbox() / "urls.txt").c_str());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- debug.log of the agent\n" << debug_log() << "--- end of debug.log\n";
    }
    for (HANDLE process : started) {
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
      }
      CloseHandle(process);
    }
    started.clear();
    for (DWORD pid : editor_pids()) {
      if (HANDLE editor = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(editor, 1);
        WaitForSingleObject(editor, 5000);
        CloseHandle(editor);
      }
    }
    EXPECT_TRUE(eventually([] { return FindWindowW(L"Dovrin", L"Dovrin") == nullptr; }, 5000));
  }

  // Starts dovrin.exe with `argument` (none when empty) in `directory` (the test's own when
  // empty); answers the process handle, which TearDown ends and closes.
  HANDLE start_agent(const std::wstring& argument = L"", const std::wstring& directory = L"") {
    std::wstring command = L"\"" + host_path(DOVRIN_BINARY) + L"\"";
    if (!argument.empty()) {
      command += L" " + argument;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
      ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
      return nullptr;
    }
    CloseHandle(info.hThread);
    started.push_back(info.hProcess);
    return info.hProcess;
  }
  // Starts the resident agent (in `directory`, see start_agent) and waits for its window.
  void start_resident(const std::wstring& directory = L"") {
    resident = start_agent(L"", directory);
    ASSERT_NE(resident, nullptr);
    ASSERT_TRUE(eventually(
        [&] {
          return main_window() != nullptr || WaitForSingleObject(resident, 0) == WAIT_OBJECT_0;
        },
        30000));
    ASSERT_NE(main_window(), nullptr) << "no main window; exit code " << exit_code(resident, 0);
  }
  static HWND main_window() { return FindWindowW(L"Dovrin", L"Dovrin"); }
  // The exit code of a process, once it has ended; -1 when it does not end in time.
  static int exit_code(HANDLE process, DWORD timeout_ms = 30000) {
    DWORD code = 0;
    if (process == nullptr || WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process, &code)) {
      return -1;
    }
    return static_cast<int>(code);
  }
  // A later start: hands its argument over and ends; answers its exit code.
  int later_start(const std::string& argument, const std::wstring& directory = L"") {
    return exit_code(start_agent(widen(argument), directory));
  }

  std::string data_string(const std::string& id) {
    return server->issue_token(id)["dataString"].get<std::string>();
  }
  std::string new_document(const std::string& id, const std::string& kind = "json") {
    return server->create_document(id, id + ".txt", "Inhalt von " + id + "\r\n", kind);
  }

  std::vector<DWORD> editor_pids() {
    std::vector<DWORD> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sandbox() / "control", ec)) {
      if (e.path().extension() == L".opened") {
        pids.push_back(static_cast<DWORD>(std::stoul(e.path().stem().string())));
      }
    }
    return pids;
  }
  fs::path control(DWORD pid, const std::wstring& what) {
    return sandbox() / "control" / (std::to_wstring(pid) + what);
  }
  // The document the editor reported.
  fs::path opened_by(DWORD pid) { return fs::path(widen(read_all(control(pid, L".opened")))); }
  // Hands the stand-in editor an order, written aside and renamed: the editor polls, and must
  // never read an order half written.
  void order(DWORD pid, const std::wstring& what, const std::string& content) {
    fs::path target = control(pid, what);
    fs::path aside = target;
    aside += L".part";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
    fs::rename(aside, target);
  }
  void save(DWORD pid, const std::string& content) {
    fs::remove(control(pid, L".written"));
    order(pid, L".write", content);
    ASSERT_TRUE(eventually([&] { return fs::exists(control(pid, L".written")); }));
  }
  // Opens document `id` through a later start; answers the editor's pid (0 when none came).
  DWORD open_in_editor(const std::string& id) {
    EXPECT_EQ(later_start(data_string(id)), 0);
    EXPECT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000));
    return editor_pids().empty() ? 0 : editor_pids().front();
  }

  std::vector<std::string> journal_of(const std::string& id) { return server->journal_of(id); }
  int count_in_journal(const std::string& id, const std::string& fragment) {
    return server->count_in_journal(id, fragment);
  }
  std::string debug_log() {
    std::error_code ec;
    fs::path log = data_dir / L"debug.log";
    return fs::exists(log, ec) ? read_all(log) : std::string();
  }

  // A dialog (or message box) of the agent by its caption, once it is shown (its controls exist
  // by then); null when none comes in time.
  static HWND find_dialog(const wchar_t* caption, int timeout_ms = 30000) {
    HWND dialog = nullptr;
    eventually(
        [&] {
          dialog = FindWindowW(L"#32770", caption);
          return dialog != nullptr && IsWindowVisible(dialog);
        },
        timeout_ms);
    return dialog != nullptr && IsWindowVisible(dialog) ? dialog : nullptr;
  }
  // Types a comment into the check-in dialog and presses `button` (IDOK "Yes", IDCANCEL "No").
  static void answer_checkin(HWND dialog, const std::wstring& comment, int button) {
    DWORD_PTR result = 0;
    HWND edit = GetDlgItem(dialog, kCommentEdit);
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(comment.c_str()),
                                  SMTO_ABORTIFHUNG, 10000, &result),
              0);
    HWND pressed = GetDlgItem(dialog, button);
    ASSERT_NE(pressed, nullptr);
    ASSERT_NE(SendMessageTimeoutW(pressed, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, &result), 0);
  }

  static test::DevServerClient* server;
  fs::path data_dir;
  HANDLE resident = nullptr;
  std::vector<HANDLE> started;
};

test::DevServerClient* WindowsShellTest::server = nullptr;

// The prefix as the tests set it up: .txt opens in the stand-in editor, which follows its orders,
// and http addresses reach the recorder. Without this none of the tests below can pass.
TEST_F(WindowsShellTest, ThePrefixHandsTextFilesAndAddressesToTheStandIns) {
  wchar_t executable[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_EQ(AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L".txt", L"open", executable,
                              &size),
            S_OK);
  EXPECT_EQ(fs::path(executable).filename().wstring(), L"NOTEPAD.EXE");

  fs::path document = write_file("Notiz.txt", "vorher\r\n");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = document.c_str();
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  if (info.hProcess != nullptr) {
    started.push_back(info.hProcess);
  }
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }));
  DWORD editor = editor_pids().front();
  EXPECT_TRUE(fs::equivalent(opened_by(editor), document)) << opened_by(editor);
  EXPECT_NE(FindWindowW(L"Notepad", nullptr), nullptr);
  ASSERT_NO_FATAL_FAILURE(save(editor, "nachher\r\n"));
  EXPECT_EQ(read_all(document), "nachher\r\n");
  order(editor, L".quit-request", "");
  EXPECT_EQ(exit_code(info.hProcess), 0);

  const std::wstring address = L"http://127.0.0.1:9/docs/probe?a=1";
  ASSERT_GT(reinterpret_cast<INT_PTR>(
                ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, L"", SW_SHOW)),
            32);
  fs::path record = sandbox() / "urls.txt";
  EXPECT_TRUE(eventually([&] { return read_all(record) == "http://127.0.0.1:9/docs/probe?a=1\n"; }))
      << read_all(record);
}

TEST_F(WindowsShellTest, EditCycleWithTheCheckinDialogAnswered) {
  const std::string id = new_document("win-cycle");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U);
  fs::path copy = opened_by(editor);
  EXPECT_TRUE(copy.wstring().starts_with((data_dir / L"Documents").wstring())) << copy;
  EXPECT_EQ(read_all(copy), "Inhalt von win-cycle\r\n");
  for (const char* step : {"POST /api/metadata", "checkout", "/lock", "download"}) {
    EXPECT_GE(count_in_journal(id, step), 1) << step;
  }
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");

  // A save while the editor runs is uploaded.
  ASSERT_NO_FATAL_FAILURE(save(editor, "erste Fassung\r\n"));
  EXPECT_TRUE(eventually([&] { return server->content(id) == "erste Fassung\r\n"; }))
      << server->document(id).dump();

  // The last save, then the editor ends: final upload, unlock, the check-in question.
  ASSERT_NO_FATAL_FAILURE(save(editor, "letzte Fassung\r\n"));
  order(editor, L".quit-request", "");
  HWND dialog = find_dialog(L"Checkin document");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(server->content(id), "letzte Fassung\r\n");
  EXPECT_GE(count_in_journal(id, "/upload"), 1);
  EXPECT_TRUE(eventually([&] { return count_in_journal(id, "/unlock") == 1; }, 5000))
      << ::testing::PrintToString(journal_of(id));
  EXPECT_EQ(count_in_journal(id, "/checkin"), 0);

  answer_checkin(dialog, L"Fertig unter Windows", IDOK);
  ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
      << server->document(id).dump();
  EXPECT_EQ(count_in_journal(id, "/checkin"), 1);
  EXPECT_NE(server->document(id).dump().find("Fertig unter Windows"), std::string::npos)
      << server->document(id).dump();
  // The document's folder in the store goes with the copy.
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy.parent_path()); })) << copy;
  EXPECT_EQ(count_in_journal(id, "/unlock"), 1);
}

// The same request twice: at once (the second hand-off comes while the first is being handled)
// and again once the editor runs. One editor, one download.
TEST_F(WindowsShellTest, TheSameRequestTwiceGivesOneEditor) {
  const std::string id = new_document("win-twice");
  const std::string request = data_string(id);
  ASSERT_NO_FATAL_FAILURE(start_resident());
  HANDLE first = start_agent(widen(request));
  HANDLE second = start_agent(widen(request));
  EXPECT_EQ(exit_code(first), 0);
  EXPECT_EQ(exit_code(second), 0);
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000));
  EXPECT_EQ(later_start(request), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(editor_pids().size(), 1U);
  EXPECT_EQ(count_in_journal(id, "@@download"), 1) << ::testing::PrintToString(journal_of(id));
}

// A legacy metadata file given by a relative path is found from the folder of the start that
// names it, not from the resident agent's.
TEST_F(WindowsShellTest, RelativeZemPathFromTheFolderOfTheLaterStart) {
  const std::string id = new_document("win-zem", "form");
  write_file("downloads/sub/win-zem.zem", server->control_text("zem/" + id + "?user=jdoe"));
  fs::create_directories(sandbox() / "elsewhere");
  ASSERT_NO_FATAL_FAILURE(start_resident((sandbox() / "elsewhere").wstring()));

  EXPECT_EQ(later_start("sub\\win-zem.zem", (sandbox() / "downloads").wstring()), 0);
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000));
  fs::path copy = opened_by(editor_pids().front());
  EXPECT_EQ(copy.filename().wstring(), L"win-zem.txt");
  EXPECT_EQ(read_all(copy), "Inhalt von win-zem\r\n");
  EXPECT_EQ(server->document(id)["webdavLocks"].size(), 1U) << server->document(id).dump();
}

// A start that comes while the resident agent has its mutex but not yet its window still
// reaches it.
TEST_F(WindowsShellTest, AStartBeforeTheWindowExistsIsNotLost) {
  const std::string id = new_document("win-early");
  const std::string request = data_string(id);
  resident = start_agent();
  ASSERT_NE(resident, nullptr);
  // Only once the resident agent owns the name: otherwise the later start could become the
  // resident one itself.
  ASSERT_TRUE(eventually(
      [] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Dovrin");
        if (mutex != nullptr) {
          CloseHandle(mutex);
        }
        return mutex != nullptr;
      },
      30000));
  const bool window_was_there = main_window() != nullptr;
  EXPECT_EQ(later_start(request), 0);
  EXPECT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000))
      << "the window existed at the later start: " << window_was_there;
  EXPECT_EQ(count_in_journal(id, "/checkout"), 1);
}

// Quitting while the check-in question is open ends the agent without checking in: the dialog's
// end is no "Yes".
TEST_F(WindowsShellTest, QuitWhileTheCheckinDialogIsOpenChecksNothingIn) {
  const std::string id = new_document("win-quit");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U);
  ASSERT_NO_FATAL_FAILURE(save(editor, "vor dem Beenden\r\n"));
  order(editor, L".quit-request", "");
  HWND dialog = find_dialog(L"Checkin document");
  ASSERT_NE(dialog, nullptr);
  SendMessageTimeoutW(GetDlgItem(dialog, kCommentEdit), WM_SETTEXT, 0,
                      reinterpret_cast<LPARAM>(L"nicht einchecken"), SMTO_ABORTIFHUNG, 10000,
                      nullptr);

  ASSERT_TRUE(PostMessageW(main_window(), WM_COMMAND, kCommandQuit, 0));
  EXPECT_EQ(exit_code(resident), 0);
  EXPECT_EQ(server->content(id), "vor dem Beenden\r\n");
  EXPECT_EQ(count_in_journal(id, "/checkin"), 0) << ::testing::PrintToString(journal_of(id));
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");
  EXPECT_EQ(server->document(id).dump().find("nicht einchecken"), std::string::npos);
}

TEST_F(WindowsShellTest, MenuCommandsAboutAndQuit) {
  ASSERT_NO_FATAL_FAILURE(start_resident());
  HWND window = main_window();
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kCommandAbout, 0));
  HWND about = find_dialog(L"Dovrin");
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(PostMessageW(about, WM_COMMAND, IDOK, 0));
  EXPECT_TRUE(eventually([] { return FindWindowW(L"#32770", L"Dovrin") == nullptr; }, 10000));

  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kCommandQuit, 0));
  EXPECT_EQ(exit_code(resident), 0);
  EXPECT_EQ(main_window(), nullptr);
  // The name is free again: the next start becomes the resident agent.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Dovrin");
  EXPECT_EQ(mutex, nullptr);
  if (mutex != nullptr) {
    CloseHandle(mutex);
  }
}

// A click on the balloon that reports the end of an edit opens the document's page in the
// browser, which here is the recorder registered for http. The edit ends without a change, the
// checkout is cancelled, and the balloon says so.
TEST_F(WindowsShellTest, BalloonClickOpensTheDocumentPage) {
  const std::string id = new_document("win-balloon");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U);
  order(editor, L".quit-request", "");
  HWND question = find_dialog(L"Cancel checkout?");
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(PostMessageW(question, WM_COMMAND, IDOK, 0));
  ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
      << server->document(id).dump();

  // The balloon is shown just after the server has answered, so the click is repeated until the
  // recorder was started.
  fs::path record = sandbox() / "urls.txt";
  for (int attempt = 0; attempt < 10 && !fs::exists(record); ++attempt) {
    PostMessageW(main_window(), kNotifyCallback, 0, MAKELPARAM(kBalloonUserClick, 0));
    eventually([&] { return fs::exists(record); }, 2000);
  }
  ASSERT_TRUE(fs::exists(record));
  std::string recorded = read_all(record);
  EXPECT_EQ(recorded.substr(0, recorded.find('\n')), server->document_url(id)) << recorded;
}

}  // namespace
}  // namespace dovrin
