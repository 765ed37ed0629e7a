// The small window framework of the Windows shell: a window object with a message table, the
// posting routine every post of the shell goes through, and the waits that keep the resident
// instance answering while it blocks.
//
// Threads: windows live on the main thread. post_message may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <windows.h>

namespace dovrin::win32 {

// The shell's own window messages.
inline constexpr UINT WMAPP_NOTIFYCALLBACK = WM_APP + 1;
inline constexpr UINT WMAPP_HIDEFLYOUT = WM_APP + 2;
inline constexpr UINT WMAPP_SYNCDOCS = WM_APP + 3;
inline constexpr UINT WMAPP_OPENDOCS = WM_APP + 4;

// PostMessage, retried while the target's queue is full (waits of 0.1, 0.2, 0.4, 0.8 and 1.6 s);
// any other failure, or the sixth, throws std::system_error.
void post_message(HWND target, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);

// Waits `seconds` while answering messages sent to this thread's windows from other threads and
// processes (a hand-off from a later start), without dispatching posted ones: a blocking step of
// the main thread never leaves a later start hanging, and nothing runs nested inside it.
void wait_answering_sent_messages(double seconds);
// Answers the messages sent to this thread's windows from elsewhere that are waiting now, and
// returns; posted ones stay queued. The wait of every transfer of the main thread runs it.
void answer_sent_messages();

class Window {
 public:
  using Handler = std::function<void(WPARAM, LPARAM)>;

  explicit Window(Window* parent = nullptr, HINSTANCE instance = nullptr);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Registers the window class, served by this object's window procedure. Throws
  // std::runtime_error "Could not register window class: <error>" when refused.
  void register_class();
  // CreateWindowEx with this class; answers the handle (null when refused, which is logged).
  HWND create(DWORD style = WS_OVERLAPPEDWINDOW, int x = CW_USEDEFAULT, int y = CW_USEDEFAULT,
              int width = CW_USEDEFAULT, int height = CW_USEDEFAULT, void* param = nullptr);

  HWND hwnd() const { return hwnd_; }

  // The window procedure: a message with a handler runs it and answers 0; a handler that throws
  // is logged and reported, and the message still answers 0; other messages go to
  // DefWindowProc.
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 protected:
  virtual const wchar_t* class_name() const = 0;
  virtual const wchar_t* menu_name() const { return nullptr; }
  virtual const wchar_t* window_name() const { return nullptr; }
  virtual UINT class_style() const { return CS_VREDRAW | CS_HREDRAW; }

  // Enters `handler` in the message table (one handler per message).
  void on(UINT message, Handler handler) { handlers_[message] = std::move(handler); }
  void forget_hwnd() { hwnd_ = nullptr; }

  Window* parent_;
  HINSTANCE instance_;
  HMENU hmenu_ = nullptr;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  HWND hwnd_ = nullptr;
  std::map<UINT, Handler> handlers_;
};

}  // namespace dovrin::win32
