// The flyout: a small popup above the notification icon that lists the documents being edited;
// a double click on one opens it again in its editor. It is created anew on every show and
// destroyed on every hide; once hidden it cannot show again for one double-click time, so that a
// click on the icon while it is open closes it rather than reopening it.
//
// Each row keeps the checksum of its document: a double click opens the document the row showed,
// or nothing when that document has gone meanwhile.
//
// Where the icon is: the shell's answer (Shell_NotifyIconGetRect, looked up at run time because
// not every system has it); without one, the corner of the primary monitor's work area. Tests
// replace the query.
//
// Threads: the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovrin/win32/window.hpp"

namespace dovrin {
class Controller;
class Document;
}  // namespace dovrin

namespace dovrin::win32 {

inline constexpr UINT_PTR kHideFlyoutTimerId = 1;
inline constexpr int kListControlId = 1027;

// The screen rectangle of the notification icon of `window` and `id`; none when unknown.
using IconRectQuery = std::function<std::optional<RECT>(HWND window, UINT id)>;
void set_icon_rect_query(IconRectQuery query);  // null: the system's

// Where a popup of `size` goes beside `anchor` (the icon's rectangle) inside `work_area`: above
// the icon, centred on it, moved inside the work area where it would leave it.
POINT popup_position(const RECT& anchor, SIZE size, const RECT& work_area);

// The system list view inside the flyout.
class ListView : public Window {
 public:
  explicit ListView(Window* parent) : Window(parent) {
    hmenu_ = reinterpret_cast<HMENU>(static_cast<INT_PTR>(kListControlId));
  }
  // Creates the list over the flyout's client area, with one column "Documents".
  void setup();
  // Fills the rows with the documents' file names.
  void update_documents(const std::vector<std::shared_ptr<Document>>& documents);

  int row_count() const;
  std::wstring row_text(int row) const;

 protected:
  const wchar_t* class_name() const override;
};

class FlyoutWindow : public Window {
 public:
  explicit FlyoutWindow(Window* parent);

  void set_controller(Controller* controller) { controller_ = controller; }

  void show();
  void hide();
  bool visible() const;
  bool can_show() const { return can_show_; }
  // The re-show timer has fired.
  void allow_show() { can_show_ = true; }

  const ListView& list() const { return list_view_; }
  // The checksums of the rows' documents, in row order.
  const std::vector<std::string>& row_checksums() const { return row_checksums_; }

 protected:
  const wchar_t* class_name() const override { return L"NotificationFlyout"; }
  const wchar_t* window_name() const override { return L"NotificationFlyout"; }

 private:
  void on_activate(WPARAM wparam);
  void on_notify(LPARAM lparam);
  // Moves the flyout beside the icon and shows it; false when it cannot be placed.
  bool place();

  Controller* controller_ = nullptr;
  bool can_show_ = true;
  ListView list_view_;
  std::vector<std::string> row_checksums_;
};

}  // namespace dovrin::win32
