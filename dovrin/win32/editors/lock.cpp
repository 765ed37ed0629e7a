#include "dovrin/win32/editors/lock.hpp"

#include <windows.h>

#include <shellapi.h>
#include <spdlog/spdlog.h>

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32::lock {

namespace fs = std::filesystem;

namespace {

// Free this many times in a row, the file counts as let go.
constexpr int kFreeOpens = 3;
constexpr DWORD kFreeOpenPauseMs = 100;

HWND find_window(const wchar_t* classname) {
  HWND found = nullptr;
  poll(5, [&] {
    found = FindWindowW(classname, nullptr);
    return found != nullptr;
  });
  if (found == nullptr) {
    main_logger()->warn("Could not find a window.");
  }
  return found;
}

void bring_window_to_top(HWND window) {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr || foreground != window) {
    main_logger()->info("Application window not on top. Bringing to foreground...");
    for (HWND order : {HWND_NOTOPMOST, HWND_TOPMOST, HWND_NOTOPMOST}) {
      SetWindowPos(window, order, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    }
  }
}

}  // namespace

EditorProcess::EditorProcess(Document& doc, OSAdapter& os_adapter,
                             std::optional<fs::path> executable)
    : dovrin::EditorProcess(doc.filename), doc_(doc), os_adapter_(os_adapter) {
  if (!executable || executable->empty()) {
    executable = find_executable(doc.filename);
  }
  if (executable) {
    std::wstring given = executable->wstring();
    std::wstring long_form(32768, L'\0');
    DWORD n = GetLongPathNameW(given.c_str(), long_form.data(), 32768);
    executable_ = (n > 0 && n < 32768) ? fs::path(long_form.substr(0, n)) : *executable;
    std::wstring short_form(32768, L'\0');
    n = GetShortPathNameW(given.c_str(), short_form.data(), 32768);
    if (n > 0 && n < 32768) {
      short_executable_ = short_form.substr(0, n);
    }
  }
  auto log = main_logger();
  log->info("lock.EditorProcess() executable: {}",
            executable_ ? narrow(executable_->wstring()) : "None");
  log->info("lock.EditorProcess() short executable: {}", narrow(short_executable_));
  log->info("lock.EditorProcess() document: {}", path_to_utf8(doc.filename));
}

bool EditorProcess::held() {
  HANDLE file = CreateFileW(doc_.filename.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return true;
  }
  main_logger()->debug("lock.EditorProcess#can_open() -> failed, error={}, counted as free", error);
  return false;
}

bool EditorProcess::is_open() {
  for (int free = 1;; ++free) {
    if (held()) {
      main_logger()->debug("lock.EditorProcess#is_open() -> True");
      return true;
    }
    main_logger()->debug("lock.EditorProcess#can_open() -> True, attempt={}", free);
    if (free >= kFreeOpens) {
      main_logger()->info("lock.EditorProcess#is_open() -> False");
      return false;
    }
    Sleep(kFreeOpenPauseMs);
  }
}

bool EditorProcess::open_document() {
  std::wstring file = L"\"" + executable_->wstring() + L"\"";
  std::wstring parameters = L"\"" + doc_.filename.wstring() + L"\"";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOW;
  if (!ShellExecuteExW(&info)) {
    main_logger()->error("lock.EditorProcess#open_document() -> [failed, error={}]",
                         GetLastError());
    return false;
  }
  // The process is not needed to decide; its id is kept for the log and the window.
  if (info.hProcess != nullptr) {
    DWORD id = GetProcessId(info.hProcess);
    if (id != 0) {
      pid_ = static_cast<long>(id);
    }
    CloseHandle(info.hProcess);
  }
  main_logger()->info("lock.EditorProcess#open_document() -> [ok, pid={}]", pid_ ? *pid_ : -1);
  return true;
}

LaunchResult EditorProcess::launch() {
  if (!executable_) {
    return LaunchResult::error("missing_editor");
  }
  if (!open_document()) {
    return LaunchResult::error();
  }
  if (!poll(10, [this] { return is_open(); })) {
    main_logger()->info("lock.EditorProcess#launch() -> [error, document_open_timeout]");
    return LaunchResult::error("document_open_timeout");
  }
  if (pid_) {
    process_ = process_table().open(static_cast<DWORD>(*pid_));
  }
  show();
  return LaunchResult::ok();
}

void EditorProcess::show() {
  const wchar_t* classname = window_classname();
  if (classname == nullptr || *classname == L'\0') {
    return;
  }
  if (HWND window = find_window(classname)) {
    bring_window_to_top(window);
  }
}

}  // namespace dovrin::win32::lock
