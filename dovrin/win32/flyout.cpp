/*
 * Shows the notification icon's popup list of tracked documents. To place it, icon_rect_query
 * gives the icon's rectangle, or the work area's corner is used; then the system's popup
 * calculation, or else popup_position, picks the spot. show creates, places, focuses and fills the
 * window, and records each row's document checksum. Losing activation posts a hide to the parent;
 * hide destroys the window and blocks showing until the parent's timer allows it again. A double
 * click maps the row back through its checksum to the controller's store.
 */
#include "dovrin/win32/flyout.hpp"

#include <algorithm>
#include <system_error>

#include <commctrl.h>
#include <shellapi.h>

#include "dovrin/controller.hpp"
#include "dovrin/document.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// Shell_NotifyIconGetRect, where the system has it.
std::optional<RECT> system_icon_rect(HWND window, UINT id) {
  using GetRect = HRESULT(WINAPI*)(const NOTIFYICONIDENTIFIER*, RECT*);
  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  // Looking the function up by name at run time keeps this working on systems whose shell32 lacks
  // it; a missing export gives nothing, as a failed call does.
  auto get_rect = shell != nullptr ? reinterpret_cast<GetRect>(reinterpret_cast<void*>(
                                         GetProcAddress(shell, "Shell_NotifyIconGetRect")))
                                   : nullptr;
  if (get_rect == nullptr) {
    return std::nullopt;
  }
  NOTIFYICONIDENTIFIER identifier{};
  identifier.cbSize = sizeof identifier;
  identifier.hWnd = window;
  identifier.uID = id;
  RECT rect{};
  if (FAILED(get_rect(&identifier, &rect))) {
    return std::nullopt;
  }
  return rect;
}

IconRectQuery& icon_rect_query() {
  // A function-local static, so the system query is in place before the first lookup, and
  // set_icon_rect_query can later replace it.
  static IconRectQuery query = system_icon_rect;
  return query;
}

RECT primary_work_area() {
  RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  // If SystemParametersInfoW fails, the whole primary screen, set just above, remains the area.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

// CalculatePopupWindowPosition, where the system has it.
std::optional<POINT> system_popup_position(const RECT& icon, SIZE size) {
  using Calculate = BOOL(WINAPI*)(const POINT*, const SIZE*, UINT, RECT*, RECT*);
  HMODULE user = GetModuleHandleW(L"user32.dll");
  auto calculate = user != nullptr ? reinterpret_cast<Calculate>(reinterpret_cast<void*>(
                                         GetProcAddress(user, "CalculatePopupWindowPosition")))
                                   : nullptr;
  if (calculate == nullptr) {
    return std::nullopt;
  }
  // The system calculation is anchored at the icon's centre, keeps the icon's rectangle uncovered
  // and keeps the popup inside the work area.
  POINT anchor{(icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2};
  RECT exclude = icon;
  RECT out{};
  if (!calculate(&anchor, &size, TPM_VERTICAL | TPM_VCENTERALIGN | TPM_CENTERALIGN | TPM_WORKAREA,
                 &exclude, &out)) {
    return std::nullopt;
  }
  return POINT{out.left, out.top};
}

}  // namespace

void set_icon_rect_query(IconRectQuery query) {
  // An empty function restores the system query, so a replacement can be undone by passing null.
  icon_rect_query() = query ? std::move(query) : IconRectQuery(system_icon_rect);
}

POINT popup_position(const RECT& anchor, SIZE size, const RECT& work_area) {
  // Example: anchor {100, 500, 116, 516}, size 300x400, work area {0, 0, 1920, 1040}: the centre
  // is 108 and left is -42. Since 500 - 400 = 100 lies inside the area, top is 100; after
  // clamping, left is 0 and top stays 100.
  const LONG centre = (anchor.left + anchor.right) / 2;
  LONG left = centre - size.cx / 2;
  // Above the icon where there is room, else below it.
  LONG top = anchor.top - size.cy >= work_area.top ? anchor.top - size.cy : anchor.bottom;
  // Each coordinate is first capped at the far edge and then raised to the near one, so a popup
  // wider or taller than the work area is pinned to its left or top edge.
  left = std::max(work_area.left, std::min(left, work_area.right - size.cx));
  top = std::max(work_area.top, std::min(top, work_area.bottom - size.cy));
  return {left, top};
}

const wchar_t* ListView::class_name() const {
  return WC_LISTVIEWW;
}

void ListView::setup() {
  RECT client{};
  GetClientRect(parent_->hwnd(), &client);
  create(WS_CHILD | WS_VISIBLE | WS_BORDER | WS_HSCROLL | WS_VSCROLL | LVS_SINGLESEL |
             LVS_SHOWSELALWAYS | LVS_REPORT,
         0, 0, client.right - client.left, client.bottom - client.top);
  if (hwnd() == nullptr) {
    return;
  }
  auto extended = SendMessageW(hwnd(), LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
  // Full-row selection is added to whatever extended styles the control already has.
  SendMessageW(hwnd(), LVM_SETEXTENDEDLISTVIEWSTYLE, 0, extended | LVS_EX_FULLROWSELECT);
  std::wstring header = widen(_("Documents"));
  LVCOLUMNW column{};
  column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
  column.fmt = LVCFMT_LEFT;
  // The single column spans the whole client width.
  column.cx = client.right - client.left;
  column.pszText = header.data();
  SendMessageW(hwnd(), LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  UpdateWindow(parent_->hwnd());
}

void ListView::update_documents(const std::vector<std::shared_ptr<Document>>& documents) {
  if (hwnd() == nullptr) {
    return;
  }
  SendMessageW(hwnd(), LVM_DELETEALLITEMS, 0, 0);
  // New rows are numbered starting from the control's current item count.
  int index = static_cast<int>(SendMessageW(hwnd(), LVM_GETITEMCOUNT, 0, 0));
  for (const auto& doc : documents) {
    std::wstring name = doc->filename.filename().wstring();
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index++;
    item.iSubItem = 0;
    item.pszText = name.data();
    SendMessageW(hwnd(), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  UpdateWindow(parent_->hwnd());
}

int ListView::row_count() const {
  return hwnd() != nullptr ? static_cast<int>(SendMessageW(hwnd(), LVM_GETITEMCOUNT, 0, 0)) : 0;
}

std::wstring ListView::row_text(int row) const {
  // Texts longer than the buffer are cut to 1023 characters plus the terminator.
  wchar_t text[1024] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = static_cast<int>(std::size(text));
  SendMessageW(hwnd(), LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return text;
}

FlyoutWindow::FlyoutWindow(Window* parent) : Window(parent), list_view_(this) {
  on(WM_ACTIVATE, [this](WPARAM wparam, LPARAM) { on_activate(wparam); });
  on(WM_NOTIFY, [this](WPARAM, LPARAM lparam) { on_notify(lparam); });
}

bool FlyoutWindow::visible() const {
  return hwnd() != nullptr && IsWindowVisible(hwnd());
}

void FlyoutWindow::show() {
  // There is no window while hidden; a show while the flyout is open, or while showing is blocked
  // after a hide, does nothing.
  if (!can_show_ || hwnd() != nullptr) {
    return;
  }
  // Created at 300 by 400 at the origin; place then moves it without changing its size.
  if (create(WS_POPUP | WS_THICKFRAME, 0, 0, 300, 400) == nullptr) {
    return;
  }
  main_logger()->info("Flyout created.");
  // A window that cannot be placed is destroyed and forgotten, so the next show creates it afresh.
  if (!place()) {
    DestroyWindow(hwnd());
    forget_hwnd();
    return;
  }
  if (!SetForegroundWindow(hwnd())) {
    DWORD error = GetLastError();
    // Only a real error throws; a refusal with access denied, or with no error code, leaves the
    // flyout shown without focus.
    if (error != 0 && error != ERROR_ACCESS_DENIED) {
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "SetForegroundWindow");
    }
  }
  list_view_.setup();
  std::vector<std::shared_ptr<Document>> documents;
  if (controller_ != nullptr) {
    documents = controller_->documents();
  }
  list_view_.update_documents(documents);
  // row_checksums_ is rebuilt in the same order as the rows, so row i's checksum is at index i; a
  // document without a checksum gets an empty entry.
  row_checksums_.clear();
  for (const auto& doc : documents) {
    row_checksums_.push_back(doc->checksum().value_or(""));
  }
}

bool FlyoutWindow::place() {
  RECT window{};
  GetWindowRect(hwnd(), &window);
  SIZE size{window.right - window.left, window.bottom - window.top};
  // The query is made for icon id 0 of the parent window.
  std::optional<RECT> icon = icon_rect_query()(parent_->hwnd(), 0);
  const RECT work = primary_work_area();
  if (!icon) {
    // No answer from the shell: the corner of the work area, where the icons are.
    main_logger()->info(
        "Shell_NotifyIconGetRect failed; the flyout goes to the work area's corner.");
    // The fallback icon is the one-pixel square in the bottom right corner of the work area.
    icon = RECT{work.right - 1, work.bottom - 1, work.right, work.bottom};
  }
  std::optional<POINT> at = system_popup_position(*icon, size);
  if (!at) {
    at = popup_position(*icon, size, work);
  }
  return SetWindowPos(hwnd(), HWND_TOPMOST, at->x, at->y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW) !=
         FALSE;
}

void FlyoutWindow::hide() {
  if (hwnd() != nullptr && !DestroyWindow(hwnd())) {
    DWORD error = GetLastError();
    // A handle that is already gone is ignored; any other failure throws.
    if (error != ERROR_INVALID_WINDOW_HANDLE) {
      throw std::system_error(static_cast<int>(error), std::system_category(), "DestroyWindow");
    }
  }
  forget_hwnd();
  row_checksums_.clear();
  // Showing stays blocked until the timer set here, one double-click time long, fires on the
  // parent and allow_show is called.
  can_show_ = false;
  SetTimer(parent_->hwnd(), kHideFlyoutTimerId, GetDoubleClickTime(), nullptr);
}

void FlyoutWindow::on_activate(WPARAM wparam) {
  if (LOWORD(wparam) == WA_INACTIVE) {
    // The hide is posted to the parent instead of done here, so the window is destroyed only after
    // this activation message has returned.
    post_message(parent_->hwnd(), WMAPP_HIDEFLYOUT);
  }
}

void FlyoutWindow::on_notify(LPARAM lparam) {
  const auto* activated = reinterpret_cast<const NMITEMACTIVATE*>(lparam);
  if (activated == nullptr || activated->hdr.code != static_cast<UINT>(NM_DBLCLK)) {
    return;
  }
  const int row = activated->iItem;
  main_logger()->info("Double click on {}", row);
  // A row outside the recorded checksums (such as -1, for a double click on no item) or a missing
  // controller means there is nothing to open.
  if (row < 0 || static_cast<size_t>(row) >= row_checksums_.size() || controller_ == nullptr) {
    return;
  }
  // The row's own document, whatever the list holds now; gone meanwhile: nothing to open.
  auto doc = controller_->store.get_document(row_checksums_[static_cast<size_t>(row)]);
  if (!doc) {
    main_logger()->info("Double click on {}: the document is no longer tracked", row);
    return;
  }
  controller_->open(*doc);
}

}  // namespace dovrin::win32
