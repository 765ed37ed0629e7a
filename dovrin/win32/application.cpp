/*
 * Runs one process of the desktop shell: the first start to create the named mutex becomes the
 * resident instance, every later start hands its request to that instance's window and ends. The
 * resident instance builds the main window, adapter and controller in that order, resumes tracked
 * documents, hands its own request to itself and runs the message loop. A SyncPoller thread posts
 * WMAPP_SYNCDOCS ticks, and the loop runs a synchronisation pass after dispatching a tick, at most
 * once per kSyncGap. On leaving the loop the poller is joined first, then the window and adapter
 * drop their controller pointer before the controller is destroyed.
 */
#include "dovrin/win32/application.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <objbase.h>

#include <spdlog/spdlog.h>

#include "dovrin/controller.hpp"
#include "dovrin/http.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/version.hpp"
#include "dovrin/win32/main_window.hpp"
#include "dovrin/win32/os_adapter.hpp"
#include "dovrin/win32/settings.hpp"
#include "dovrin/win32/wide.hpp"
#include "dovrin/win32/window.hpp"

namespace dovrin::win32 {

namespace {

// Ticks that arrive closer than this to the last pass (say after a long dispatch let several pile
// up) run no second pass.
constexpr double kSyncGap = 0.5;
constexpr UINT kHandOffTimeoutMs = 30000;
// Covers a resident instance that holds the mutex but has not created its window yet.
constexpr double kWindowWaitSeconds = 10.0;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Case-insensitive "dv:" prefix: "DV:x" and "dv:" match, "d:" does not.
bool starts_with_dv(const std::string& argument) {
  return argument.size() >= 3 && (argument[0] == 'd' || argument[0] == 'D') &&
         (argument[1] == 'v' || argument[1] == 'V') && argument[2] == ':';
}

std::wstring environment_variable(const wchar_t* name) {
  // With no buffer the call answers the size including the terminator, or 0 for an unset or empty
  // variable.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    return {};
  }
  std::wstring value(n, L'\0');
  // This time the answer is the length without the terminator, so the resize drops the trailing
  // NUL.
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// A later start that could not deliver its request says so: nobody else would.
void tell_not_delivered() {
  MessageBoxW(nullptr,
              widen(_("Dovrin is running but did not take the request. Please try again in a "
                      "moment.")).c_str(),
              L"Dovrin", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

}  // namespace

std::string absolute_argument(const std::string& argument) {
  if (argument.empty() || starts_with_dv(argument)) {
    return argument;
  }
  std::wstring given = widen(argument);
  DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    return argument;
  }
  std::wstring full(needed, L'\0');
  DWORD n = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  // A result at least as large as the buffer means the needed size changed between the two calls;
  // the argument is then kept as given.
  if (n == 0 || n >= needed) {
    return argument;
  }
  full.resize(n);
  return narrow(full);
}

void prepare_environment() {
  // Proxies come from the system's configuration only: the HTTP layer would otherwise take these
  // over it. Windows compares variable names without regard to case, so this removes every
  // spelling; the C runtime keeps a copy of its own.
  for (const wchar_t* name : {L"HTTP_PROXY", L"HTTPS_PROXY"}) {
    // A block handed over by a parent may hold the name twice in different spellings; each
    // removal takes one.
    for (int i = 0; i < 8 && GetEnvironmentVariableW(name, nullptr, 0) != 0; ++i) {
      SetEnvironmentVariableW(name, nullptr);
    }
    // "NAME=" with nothing after it removes the variable from the C runtime's own copy.
    _wputenv((std::wstring(name) + L"=").c_str());
  }
  std::wstring path = environment_variable(L"PATH");
  std::wstring root = environment_variable(L"SystemRoot");
  if (root.empty()) {
    root = L"C:\\Windows";
  }
  // "C:\Windows" gives "C:\Windows\system32", "C:\" gives "C:\system32".
  std::wstring system = root + (root.back() == L'\\' ? L"" : L"\\") + L"system32";
  size_t start = 0;
  // Walks each ";"-separated entry, empty ones included; "<=" lets a trailing empty entry be
  // visited, and start passes the size only after the last entry.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) {
      end = path.size();
    }
    // Already present: PATH is left untouched.
    if (same_name(std::wstring_view(path).substr(start, end - start), system)) {
      return;
    }
    start = end + 1;
  }
  path = path.empty() ? system : path + L";" + system;
  SetEnvironmentVariableW(L"PATH", path.c_str());
}

HWND find_resident_window(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Polls every 100 ms; at least one lookup happens even when `seconds` is zero.
    if (HWND window = FindWindowW(L"Dovrin", L"Dovrin")) {
      return window;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return nullptr;
    }
    Sleep(100);
  }
}

bool hand_off(HWND target, const std::string& data) {
  std::wstring message = L"dv-open:" + widen(data);
  COPYDATASTRUCT copy{};
  copy.dwData = 0;
  // Size in bytes, terminator included.
  copy.cbData = static_cast<DWORD>((message.size() + 1) * sizeof(wchar_t));
  copy.lpData = message.data();
  DWORD_PTR answer = 0;
  // Zero means failure or time-out; the window's answer itself is not looked at.
  if (SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL,
                          kHandOffTimeoutMs, &answer) == 0) {
    return false;
  }
  try {
    post_message(target, WMAPP_OPENDOCS);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

SyncPoller::SyncPoller(HWND target, double interval)
    : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The first tick goes out at once; a run of failed posts is logged only once, and a successful
  // post re-arms the warning.
  thread_ = std::thread([this, target, interval] {
    bool reported = false;
    while (!stop_) {
      try {
        post_message(target, WMAPP_SYNCDOCS);
        reported = false;
      } catch (const std::exception& e) {
        // The ticks go on: a queue that was full a moment ago empties again.
        if (!reported) {
          main_logger()->warn("SyncPoller: {}", e.what());
          reported = true;
        }
      }
      // Ends early when the destructor signals the manual-reset event, which stays set, so the
      // loop sees stop_ without waiting again.
      WaitForSingleObject(wake_, static_cast<DWORD>(interval * 1000));
    }
  });
}

SyncPoller::~SyncPoller() {
  // stop_ is set before the event so the woken thread leaves its loop; the handle is closed only
  // after the join because the thread waits on it.
  stop_ = true;
  SetEvent(wake_);
  if (thread_.joinable()) {
    thread_.join();
  }
  CloseHandle(wake_);
}

namespace {


int run_resident(const std::optional<std::string>& request) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  init_language();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  MainWindow window(instance);
  WindowsOSAdapter adapter(window);
  // Logging needs the adapter's configuration, so nothing before this line is logged.
  setup_logging(log_config_from(adapter));
  main_logger()->info("Dovrin {} - logging initialized.", version_info().version);
  try {
    create_user_specific_settings();
  } catch (const std::exception& e) {
    main_logger()->error("create_user_specific_settings() failed: {}", e.what());
  }

  int code = 0;
  try {
    window.register_class();
    if (window.create(WS_OVERLAPPED | WS_SYSMENU, 0, 0) == nullptr) {
      throw std::runtime_error("The main window could not be created.");
    }
    UpdateWindow(window.hwnd());
    window.do_create_icon();

    // A transfer of the main thread keeps answering hand-offs from later starts, and its
    // progress entry in the icon's menu can cancel it.
    set_transfer_wait_hook([&window] { window.transfer_wait(); });
    // Created only once the window exists; the adapter and window get the raw pointer, cleared
    // again below before the unique_ptr destroys the controller.
    auto controller = std::make_unique<Controller>(adapter.documents_store_path(), adapter);
    adapter.set_controller(controller.get());
    window.set_adapter(&adapter);
    window.set_controller(controller.get());
    // Documents left tracked by the previous run: the first pass takes them on.
    controller->resume_documents();

    if (request) {
      // The own request takes the same path as one from a later start; the result is not checked.
      hand_off(window.hwnd(), *request);
    }
    {
      // Scoped so the tick thread is joined as soon as the loop ends, before the controller
      // pointers are cleared.
      SyncPoller poller(window.hwnd());
      double last_sync = seconds_now();
      MSG msg;
      BOOL got;
      while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (msg.message == WMAPP_SYNCDOCS && seconds_now() - last_sync > kSyncGap) {
          try {
            controller->sync_all();
          } catch (...) {
            report_unexpected_error(&adapter, "in the synchronisation pass");
          }
          last_sync = seconds_now();
        }
      }
      // GetMessageW answers 0 for WM_QUIT, whose wParam is the exit code, and -1 on error, mapped
      // to 1.
      code = got == 0 ? static_cast<int>(msg.wParam) : 1;
    }
    window.set_controller(nullptr);
    adapter.set_controller(nullptr);
    set_transfer_wait_hook(nullptr);
  } catch (...) {
    log_exception(*main_logger(), spdlog::level::critical, "The agent could not start.",
                  std::current_exception());
    code = 1;
  }
  shutdown_logging();
  if (SUCCEEDED(com)) {
    CoUninitialize();
  }
  return code;
}

}  // namespace

int run_shell(const std::vector<std::string>& arguments) {
  std::vector<std::string> rest = arguments;
  bool debug = false;
  // "-d" is recognised only as the first argument.
  if (!rest.empty() && rest.front() == "-d") {
    debug = true;
    rest.erase(rest.begin());
  }
  std::optional<std::string> request;
  if (!rest.empty() && !rest.front().empty()) {
    request = absolute_argument(rest.front());
  }

  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Dovrin");
  // Read at once: CreateMutexW answers a handle even when the mutex already exists, and only the
  // last error tells the cases apart.
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    // A resident instance runs: hand the request over and end.
    int code = 0;
    // A later start without a request ends quietly with 0.
    if (request) {
      HWND target = find_resident_window(kWindowWaitSeconds);
      if (target == nullptr || !hand_off(target, *request)) {
        tell_not_delivered();
        code = 1;
      }
    }
    if (mutex != nullptr) {
      CloseHandle(mutex);
    }
    return code;
  }

  prepare_environment();
  // Breaks only with "-d" and a debugger attached.
  if (debug && IsDebuggerPresent()) {
    DebugBreak();
  }
  int code = run_resident(request);
  // The handle, and with it the claim to be resident, is held until the resident run ends.
  if (mutex != nullptr) {
    CloseHandle(mutex);
  }
  return code;
}

}  // namespace dovrin::win32
