// The resident instance's hidden main window: the address of every hand-off from a later start
// (WM_COPYDATA, then WMAPP_OPENDOCS), of the synchronisation ticks, of the notification icon's
// callbacks and of its menu's commands; it also owns the notification icon and the flyout.
//
// Hand-off: WM_COPYDATA only queues the data string (so the sender is released at once);
// WMAPP_OPENDOCS takes every queued string out and hands each to the controller exactly once. A
// request that arrives while another is being handled (inside a dialog's nested loop) is opened
// by that nested WMAPP_OPENDOCS; a data string already being handled is not handled twice.
//
// While a transfer runs, its wait hook (transfer_wait) answers hand-offs and takes the icon's
// callbacks and the menu's commands, so that the menu's first entry can cancel the transfer.
// Nothing else runs the controller from there: other commands are refused, queued requests are
// opened once the transfer has ended, and the user is told after a moment that they wait.
//
// Threads: the main thread only.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dovrin/win32/flyout.hpp"
#include "dovrin/win32/window.hpp"

namespace dovrin {
class Controller;
class OSAdapter;
}  // namespace dovrin

namespace dovrin::win32 {

// Menu command ids of the notification icon's menu.
inline constexpr UINT kCommandAbout = 1023;
inline constexpr UINT kCommandQuit = 1024;
inline constexpr UINT kCommandOpenDataFolder = 1025;
inline constexpr UINT kCommandCleanUp = 1026;
inline constexpr UINT kCommandCancelTransfer = 1027;

// Logs the exception being handled with its trace (and so reports it) and tells the user; the
// agent goes on. Called from a catch block.
void report_unexpected_error(OSAdapter* adapter, const std::string& during);

class MainWindow : public Window {
 public:
  explicit MainWindow(HINSTANCE instance = nullptr);
  ~MainWindow() override;

  void set_controller(Controller* controller) {
    controller_ = controller;
    flyout_.set_controller(controller);
  }
  void set_adapter(OSAdapter* adapter) { adapter_ = adapter; }

  // Adds the notification icon (again after the shell restarted).
  void do_create_icon();
  // The icon's tooltip (a long transfer's progress, or nothing for the usual "Dovrin"); kept for
  // an icon added again.
  void set_tooltip(const std::optional<std::wstring>& text);
  std::wstring tooltip() const;
  // The address a click on the last balloon opens; replaced by every notification.
  void set_notification_url(std::optional<std::string> url) { notification_url_ = std::move(url); }
  const std::optional<std::string>& notification_url() const { return notification_url_; }

  // The data strings received and not yet handed to the controller.
  const std::vector<std::string>& documents_to_open() const { return documents_to_open_; }

  // The list of the documents being edited, shown by a left click on the icon.
  FlyoutWindow& flyout() { return flyout_; }

  // The wait hook of the main thread's transfers.
  void transfer_wait();

  // The data string a hand-off text carries: everything after its first ":".
  static std::string data_string_of(const std::wstring& text);

 protected:
  const wchar_t* class_name() const override { return L"Dovrin"; }
  const wchar_t* window_name() const override { return L"Dovrin"; }

 private:
  void on_taskbar_notify(WPARAM wparam, LPARAM lparam);
  void on_command(WPARAM wparam, LPARAM lparam);
  void on_copydata(WPARAM wparam, LPARAM lparam);
  void on_opendocs();
  void on_destroy();
  void show_menu();
  void on_timer(WPARAM wparam);
  // Shows and logs an error that escaped the controller; the agent goes on.
  void unexpected_error(const std::string& during);

  Controller* controller_ = nullptr;
  OSAdapter* adapter_ = nullptr;
  UINT msg_taskbar_created_;
  std::vector<std::string> documents_to_open_;
  std::set<std::string> in_progress_;
  std::optional<std::string> notification_url_;
  bool icon_added_ = false;
  std::optional<std::wstring> tooltip_;
  int in_transfer_ = 0;
  std::optional<ULONGLONG> waiting_since_;  // a request came during a transfer and waits
  bool waiting_told_ = false;
  FlyoutWindow flyout_;
};

}  // namespace dovrin::win32
