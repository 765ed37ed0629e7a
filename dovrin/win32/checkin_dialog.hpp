// The question asked after an edited document was uploaded and unlocked: check it in on the
// server, with an optional comment? A modal dialog built from an in-memory template.
//
// Threads: the thread that runs the agent's windows (the main thread); do_modal runs a nested
// message loop, so other messages of that thread are dispatched meanwhile.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace dovrin::win32 {

class CheckinDialogBox {
 public:
  static constexpr int kCommentId = 1000;

  explicit CheckinDialogBox(const std::string& basename);  // UTF-8
  CheckinDialogBox(const CheckinDialogBox&) = delete;
  CheckinDialogBox& operator=(const CheckinDialogBox&) = delete;

  // Runs the dialog and answers what the dialog manager answered: 1 for Yes, 2 for No or Escape,
  // 0 for the close box, -1 when the dialog could not be created. A WM_QUIT arriving while it
  // runs ends it too (with 1 under some systems): it is posted again for the caller's loop, and
  // confirmed() stays false.
  int do_modal();
  // True only when the user pressed Yes: the one answer that may check a document in.
  bool confirmed() const { return confirmed_; }
  // The comment exactly as typed (UTF-8, line breaks as "\r\n"); set only when the dialog was
  // left with Yes or No and the comment is not blank.
  const std::optional<std::string>& comment() const { return comment_; }
  // The dialog's window from WM_INITDIALOG on.
  HWND hwnd() const { return hwnd_; }

 private:
  static INT_PTR CALLBACK dialog_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void on_init_dialog(HWND hwnd);
  void on_command(WORD id);

  std::vector<WORD> template_;  // DLGTEMPLATE and its items, DWORD-aligned
  std::optional<std::string> comment_;
  bool confirmed_ = false;
  HWND hwnd_ = nullptr;
};

}  // namespace dovrin::win32
