/*
 * Ties Win32 window classes to Window objects. register_class enters the object in a class-name
 * table and registers one shared window procedure. The first message a window of that class
 * receives finds the object by its class name and stores it in the window's user data; later
 * messages go straight to that object's handler table. post_message and the two waits let the main
 * thread post, and answer sent messages, without dispatching posted ones.
 */
#include "dovrin/win32/window.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "dovrin/log.hpp"

namespace dovrin::win32 {

namespace {

// The object that serves each registered class.
std::mutex classes_mutex;
// A function-local static, built on first use.
std::map<std::wstring, Window*>& classes() {
  static std::map<std::wstring, Window*> table;
  return table;
}

Window* owner_of_class(HWND hwnd) {
  wchar_t name[256];
  int n = GetClassNameW(hwnd, name, 256);
  if (n <= 0) {
    return nullptr;
  }
  std::lock_guard lock(classes_mutex);
  auto it = classes().find(std::wstring(name, static_cast<size_t>(n)));
  return it == classes().end() ? nullptr : it->second;
}

}  // namespace

void post_message(HWND target, UINT message, WPARAM wparam, LPARAM lparam) {
  // The wait doubles after each full-queue failure: 0.1, 0.2, 0.4, 0.8, 1.6, then 3.2, which fails
  // the check and throws.
  double wait = 0.1;
  for (;;) {
    if (PostMessageW(target, message, wparam, lparam)) {
      return;
    }
    DWORD error = GetLastError();
    if (error != ERROR_NOT_ENOUGH_QUOTA || wait >= 2.0) {
      throw std::system_error(static_cast<int>(error), std::system_category(), "PostMessage");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    wait *= 2;
  }
}

void wait_answering_sent_messages(double seconds) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    auto now = Clock::now();
    if (now >= end) {
      return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // One millisecond is added because the cast to milliseconds truncates; without it the wait
    // could end just before `end` and loop again with a zero timeout.
    DWORD result =
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left + 1), QS_SENDMESSAGE, 0);
    if (result == WAIT_OBJECT_0) {
      // Delivers the messages sent from other threads; posted ones stay queued.
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    } else if (result == WAIT_FAILED) {
      // The wait itself failed, so a short sleep of at most 50 ms keeps the loop from spinning
      // until `end`.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 50)));
    }
  }
}

void answer_sent_messages() {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

Window::Window(Window* parent, HINSTANCE instance)
    : parent_(parent), instance_(instance != nullptr ? instance : GetModuleHandleW(nullptr)) {}

// Drops every class entry this object serves, so a later lookup by class name cannot reach a
// destroyed object.
Window::~Window() {
  std::lock_guard lock(classes_mutex);
  for (auto it = classes().begin(); it != classes().end();) {
    it = it->second == this ? classes().erase(it) : std::next(it);
  }
}

void Window::register_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = class_style();
  wc.lpfnWndProc = &Window::window_proc;
  wc.hInstance = instance_;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszMenuName = menu_name();
  wc.lpszClassName = class_name();
  {
    std::lock_guard lock(classes_mutex);
    // The entry goes in before RegisterClassExW, so a window's first messages can find it. It is
    // removed again if registration fails.
    classes()[class_name()] = this;
  }
  if (RegisterClassExW(&wc) == 0) {
    DWORD error = GetLastError();
    WNDCLASSEXW registered{};
    registered.cbSize = sizeof(registered);
    // The class already exists with this same window procedure, so the table entry written above
    // now points to this object.
    if (error == ERROR_CLASS_ALREADY_EXISTS &&
        GetClassInfoExW(instance_, class_name(), &registered) &&
        registered.lpfnWndProc == &Window::window_proc) {
      // Registered by an earlier object of this class, which has gone: this one serves it now.
      return;
    }
    std::lock_guard lock(classes_mutex);
    classes().erase(class_name());
    throw std::runtime_error("Could not register window class: " + std::to_string(error));
  }
}

HWND Window::create(DWORD style, int x, int y, int width, int height, void* param) {
  hwnd_ = CreateWindowExW(0, class_name(), window_name(), style, x, y, width, height,
                          parent_ != nullptr ? parent_->hwnd() : nullptr, hmenu_, instance_, param);
  if (hwnd_ == nullptr) {
    main_logger()->error("CreateWindow failed: {}", GetLastError());
  }
  return hwnd_;
}

LRESULT Window::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = handlers_.find(message);
  if (it == handlers_.end()) {
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  try {
    it->second(wparam, lparam);
  } catch (...) {
    try {
      log_exception(*main_logger(), spdlog::level::err, "Exception in WindowProc callback function",
                    std::current_exception());
    } catch (...) {
      // Nothing more can be done inside a window procedure.
    }
  }
  // Every handled message answers 0, whether or not its handler threw.
  return 0;
}

LRESULT CALLBACK Window::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The first messages arrive during CreateWindowEx, before any user data is set. The class-name
  // lookup binds the object once, and later messages use the stored pointer.
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    self = owner_of_class(hwnd);
    if (self == nullptr) {
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  return self->handle(hwnd, message, wparam, lparam);
}

}  // namespace dovrin::win32
