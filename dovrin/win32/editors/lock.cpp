/*
 * Tracks a document by its file lock. The document counts as open while an exclusive read-write
 * open of the file fails with a sharing or lock violation. launch() starts the executable on the
 * document and polls is_open until the file is held. It then adopts the started process if its id
 * is known and raises the window. The handle of the started process is closed at once; only its id
 * is kept.
 */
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
// With 3 free opens and 100 ms between them, a free file is declared closed after about 200 ms.
constexpr DWORD kFreeOpenPauseMs = 100;

}  // namespace

EditorProcess::EditorProcess(Document& doc, OSAdapter& os_adapter,
                             std::optional<fs::path> executable)
    : dovrin::EditorProcess(doc.filename), doc_(doc), os_adapter_(os_adapter) {
  ExecutableForms forms = executable_forms(std::move(executable), doc.filename);
  executable_ = std::move(forms.executable);
  short_executable_ = std::move(forms.short_executable);
  auto log = main_logger();
  log->info("lock.EditorProcess() executable: {}",
            executable_ ? narrow(executable_->wstring()) : "None");
  log->info("lock.EditorProcess() short executable: {}", narrow(short_executable_));
  log->info("lock.EditorProcess() document: {}", path_to_utf8(doc.filename));
}

bool EditorProcess::held() {
  // Share mode 0 asks for exclusive access, so any other open handle on the file makes the open
  // fail. On success the handle is closed at once.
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
  // Any other error, such as a missing file or denied access, counts as free.
  main_logger()->debug("lock.EditorProcess#can_open() -> failed, error={}, counted as free", error);
  return false;
}

bool EditorProcess::is_open() {
  // A single held result answers true at once; only kFreeOpens free results in a row answer false.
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
  HANDLE started = nullptr;
  // executable_ is dereferenced without a check; launch() returns missing_editor before calling
  // this when it is empty.
  if (!start_on_document(*executable_, doc_.filename, &started)) {
    main_logger()->error("lock.EditorProcess#open_document() -> [failed, error={}]",
                         GetLastError());
    return false;
  }
  // The process is not needed to decide; its id is kept for the log and the window.
  if (started != nullptr) {
    // GetProcessId answers 0 on failure, and pid_ then keeps whatever it held before.
    DWORD id = GetProcessId(started);
    if (id != 0) {
      pid_ = static_cast<long>(id);
    }
    CloseHandle(started);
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
  // poll is given 10 as its count, and the file must become held within it. Each free is_open call
  // itself takes about 200 ms.
  if (!poll(10, [this] { return is_open(); })) {
    main_logger()->info("lock.EditorProcess#launch() -> [error, document_open_timeout]");
    return LaunchResult::error("document_open_timeout");
  }
  if (pid_) {
    // Without a pid, process_ stays unset.
    process_ = process_table().open(static_cast<DWORD>(*pid_));
  }
  show();
  return LaunchResult::ok();
}

void EditorProcess::show() {
  const wchar_t* classname = window_classname();
  // A missing or empty class name skips the window step.
  if (classname == nullptr || *classname == L'\0') {
    return;
  }
  if (HWND window = poll_for_window(classname)) {
    raise_window(window);
  }
}

}  // namespace dovrin::win32::lock
