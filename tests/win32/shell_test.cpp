// The Windows shell's pieces in one process: request arguments and hand-off texts, the hand-off
// queue of the main window against a real controller, the launch schedule, the editor table and
// the addresses a browser may be sent to.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <commctrl.h>
#include <gtest/gtest.h>

#include "dovrin/controller.hpp"
#include "dovrin/document.hpp"
#include "dovrin/win32/application.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/flyout.hpp"
#include "dovrin/win32/main_window.hpp"
#include "dovrin/win32/os_adapter.hpp"
#include "dovrin/win32/wide.hpp"
#include "dovrin/win32/window.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::win32 {
namespace {

std::string current_directory() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
  return narrow(std::wstring(buffer, n));
}

TEST(RequestArgumentTest, DataStringsStayAsTheyAreAndPathsBecomeAbsolute) {
  const std::string long_token = "dv:" + std::string(1300, 'a') + "." + std::string(40, 'b') + ".";
  struct Row {
    std::string given, expected;
  } rows[] = {
      {"dv:abc.def.", "dv:abc.def."},  // the trailing dot stays
      {"dv:abc/def", "dv:abc/def"},    // no slash turns into a backslash
      {long_token, long_token},        // longer than MAX_PATH
      {"C:\\Temp\\offer.zem", "C:\\Temp\\offer.zem"},
      {"sub\\offer.zem",
       current_directory() + (current_directory().ends_with("\\") ? "" : "\\") + "sub\\offer.zem"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(absolute_argument(row.given), row.expected) << row.given.substr(0, 40);
  }
}

TEST(RequestArgumentTest, HandOffTextGivesEverythingAfterTheFirstColon) {
  EXPECT_EQ(MainWindow::data_string_of(L"dv-open:C:\\x\\a.zem"), "C:\\x\\a.zem");
  EXPECT_EQ(MainWindow::data_string_of(L"dv-open:dv:a.b:c"), "dv:a.b:c");
  EXPECT_EQ(MainWindow::data_string_of(L"dv-open:dv:Gr\u00fc\u00dfe"),
            "dv:Gr\xc3\xbc\xc3\x9f"
            "e");
  EXPECT_EQ(MainWindow::data_string_of(L"no colon"), "");
}

TEST(LaunchScheduleTest, PausesGrowByHalfAndAreCapped) {
  std::vector<double> waits;
  set_poll_wait([&](double s) { waits.push_back(s); });
  int calls = 0;
  EXPECT_FALSE(poll(10, [&] { return ++calls < 0; }));
  EXPECT_EQ(calls, 10);
  double total = 0;
  for (double w : waits) {
    total += w;
  }
  EXPECT_EQ(waits.size(), 9u);
  EXPECT_NEAR(total, 37.44, 0.01);

  waits.clear();
  calls = 0;
  EXPECT_TRUE(poll(
      5, [&] { return ++calls == 3; }, 0.6));
  EXPECT_EQ(waits, (std::vector<double>{0.5, 0.6}));
  set_poll_wait(nullptr);
}

TEST(EditorTableTest, KeysAndTheirVariants) {
  EXPECT_EQ(editors().size(), 28u);
  ASSERT_NE(find_editor(L"NOTEPAD.EXE"), nullptr);
  EXPECT_NE(find_editor(L"NOTEPAD.EXE")->make, nullptr);
  // Windows reports a program in the case it was installed with.
  EXPECT_EQ(find_editor(L"notepad.exe"), find_editor(L"NOTEPAD.EXE"));
  EXPECT_NE(find_editor(L"SingleDocumentEditorProcess"), nullptr);
  EXPECT_EQ(find_editor(L"WORDPAD.EXE"), nullptr);
  EXPECT_EQ(find_editor(L"NOTEPAD"), nullptr);

  struct Row {
    const wchar_t* program;
    const wchar_t* extension;
    const wchar_t* key;
  } rows[] = {
      {L"EXCEL.EXE", L".xls", L"EXCEL.EXE-ROT"},       {L"EXCEL.EXE", L".xlsx", L"EXCEL.EXE"},
      {L"POWERPNT.EXE", L".ppt", L"POWERPNT.EXE-ROT"}, {L"VISIO.EXE", L".vsd", L"VISIO.EXE-ROT"},
      {L"excel.exe", L".XLS", L"EXCEL.EXE-ROT"},       {L"WINWORD.EXE", L".doc", L"WINWORD.EXE"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(editor_key_for(row.program, row.extension), row.key) << narrow(row.program);
  }
}

TEST(BrowserAddressTest, OnlyWebAddresses) {
  struct Row {
    const char* url;
    bool web;
  } rows[] = {
      {"http://dms.example/docs/1", true},
      {"HTTPS://dms.example/", true},
      {"file:///C:/Windows/system32/calc.exe", false},
      {"C:\\Windows\\system32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"http:", false},
      {"ms-settings:", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_web_address(row.url), row.web) << row.url;
  }
}

// Presses OK in the first message box with `title` that comes up within a few seconds; answers
// whether one came.
std::thread press_ok_in(const std::wstring& title, std::atomic<bool>& seen) {
  return std::thread([title, &seen] {
    for (int i = 0; i < 100; ++i) {
      if (HWND box = FindWindowW(L"#32770", title.c_str())) {
        seen = true;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(50);
    }
  });
}

TEST(ViewerTest, FileTypesThatRunProgramsAreNotOpened) {
  test::TempDir dir;
  MainWindow window;
  WindowsOSAdapter adapter(window);
  for (const char* name : {"tool.exe", "setup.bat", "Bericht.js"}) {
    Document doc(dir.path() / name, Document::fresh_metadata());
    std::atomic<bool> seen{false};
    std::thread presser = press_ok_in(L"Document not opened", seen);
    EXPECT_NO_THROW(adapter.launch_viewer(doc)) << name;
    presser.join();
    EXPECT_TRUE(seen) << name;
  }
}

TEST(PostMessageTest, AFailedPostIsRaised) {
  EXPECT_THROW(post_message(reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7fff0)), WM_NULL),
               std::system_error);
}

// The main window with a real controller over a fake adapter. Requests are malformed data
// strings: each one handed to the controller ends in exactly one alert.
class HandOffQueueTest : public test::Sandbox {
 protected:
  void SetUp() override {
    adapter_ = std::make_unique<test::FakeOSAdapter>(sandbox());
    controller_ = std::make_unique<Controller>(sandbox() / "Documents", *adapter_);
    window_.register_class();
    ASSERT_NE(window_.create(WS_OVERLAPPED), nullptr);
    window_.set_controller(controller_.get());
  }
  void TearDown() override { window_.set_controller(nullptr); }

  void copy(const std::string& data) {
    std::wstring text = L"dv-open:" + widen(data);
    COPYDATASTRUCT cds{0, static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), text.data()};
    SendMessageW(window_.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  }
  void open() { SendMessageW(window_.hwnd(), WMAPP_OPENDOCS, 0, 0); }

  std::unique_ptr<test::FakeOSAdapter> adapter_;
  std::unique_ptr<Controller> controller_;
  MainWindow window_;
};

TEST_F(HandOffQueueTest, EachRequestReachesTheControllerExactlyOnce) {
  copy("dv:first");
  copy("dv:first");  // the same string twice before it is opened
  open();
  EXPECT_EQ(adapter_->alerts.size(), 1u);
  open();  // nothing queued: nothing happens, and the failed one is not run again
  EXPECT_EQ(adapter_->alerts.size(), 1u);
  copy("dv:second");
  open();
  EXPECT_EQ(adapter_->alerts.size(), 2u);
  EXPECT_TRUE(window_.documents_to_open().empty());
}

TEST_F(HandOffQueueTest, ARequestArrivingWhileAnotherIsHandledIsNotLost) {
  // While the first request is handled, a later start hands off another: its WM_COPYDATA comes
  // in a wait that only answers sent messages (its WMAPP_OPENDOCS runs afterwards), or in a
  // dialog's nested loop that also runs the WMAPP_OPENDOCS.
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested loop" : "sent messages only");
    adapter_->alerts.clear();
    const std::string outer = nested ? "dv:outer-2" : "dv:outer-1";
    const std::string during = nested ? "dv:during-2" : "dv:during-1";
    bool handed = false;
    adapter_->on_alert = [&](const std::string&) {
      if (!handed) {
        handed = true;
        copy(during);
        if (nested) {
          open();
        }
      }
    };
    copy(outer);
    open();
    open();  // the later start's own WMAPP_OPENDOCS
    EXPECT_EQ(adapter_->alerts.size(), 2u);
    open();
    EXPECT_EQ(adapter_->alerts.size(), 2u);
    EXPECT_TRUE(window_.documents_to_open().empty());
  }
}

// Handles this thread's messages for `ms` milliseconds.
void pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  } while (std::chrono::steady_clock::now() < end);
}

TEST(FlyoutPositionTest, BesideTheIconInsideTheWorkArea) {
  const RECT work{0, 0, 1920, 1040};
  const SIZE size{300, 400};
  struct Row {
    const char* name;
    RECT icon;
    POINT expected;
  } rows[] = {
      {"taskbar below the work area: above the icon, centred, inside the area", {1700, 1050, 1724, 1074}, {1562, 640}},
      {"icon at the right edge: moved left into the work area",
       {1890, 1050, 1914, 1074},
       {1620, 640}},
      {"taskbar at the top: below the icon", {1700, 0, 1724, 24}, {1562, 24}},
      {"icon at the left edge", {2, 1050, 26, 1074}, {0, 640}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    POINT at = popup_position(row.icon, size, work);
    EXPECT_EQ(at.x, row.expected.x);
    EXPECT_EQ(at.y, row.expected.y);
  }
}

// The flyout of a resident agent with a real controller over stored documents: what it lists,
// what a double click on a row opens, and the clicks on the icon that show and hide it.
class FlyoutTest : public test::Sandbox {
 protected:
  void SetUp() override {
    store("aaaa1111", "Bericht.docx");
    store("bbbb2222", "Budget.xlsx");
    start();
  }
  void TearDown() override {
    set_icon_rect_query(nullptr);
    window_.reset();
  }

  // A document as the edit store keeps it.
  void store(const std::string& checksum, const std::string& name) {
    write_file("Documents/" + checksum + "/" + name, "Inhalt");
    std::ofstream(sandbox() / "Documents" / checksum / "metadata.json")
        << R"({"checksum": ")" << checksum << R"(", "basename": ")" << name
        << R"(", "action": "checkout", "jwt": "t", "url": "https://dms.example.org/d/)" << checksum
        << R"(", "synced_at": 1.0})";
  }
  void start() {
    adapter_ = std::make_unique<test::FakeOSAdapter>(sandbox());
    controller_ = std::make_unique<Controller>(sandbox() / "Documents", *adapter_);
    window_ = std::make_unique<MainWindow>();
    window_->register_class();
    ASSERT_NE(window_->create(WS_OVERLAPPED), nullptr);
    window_->set_controller(controller_.get());
    set_icon_rect_query([](HWND, UINT) { return RECT{1700, 1050, 1724, 1074}; });
  }

  void click_icon() {
    SendMessageW(window_->hwnd(), WMAPP_NOTIFYCALLBACK, 0, MAKELPARAM(WM_LBUTTONUP, 0));
  }
  std::vector<std::wstring> rows() {
    std::vector<std::wstring> out;
    const ListView& list = window_->flyout().list();
    for (int i = 0; i < list.row_count(); ++i) {
      out.push_back(list.row_text(i));
    }
    return out;
  }
  // A double click on the middle of a row, as the mouse gives it to the list.
  void double_click_row(int row) {
    HWND list = window_->flyout().list().hwnd();
    RECT rect{};
    rect.left = LVIR_BOUNDS;
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row),
                             reinterpret_cast<LPARAM>(&rect)));
    LPARAM at = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(list, WM_LBUTTONUP, 0, at);
    SendMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    SendMessageW(list, WM_LBUTTONUP, 0, at);
    pump(50);
  }
  void wait_until_it_may_show_again() { pump(static_cast<int>(GetDoubleClickTime()) + 200); }

  std::unique_ptr<test::FakeOSAdapter> adapter_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(FlyoutTest, ListsTheDocumentsAndOpensTheRowDoubleClicked) {
  click_icon();
  ASSERT_TRUE(window_->flyout().visible());
  EXPECT_EQ(rows(), (std::vector<std::wstring>{L"Bericht.docx", L"Budget.xlsx"}));

  double_click_row(1);
  ASSERT_EQ(adapter_->editor_launches.size(), 1u);
  EXPECT_EQ(adapter_->editor_launches[0].filename(), "Budget.xlsx");

  // The rows stay as shown while the flyout is open. A row whose document has gone meanwhile
  // opens nothing; the others still open their own documents, not whatever now has their place.
  auto budget = controller_->store.get_document("bbbb2222");
  ASSERT_TRUE(budget);
  controller_->store.delete_document(*budget, false);
  auto bericht = controller_->store.get_document("aaaa1111");
  double_click_row(1);
  EXPECT_EQ(adapter_->editor_launches.size(), 1u);
  double_click_row(0);
  ASSERT_EQ(adapter_->editor_launches.size(), 2u);
  EXPECT_EQ(adapter_->editor_launches[1].filename(), "Bericht.docx");

  // Shown again, the flyout lists what is tracked now.
  SendMessageW(window_->flyout().hwnd(), WM_ACTIVATE, WA_INACTIVE, 0);
  pump(50);
  EXPECT_FALSE(window_->flyout().visible());
  wait_until_it_may_show_again();
  click_icon();
  ASSERT_TRUE(window_->flyout().visible());
  EXPECT_EQ(rows(), (std::vector<std::wstring>{L"Bericht.docx"}));
}

// A click while the flyout is open closes it, and a click within the double-click time after
// it closed does not bring it back; after that time a click shows it again. Losing activation
// closes it too.
TEST_F(FlyoutTest, TheIconsClicksShowAndHideIt) {
  click_icon();
  EXPECT_TRUE(window_->flyout().visible());
  click_icon();
  EXPECT_FALSE(window_->flyout().visible());
  click_icon();
  EXPECT_FALSE(window_->flyout().visible()) << "shown again within the double-click time";
  wait_until_it_may_show_again();
  click_icon();
  EXPECT_TRUE(window_->flyout().visible());
  SendMessageW(window_->flyout().hwnd(), WM_ACTIVATE, WA_INACTIVE, 0);
  pump(50);
  EXPECT_FALSE(window_->flyout().visible());
}

TEST_F(FlyoutTest, AnEmptyStoreShowsTheHeaderOnly) {
  window_.reset();
  controller_.reset();
  std::filesystem::remove_all(sandbox() / "Documents");
  ASSERT_NO_FATAL_FAILURE(start());
  click_icon();
  ASSERT_TRUE(window_->flyout().visible());
  EXPECT_TRUE(rows().empty());
  wchar_t header[64] = {};
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT;
  column.pszText = header;
  column.cchTextMax = 64;
  ASSERT_TRUE(SendMessageW(window_->flyout().list().hwnd(), LVM_GETCOLUMNW, 0,
                           reinterpret_cast<LPARAM>(&column)));
  EXPECT_STREQ(header, L"Documents");
}

}  // namespace
}  // namespace dovrin::win32
