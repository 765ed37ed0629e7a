// The Windows shell's pieces in one process: request arguments and hand-off texts, the hand-off
// queue of the main window against a real controller, the launch schedule, the editor table and
// the addresses a browser may be sent to.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/controller.hpp"
#include "dovrin/document.hpp"
#include "dovrin/win32/application.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/editors/pid.hpp"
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
      {"dv:abc.def.", "dv:abc.def."},      // the trailing dot stays
      {"dv:abc/def", "dv:abc/def"},        // no slash turns into a backslash
      {long_token, long_token},            // longer than MAX_PATH
      {"C:\\Temp\\offer.zem", "C:\\Temp\\offer.zem"},
      {"sub\\offer.zem", current_directory() + (current_directory().ends_with("\\") ? "" : "\\") +
                             "sub\\offer.zem"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(absolute_argument(row.given), row.expected) << row.given.substr(0, 40);
  }
}

TEST(RequestArgumentTest, HandOffTextGivesEverythingAfterTheFirstColon) {
  EXPECT_EQ(MainWindow::data_string_of(L"dv-open:C:\\x\\a.zem"), "C:\\x\\a.zem");
  EXPECT_EQ(MainWindow::data_string_of(L"dv-open:dv:a.b:c"), "dv:a.b:c");
  EXPECT_EQ(MainWindow::data_string_of(L"dv-open:dv:Gr\u00fc\u00dfe"), "dv:Gr\xc3\xbc\xc3\x9f" "e");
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
  EXPECT_TRUE(poll(5, [&] { return ++calls == 3; }, 0.6));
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
      {L"EXCEL.EXE", L".xls", L"EXCEL.EXE-ROT"},   {L"EXCEL.EXE", L".xlsx", L"EXCEL.EXE"},
      {L"POWERPNT.EXE", L".ppt", L"POWERPNT.EXE-ROT"}, {L"VISIO.EXE", L".vsd", L"VISIO.EXE-ROT"},
      {L"excel.exe", L".XLS", L"EXCEL.EXE-ROT"},   {L"WINWORD.EXE", L".doc", L"WINWORD.EXE"},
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
      {"http://dms.example/docs/1", true}, {"HTTPS://dms.example/", true},
      {"file:///C:/Windows/system32/calc.exe", false}, {"C:\\Windows\\system32\\calc.exe", false},
      {"javascript:alert(1)", false}, {"http:", false}, {"ms-settings:", false}, {"", false},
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

}  // namespace
}  // namespace dovrin::win32
