// The check-in dialog, driven from a second thread the way a user (or the end-to-end test) drives
// it: find it by its title, type into the comment field, press a button.
#include "dovrin/win32/checkin_dialog.hpp"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace dovrin::win32 {
namespace {

enum class Action { Yes, No, CloseBox, Quit };

struct Case {
  const char* what;
  const wchar_t* typed;
  Action action;
  int result;  // -2: whatever the dialog manager answers
  bool confirmed;
  std::optional<std::string> comment;
};

// The dialog once it is shown: its window exists before its controls and WM_INITDIALOG.
HWND wait_for_dialog() {
  for (int i = 0; i < 1000; ++i) {
    if (HWND hwnd = FindWindowW(L"#32770", L"Checkin document"); hwnd && IsWindowVisible(hwnd)) {
      return hwnd;
    }
    Sleep(10);
  }
  return nullptr;
}

std::wstring window_text(HWND hwnd) {
  wchar_t buffer[512] = {};
  SendMessageW(hwnd, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

TEST(CheckinDialogTest, AnswersAndComments) {
  const Case kCases[] = {
      {"Yes with a comment of five lines", L"one\r\ntwo\r\nthree\r\nfour\r\nfive", Action::Yes, 1,
       true, "one\r\ntwo\r\nthree\r\nfour\r\nfive"},
      {"Yes with a non-ASCII comment", L"Gr\u00fc\u00dfe  ", Action::Yes, 1, true,
       "Gr\xc3\xbc\xc3\x9f"
       "e  "},
      {"Yes with a blank comment", L"  \r\n\t\r\n ", Action::Yes, 1, true, std::nullopt},
      {"No with a comment", L"keep it", Action::No, 2, false, "keep it"},
      {"close box after typing", L"dropped", Action::CloseBox, 0, false, std::nullopt},
      {"quit while open", L"dropped", Action::Quit, -2, false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CheckinDialogBox dialog("report.docx");
    DWORD thread = GetCurrentThreadId();
    std::atomic<bool> found = false;
    std::jthread driver([&] {
      HWND hwnd = wait_for_dialog();
      if (hwnd == nullptr) {
        return;
      }
      found = true;
      // Typed key by key: the field's own limits apply to typing, not to WM_SETTEXT.
      HWND edit = GetDlgItem(hwnd, CheckinDialogBox::kCommentId);
      for (const wchar_t* p = c.typed; *p != L'\0'; ++p) {
        if (*p != L'\n') {  // Enter is one '\r'; the field writes "\r\n"
          SendMessageW(edit, WM_CHAR, *p, 1);
        }
      }
      switch (c.action) {
        case Action::Yes:
          PostMessageW(GetDlgItem(hwnd, IDOK), BM_CLICK, 0, 0);
          break;
        case Action::No:
          PostMessageW(GetDlgItem(hwnd, IDCANCEL), BM_CLICK, 0, 0);
          break;
        case Action::CloseBox:
          PostMessageW(hwnd, WM_CLOSE, 0, 0);
          break;
        case Action::Quit:
          PostThreadMessageW(thread, WM_QUIT, 7, 0);
          break;
      }
    });
    int result = dialog.do_modal();
    driver.join();
    ASSERT_TRUE(found);
    if (c.result != -2) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(dialog.confirmed(), c.confirmed);
    EXPECT_EQ(dialog.comment(), c.comment);

    // Only a quit leaves a WM_QUIT behind, once, with its exit code, for the caller's loop.
    int quits = 0;
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        ++quits;
        EXPECT_EQ(message.wParam, 7u);
      }
    }
    EXPECT_EQ(quits, c.action == Action::Quit ? 1 : 0);
  }
}

TEST(CheckinDialogTest, NamesTheDocumentCentredAndOnTop) {
  CheckinDialogBox dialog("Bericht {2024}.docx");
  std::wstring question;
  LONG_PTR ex_style = 0;
  RECT own{};
  std::jthread driver([&] {
    HWND hwnd = wait_for_dialog();
    if (hwnd == nullptr) {
      return;
    }
    question = window_text(GetWindow(hwnd, GW_CHILD));
    ex_style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    GetWindowRect(hwnd, &own);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(dialog.do_modal(), 0);
  driver.join();
  EXPECT_EQ(question,
            L"Finished editing \"Bericht {2024}.docx\". Would you like to check in the document?");
  EXPECT_NE(ex_style & WS_EX_TOPMOST, 0);
  RECT screen{};
  GetWindowRect(GetDesktopWindow(), &screen);
  EXPECT_LE(std::abs((own.left + own.right) / 2 - (screen.left + screen.right) / 2), 1);
  EXPECT_LE(std::abs((own.top + own.bottom) / 2 - (screen.top + screen.bottom) / 2), 1);
  EXPECT_NE(dialog.hwnd(), nullptr);
}

// Enter in the comment field goes through the dialog's own loop as a key: it must start a new
// line, not press the default button.
TEST(CheckinDialogTest, EnterInTheCommentStartsANewLine) {
  CheckinDialogBox dialog("report.docx");
  std::wstring text;
  bool still_open = false;
  std::jthread driver([&] {
    HWND hwnd = wait_for_dialog();
    if (hwnd == nullptr) {
      return;
    }
    HWND edit = GetDlgItem(hwnd, CheckinDialogBox::kCommentId);
    SendMessageW(edit, WM_CHAR, L'a', 1);
    PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
    for (int i = 0; i < 100 && window_text(edit) == L"a"; ++i) {
      Sleep(10);
    }
    SendMessageW(edit, WM_CHAR, L'b', 1);
    text = window_text(edit);
    still_open = IsWindowVisible(hwnd) != FALSE;
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(dialog.do_modal(), 0);
  driver.join();
  EXPECT_TRUE(still_open);
  EXPECT_EQ(text, L"a\r\nb");
  EXPECT_FALSE(dialog.confirmed());
}

}  // namespace
}  // namespace dovrin::win32
