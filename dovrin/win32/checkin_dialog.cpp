#include "dovrin/win32/checkin_dialog.hpp"

#include <cwctype>
#include <string_view>
#include <utility>

#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// Predefined control classes of dialog templates, by atom.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kNoId = 0xFFFF;  // -1: a control nobody addresses

// Writes a DLGTEMPLATE and its DLGITEMTEMPLATEs into a buffer of WORDs.
class TemplateWriter {
 public:
  explicit TemplateWriter(std::vector<WORD>& out) : out_(out) {}

  void dialog(DWORD style, WORD items, RECT box, std::wstring_view title, WORD point_size,
              std::wstring_view font) {
    dword(style | DS_SETFONT);
    dword(0);  // extended style
    word(items);
    rect(box);
    word(0);  // no menu
    word(0);  // the standard dialog class
    text(title);
    word(point_size);
    text(font);
  }

  void item(WORD class_atom, std::wstring_view label, WORD id, RECT box, DWORD style) {
    if (out_.size() % 2 != 0) {
      word(0);  // every item starts on a DWORD boundary
    }
    dword(style);
    dword(0);  // extended style
    rect(box);
    word(id);
    word(0xFFFF);
    word(class_atom);
    text(label);
    word(0);  // no creation data
  }

 private:
  void word(WORD value) { out_.push_back(value); }
  void dword(DWORD value) {
    word(LOWORD(value));
    word(HIWORD(value));
  }
  // x, y, width and height in dialog units.
  void rect(RECT box) {
    for (LONG value : {box.left, box.top, box.right, box.bottom}) {
      word(static_cast<WORD>(static_cast<short>(value)));
    }
  }
  void text(std::wstring_view value) {
    out_.insert(out_.end(), value.begin(), value.end());
    word(0);
  }

  std::vector<WORD>& out_;
};

bool is_blank(std::wstring_view text) {
  for (wchar_t c : text) {
    if (!std::iswspace(c)) {
      return false;
    }
  }
  return true;
}

// The exit code of a WM_QUIT that the running dialog's loop took off the queue, if any. One per
// thread; a dialog inside a dialog keeps the outer one's and gives it back.
thread_local std::optional<WPARAM>* t_quit_seen = nullptr;

LRESULT CALLBACK watch_for_quit(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && wparam == PM_REMOVE && t_quit_seen != nullptr) {
    const auto* message = reinterpret_cast<const MSG*>(lparam);
    if (message->message == WM_QUIT) {
      *t_quit_seen = message->wParam;
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

CheckinDialogBox::CheckinDialogBox(const std::string& basename) {
  std::wstring question = widen(fill_placeholders(
      _("Finished editing \"{document}\". Would you like to check in the document?"),
      {{"document", basename}}));
  TemplateWriter writer(template_);
  writer.dialog(DS_CENTER | DS_MODALFRAME | WS_CAPTION | WS_POPUP | WS_VISIBLE, 5, {0, 0, 227, 116},
                widen(_("Checkin document")), 8, L"MS Shell Dlg");
  writer.item(kStaticClass, question, kNoId, {10, 5, 205, 36}, WS_CHILD | WS_VISIBLE);
  writer.item(kButtonClass, widen(_("Yes")), IDOK, {115, 98, 45, 14},
              WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON);
  writer.item(kButtonClass, widen(_("No")), IDCANCEL, {170, 98, 45, 14}, WS_CHILD | WS_VISIBLE);
  writer.item(kStaticClass, widen(_("Comment:")), kNoId, {10, 43, 38, 9}, WS_CHILD | WS_VISIBLE);
  // Without ES_AUTOVSCROLL the field stops taking line breaks once it is full (three lines).
  writer.item(kEditClass, L"", kCommentId, {10, 53, 205, 31},
              WS_VISIBLE | WS_CHILD | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN |
                  ES_AUTOVSCROLL);
}

int CheckinDialogBox::do_modal() {
  confirmed_ = false;
  comment_.reset();

  std::optional<WPARAM> quit_seen;
  std::optional<WPARAM>* outer = std::exchange(t_quit_seen, &quit_seen);
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, watch_for_quit, nullptr, GetCurrentThreadId());
  INT_PTR result =
      DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(template_.data()), nullptr,
                              dialog_proc, reinterpret_cast<LPARAM>(this));
  if (hook != nullptr) {
    UnhookWindowsHookEx(hook);
  }
  t_quit_seen = outer;

  if (quit_seen) {
    // The quit was meant for the loop that runs the agent: make sure exactly one is pending for
    // it, whether or not the dialog manager posted it again.
    MSG pending{};
    WPARAM exit_code = *quit_seen;
    if (PeekMessageW(&pending, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      exit_code = pending.wParam;
    }
    PostQuitMessage(static_cast<int>(exit_code));
    main_logger()->info("CheckinDialogBox#do_modal() -> quit while open [result={}]", result);
  } else if (result == -1) {
    main_logger()->error("CheckinDialogBox#do_modal() -> failed [error={}]", GetLastError());
  }
  return static_cast<int>(result);
}

INT_PTR CALLBACK CheckinDialogBox::dialog_proc(HWND hwnd, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  auto* self = reinterpret_cast<CheckinDialogBox*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      self = reinterpret_cast<CheckinDialogBox*>(lparam);
      SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
      self->on_init_dialog(hwnd);
      return FALSE;  // focus stays where the dialog manager put it
    case WM_COMMAND:
      if (self != nullptr) {
        self->on_command(LOWORD(wparam));
      }
      return TRUE;
    case WM_CLOSE:
      EndDialog(hwnd, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

void CheckinDialogBox::on_init_dialog(HWND hwnd) {
  hwnd_ = hwnd;
  // Centre on the desktop, keeping the size, and stay above every other window: the question
  // comes when the editor has just closed and nothing else of ours is in front.
  HWND desktop = GetDesktopWindow();
  RECT screen{};
  RECT own{};
  if (GetWindowRect(desktop, &screen) && GetWindowRect(hwnd, &own)) {
    POINT centre{(screen.right - screen.left) / 2, (screen.bottom - screen.top) / 2};
    ClientToScreen(desktop, &centre);
    LONG width = own.right - own.left;
    LONG height = own.bottom - own.top;
    MoveWindow(hwnd, centre.x - width / 2, centre.y - height / 2, width, height, FALSE);
  }
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
}

void CheckinDialogBox::on_command(WORD id) {
  if (id != IDOK && id != IDCANCEL) {
    return;
  }
  HWND edit = GetDlgItem(hwnd_, kCommentId);
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      GetDlgItemTextW(hwnd_, kCommentId, text.data(), static_cast<int>(text.size()))));
  if (!is_blank(text)) {
    comment_ = narrow(text);
  }
  confirmed_ = id == IDOK;
  EndDialog(hwnd_, id);
}

}  // namespace dovrin::win32
