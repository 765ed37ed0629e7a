/*
 * Runs the agent's hidden window and its notification-area icon, with a flyout, a context menu and
 * balloon clicks. The constructor binds each handled message to a method. Requests arrive as
 * WM_COPYDATA strings and are queued without duplicates; on WMAPP_OPENDOCS they are handed one by
 * one to the controller. While a transfer waits in transfer_wait, in_transfer_ is raised so that
 * tray clicks, menu commands and opening are held back, except cancelling. Opening is retried by
 * timer, and queued requests are announced after two seconds.
 */
#include "dovrin/win32/main_window.hpp"

#include <windows.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <shellapi.h>
#include <spdlog/spdlog.h>

#include "dovrin/controller.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"
#include "dovrin/version.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// The icon is addressed by this id together with the window, in every Shell_NotifyIconW call.
constexpr UINT kIconId = 0;
constexpr UINT_PTR kOpenDocsTimerId = 0x4f44;
// A request queued during a transfer is announced after this long.
constexpr ULONGLONG kTellWaitingAfterMs = 2000;

// The icon file beside the executable; the system's application icon when it is missing.
HICON load_tray_icon() {
  // A result equal to the buffer size means a cut-off path, so the file beside the executable is
  // then not tried.
  wchar_t module[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  if (n > 0 && n < MAX_PATH * 4) {
    std::filesystem::path icon = std::filesystem::path(module).parent_path() / L"dovrin.ico";
    HANDLE image =
        LoadImageW(nullptr, icon.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (image != nullptr) {
      return static_cast<HICON>(image);
    }
  }
  return LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

}  // namespace

// TaskbarCreated is broadcast when the taskbar is recreated, and its handler adds the icon again.
MainWindow::MainWindow(HINSTANCE instance)
    : Window(nullptr, instance),
      msg_taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")),
      flyout_(this) {
  flyout_.register_class();
  on(msg_taskbar_created_, [this](WPARAM, LPARAM) { do_create_icon(); });
  on(WM_DESTROY, [this](WPARAM, LPARAM) { on_destroy(); });
  on(WMAPP_NOTIFYCALLBACK, [this](WPARAM w, LPARAM l) { on_taskbar_notify(w, l); });
  on(WM_COMMAND, [this](WPARAM w, LPARAM l) { on_command(w, l); });
  on(WM_COPYDATA, [this](WPARAM w, LPARAM l) { on_copydata(w, l); });
  on(WMAPP_OPENDOCS, [this](WPARAM, LPARAM) { on_opendocs(); });
  on(WM_TIMER, [this](WPARAM w, LPARAM) { on_timer(w); });
  on(WMAPP_HIDEFLYOUT, [this](WPARAM, LPARAM) { flyout_.hide(); });
}

MainWindow::~MainWindow() {
  // Checked first because on_destroy may already have run through a Quit command.
  if (hwnd() != nullptr && IsWindow(hwnd())) {
    DestroyWindow(hwnd());
  }
}

void MainWindow::do_create_icon() {
  main_logger()->info("do_create_icon()");
  // The icon is known by its window and id, in every call: an icon GUID is bound by Windows to
  // the executable's path, so an agent started from another folder would lose its icon.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd();
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
  data.uCallbackMessage = WMAPP_NOTIFYCALLBACK;
  data.hIcon = load_tray_icon();
  // wcsncpy copies at most size-1 characters, so the value-initialised last character keeps a long
  // tip terminated.
  wcsncpy(data.szTip, tooltip().c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    main_logger()->info("Failed to add taskbar icon.");
    return;
  }
  icon_added_ = true;
  // Version 4 puts the event in LOWORD(lparam), which on_taskbar_notify reads.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
}

std::wstring MainWindow::tooltip() const {
  return tooltip_.value_or(L"Dovrin");
}

// Kept even while no icon exists, so do_create_icon shows it later.
void MainWindow::set_tooltip(const std::optional<std::wstring>& text) {
  tooltip_ = text;
  if (!icon_added_) {
    return;
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd();
  data.uID = kIconId;
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcsncpy(data.szTip, tooltip().c_str(), std::size(data.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void MainWindow::on_destroy() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd();
  data.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  icon_added_ = false;
  // Ends the thread's message loop.
  PostQuitMessage(0);
}

// While in_transfer_ is raised, only tray callbacks and WM_COMMAND for this window are dispatched.
// Other posted messages stay queued.
void MainWindow::transfer_wait() {
  ++in_transfer_;
  answer_sent_messages();
  MSG msg;
  while (PeekMessageW(&msg, hwnd(), WMAPP_NOTIFYCALLBACK, WMAPP_NOTIFYCALLBACK, PM_REMOVE) ||
         PeekMessageW(&msg, hwnd(), WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
    DispatchMessageW(&msg);
  }
  --in_transfer_;
  // Tells the user at most once per wait. For example, with a request queued at 1000 ms, a call at
  // 2500 ms is too early, and one at 3100 ms tells.
  if (!waiting_since_ || waiting_told_ || documents_to_open_.empty() ||
      GetTickCount64() - *waiting_since_ < kTellWaitingAfterMs) {
    return;
  }
  waiting_told_ = true;
  if (adapter_ != nullptr) {
    tell_requests_wait(*adapter_, documents_to_open_.size(), "MainWindow");
  }
}

void MainWindow::on_taskbar_notify(WPARAM /*wparam*/, LPARAM lparam) {
  // Right-click and the context menu pass, so the menu's cancel stays reachable.
  if (in_transfer_ > 0 && LOWORD(lparam) != WM_RBUTTONUP && LOWORD(lparam) != WM_CONTEXTMENU) {
    return;  // the flyout and the balloon's page wait for the transfer; the menu can cancel it
  }
  switch (LOWORD(lparam)) {
    case WM_LBUTTONUP:
      if (flyout_.visible()) {
        flyout_.hide();
      } else {
        flyout_.show();
      }
      break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
      show_menu();
      break;
    case NIN_BALLOONUSERCLICK:
      if (notification_url_ && adapter_ != nullptr) {
        adapter_->launch_browser(*notification_url_);
      }
      break;
    default:
      break;
  }
}

void MainWindow::on_timer(WPARAM wparam) {
  if (wparam == kOpenDocsTimerId) {
    KillTimer(hwnd(), kOpenDocsTimerId);
    post_message(hwnd(), WMAPP_OPENDOCS);
    return;
  }
  // The flyout's re-show timer; other timers are not ours.
  if (wparam == kHideFlyoutTimerId) {
    KillTimer(hwnd(), kHideFlyoutTimerId);
    flyout_.allow_show();
  }
}

void MainWindow::show_menu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) {
    return;
  }
  // A long transfer's progress, while one is shown: choosing it cancels the transfer. While a
  // transfer waits below this menu, nothing else may be chosen.
  UINT others = in_transfer_ > 0 ? MF_STRING | MF_GRAYED : MF_STRING;
  if (tooltip_) {
    std::string entry =
        fill_placeholders(_("Cancel: {transfer}"), {{"transfer", narrow(*tooltip_)}});
    AppendMenuW(menu, MF_STRING, kCommandCancelTransfer, widen(entry).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  AppendMenuW(menu, others, kCommandAbout, widen(_("About")).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, others, kCommandOpenDataFolder, widen(_("Open data folder")).c_str());
  AppendMenuW(menu, others, kCommandCleanUp, widen(_("Clean up local documents...")).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, others, kCommandQuit, widen(_("Quit")).c_str());
  POINT cursor{};
  GetCursorPos(&cursor);
  // Bringing the window forward before TrackPopupMenu, and posting WM_NULL after it, lets the menu
  // close when the user clicks elsewhere. The chosen entry arrives as WM_COMMAND.
  SetForegroundWindow(hwnd());
  TrackPopupMenu(menu, TPM_LEFTALIGN, cursor.x, cursor.y, 0, hwnd(), nullptr);
  post_message(hwnd(), WM_NULL);
  DestroyMenu(menu);
}

void MainWindow::on_command(WPARAM wparam, LPARAM /*lparam*/) {
  UINT command = LOWORD(wparam);
  // Cancel is handled before the transfer check, so it works while the other commands are refused.
  if (command == kCommandCancelTransfer) {
    TransferMeter::cancel_running();
    return;
  }
  if (in_transfer_ > 0) {
    main_logger()->info("Command {} refused while a transfer runs.", command);
    return;
  }
  switch (command) {
    case kCommandAbout:
      main_logger()->info("Info window opened.");
      if (adapter_ != nullptr) {
        adapter_->alert("Dovrin", fmt::format(fmt::runtime(_("Dovrin {version} for Windows")),
                                              fmt::arg("version", version_info().version)) +
                                      "\n" +
                                      _("Edits documents of your document server in your own "
                                        "desktop applications."));
      }
      return;
    case kCommandQuit:
      main_logger()->info("Goodbye!");
      // A handle that is already invalid counts as done; any other failure is raised.
      if (!DestroyWindow(hwnd()) && GetLastError() != ERROR_INVALID_WINDOW_HANDLE) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "DestroyWindow");
      }
      return;
    case kCommandOpenDataFolder:
      if (adapter_ != nullptr) {
        adapter_->reveal_app_data_folder();
      }
      return;
    case kCommandCleanUp:
      if (controller_ != nullptr) {
        try {
          controller_->cleanup_local_documents();
          controller_->view_store.cleanup_local_data(0);
        } catch (...) {
          unexpected_error("while cleaning up local documents");
        }
      }
      return;
    default:
      main_logger()->error("Unknown command {}", command);
  }
}

// The part after the first colon: "x:abc" gives "abc". Without a colon, the result is empty and
// the request is dropped.
std::string MainWindow::data_string_of(const std::wstring& text) {
  auto colon = text.find(L':');
  return colon == std::wstring::npos ? std::string() : narrow(text.substr(colon + 1));
}

void MainWindow::on_copydata(WPARAM wparam, LPARAM lparam) {
  main_logger()->info("on_copydata wparam={}, lparam={}", static_cast<long long>(wparam),
                      static_cast<long long>(lparam));
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (copy == nullptr || copy->lpData == nullptr) {
    return;
  }
  const auto* chars = static_cast<const wchar_t*>(copy->lpData);
  // The length is bounded by cbData, so data without a terminating NUL is never read past its end.
  size_t limit = copy->cbData / sizeof(wchar_t);
  size_t length = 0;
  while (length < limit && chars[length] != L'\0') {
    ++length;
  }
  std::wstring text(chars, length);
  std::string data = data_string_of(text);
  main_logger()->info("lpData={}", logged_data(narrow(text)));
  if (data.empty()) {
    return;
  }
  if (in_progress_.contains(data)) {
    // A twin of the request being handled right now (a second click on the same link).
    main_logger()->info("Already opening {}", logged_data(data));
    return;
  }
  if (std::find(documents_to_open_.begin(), documents_to_open_.end(), data) ==
      documents_to_open_.end()) {
    documents_to_open_.push_back(data);
  }
  // Starts the wait clock with the first request queued during a transfer.
  if (in_transfer_ > 0 && !waiting_since_) {
    waiting_since_ = GetTickCount64();
  }
}

void MainWindow::on_opendocs() {
  // Everything queued so far is taken out now: a request that arrives while these are handled
  // (in a dialog's nested loop) is opened by that loop's own WMAPP_OPENDOCS, and each is handed
  // to the controller exactly once, whatever its outcome.
  if (in_transfer_ > 0) {
    // Inside the menu's loop during a transfer: look again in a moment.
    SetTimer(hwnd(), kOpenDocsTimerId, 250, nullptr);
    return;
  }
  // Clears the announcement, so a later wait is told anew.
  waiting_since_.reset();
  waiting_told_ = false;
  std::vector<std::string> taken;
  taken.swap(documents_to_open_);
  for (const auto& data : taken) {
    // Erasing after handling lets a later request for the same data open again.
    if (controller_ == nullptr || !in_progress_.insert(data).second) {
      main_logger()->info("Already opening {}", logged_data(data));
      continue;
    }
    main_logger()->info("Opening {}", logged_data(data));
    try {
      controller_->register_and_handle(data);
    } catch (...) {
      unexpected_error("while opening " + logged_data(data));
    }
    in_progress_.erase(data);
  }
}

void MainWindow::unexpected_error(const std::string& during) {
  report_unexpected_error(adapter_, during);
}

// Must run inside a catch handler, since it logs std::current_exception. It swallows everything,
// so reporting never throws out of that handler.
void report_unexpected_error(OSAdapter* adapter, const std::string& during) {
  try {
    log_exception(*main_logger(), spdlog::level::err, "Unexpected error " + during + ".",
                  std::current_exception());
    if (adapter != nullptr) {
      adapter->alert(_("Unexpected error"),
                     _("An unexpected error occurred. It was recorded in the log.\n\nPlease "
                       "contact your support if this happens more often."));
    }
  } catch (...) {
    // Nothing more can be done here.
  }
}

}  // namespace dovrin::win32
