#include "dovrin/win32/editors/pid.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <spdlog/spdlog.h>

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"
#include "dovrin/win32/window.hpp"

namespace dovrin::win32 {

namespace fs = std::filesystem;

namespace {

PollWait& poll_wait() {
  static PollWait wait = wait_answering_sent_messages;
  return wait;
}


}  // namespace

void set_poll_wait(PollWait wait) {
  poll_wait() = wait ? std::move(wait) : PollWait(wait_answering_sent_messages);
}

bool poll(int polls, const std::function<bool()>& check, double cap) {
  for (int i = 0; i < polls; ++i) {
    if (check()) {
      return true;
    }
    if (i + 1 < polls) {
      poll_wait()(std::min(cap, 0.5 * std::pow(1.5, i)));
    }
  }
  return false;
}

std::wstring extension_of(const fs::path& filename) {
  std::wstring name = filename.filename().wstring();
  auto dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

bool Association::none() const {
  if (result != S_OK || program.empty()) {
    return true;
  }
  std::wstring name = program.filename().wstring();
  return same_name(name, L"shell32.dll") || same_name(name, L"OpenWith.exe");
}

Association query_association(const std::wstring& extension, ASSOCF flags) {
  wchar_t buffer[512];
  DWORD size = 512;
  Association answer;
  answer.result =
      AssocQueryStringW(flags, ASSOCSTR_EXECUTABLE, extension.c_str(), nullptr, buffer, &size);
  if (answer.result == S_OK) {
    answer.program = fs::path(buffer);
  }
  return answer;
}

std::optional<fs::path> find_executable(const fs::path& document) {
  std::wstring extension = extension_of(document);
  if (extension.empty()) {
    return std::nullopt;
  }
  Association association = query_association(extension);
  if (association.none()) {
    return std::nullopt;
  }
  return association.program;
}

PIDEditorProcess::PIDEditorProcess(Document& doc, OSAdapter& os_adapter,
                                   std::optional<fs::path> executable)
    : EditorProcess(doc.filename), doc_(doc), os_adapter_(os_adapter) {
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
  log->info("PIDEditorProcess() executable: {}", executable_ ? narrow(executable_->wstring()) : "None");
  log->info("PIDEditorProcess() short executable: {}", narrow(short_executable_));
}

PIDEditorProcess::~PIDEditorProcess() {
  if (process_ != nullptr) {
    CloseHandle(process_);
  }
}

bool PIDEditorProcess::open_document() {
  std::wstring file = L"\"" + executable_->wstring() + L"\"";
  std::wstring parameters = L"\"" + doc_.filename.wstring() + L"\"";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOW;
  if (!ShellExecuteExW(&info)) {
    main_logger()->error("PIDEditorProcess#launch() -> [failed, error={}]", GetLastError());
    return false;
  }
  if (info.hProcess == nullptr) {
    // The shell handed the document to something that gives no process: nothing to watch.
    main_logger()->error("PIDEditorProcess#launch() -> [failed, no process]");
    return false;
  }
  // The handle is kept (rather than the id alone) so that a reused process id is never
  // mistaken for the editor.
  process_ = info.hProcess;
  DWORD id = GetProcessId(process_);
  if (id != 0) {
    pid_ = static_cast<long>(id);
  }
  main_logger()->info("PIDEditorProcess#launch() -> [ok, pid={}]", pid_ ? *pid_ : -1);
  return true;
}

LaunchResult PIDEditorProcess::launch() {
  if (!executable_) {
    return LaunchResult::error("missing_editor");
  }
  LaunchResult pre = pre_open_document();
  if (!pre.is_ok()) {
    return pre;
  }
  if (!open_document()) {
    return LaunchResult::error();
  }
  if (!is_alive() && !find_doc_process()) {
    return LaunchResult::error();
  }
  if (poll(10, [this] { return find_doc_process(); })) {
    show();
    return LaunchResult::ok();
  }
  main_logger()->info("PIDEditorProcess#launch() -> [ok, doc_in_open_files=False]");
  return LaunchResult::error("document_open_timeout");
}

bool PIDEditorProcess::is_alive() {
  if (process_ == nullptr) {
    return false;
  }
  return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

void PIDEditorProcess::show() {
  const wchar_t* classname = window_classname();
  if (classname == nullptr || *classname == L'\0') {
    return;
  }
  if (HWND window = find_window(classname)) {
    bring_window_to_top(window);
  }
}

HWND PIDEditorProcess::find_window(const wchar_t* classname) {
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

void PIDEditorProcess::bring_window_to_top(HWND window) {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr || foreground != window) {
    main_logger()->info("Application window not on top. Bringing to foreground...");
    for (HWND order : {HWND_NOTOPMOST, HWND_TOPMOST, HWND_NOTOPMOST}) {
      SetWindowPos(window, order, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    }
  }
}

}  // namespace dovrin::win32
