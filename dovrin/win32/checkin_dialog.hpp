// TEMPORARY stand-in until the dialog lands (not committed).
#pragma once
#include <optional>
#include <string>
#include <windows.h>
namespace dovrin::win32 {
class CheckinDialogBox {
 public:
  explicit CheckinDialogBox(const std::string& basename) : basename_(basename) {}
  int do_modal();
  bool confirmed() const { return confirmed_; }
  const std::optional<std::string>& comment() const { return comment_; }
  HWND hwnd() const { return nullptr; }
 private:
  std::string basename_;
  bool confirmed_ = false;
  std::optional<std::string> comment_;
};
}  // namespace dovrin::win32
