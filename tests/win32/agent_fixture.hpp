// The fixture of the Windows agent's end-to-end tests under Wine: the development server (started
// on the host by ctest), the resident agent started and handed requests by later starts, and the
// stand-in applications registered in the test prefix and driven through their control directory.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlwapi.h>

#include "dovrin/win32/app_data.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/win32/stand_in_control.hpp"

namespace dovrin::test_win32 {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr UINT kNotifyCallback = WM_APP + 1;
constexpr WORD kBalloonUserClick = WM_USER + 5;
constexpr WORD kCommandAbout = 1023;
constexpr WORD kCommandQuit = 1024;
constexpr WORD kCommandCancelTransfer = 1027;
constexpr int kCommentEdit = 1000;

inline std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A path of the build machine as Wine sees it: drive Z: is the host's root.
inline std::wstring host_path(const std::string& path) {
  std::wstring out = widen(path);
  if (out.starts_with(L"/")) {
    out = L"Z:" + out;
  }
  for (auto& c : out) {
    c = c == L'/' ? L'\\' : c;
  }
  return out;
}

using test::eventually;

// Sets a text value below HKEY_LOCAL_MACHINE (`name` null: the key's default value).
inline void set_machine_value(const std::wstring& key, const wchar_t* name,
                              const std::wstring& value) {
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
inline void register_stand_ins() {
  const std::wstring classes = L"Software\\Classes\\";
  const std::wstring notepad = host_path(dovrin::test::build_paths::stand_in_notepad);
  set_machine_value(classes + L".txt", nullptr, L"DovrinTest.txtfile");
  set_machine_value(classes + L"DovrinTest.txtfile\\shell\\open\\command", nullptr,
                    L"\"" + notepad + L"\" \"%1\"");
  const std::wstring recorder = host_path(dovrin::test::build_paths::url_recorder);
  for (const wchar_t* scheme : {L"http", L"https"}) {
    set_machine_value(classes + scheme, nullptr, L"URL:" + std::wstring(scheme));
    set_machine_value(classes + scheme, L"URL Protocol", L"");
    // Wine's own registration opens addresses through DDE as well; only the command may run.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + scheme + L"\\shell\\open\\ddeexec").c_str());
    set_machine_value(classes + scheme + L"\\shell\\open\\command", nullptr,
                      L"\"" + recorder + L"\" \"%1\"");
  }
}

class WindowsAgentTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    std::string port =
        read_all(fs::path(host_path(dovrin::test::build_paths::devserver_port_file)));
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
    std::wstring command =
        L"\"" +
        (agent_binary.empty() ? host_path(dovrin::test::build_paths::agent) : agent_binary) + L"\"";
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
    std::optional<std::string> written;
    ASSERT_TRUE(eventually([&] { return (written = try_read_all(control(pid, L".written"))).has_value(); }));
    // The stand-in answers with what it wrote: a misread order shows here, not as a lost edit.
    ASSERT_EQ(*written, content);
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

  inline static test::DevServerClient* server = nullptr;
  // The agent's executable when not the build's own (a copy with files of its own beside it).
  std::wstring agent_binary;
  fs::path data_dir;
  HANDLE resident = nullptr;
  std::vector<HANDLE> started;
};

}  // namespace dovrin::test_win32
