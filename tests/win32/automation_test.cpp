// Late-bound automation calls against the stand-in automation server, as the trackers of
// automation-driven applications make them, and the failures those trackers must tell apart: a
// busy application, a member not known yet, objects disconnected by the application, and an
// application that is gone.
#include "dovrin/win32/editors/automation.hpp"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/win32/automation_stand_in.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;

std::wstring windows_path(const std::string& path) {
  std::wstring out(path.begin(), path.end());
  if (out.starts_with(L"/")) {
    out = L"Z:" + out;
  }
  for (auto& c : out) {
    c = c == L'/' ? L'\\' : c;
  }
  return out;
}

class AutomationTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    fs::remove_all(control_dir(), ec);  // no orders left from an earlier run
    fs::create_directories(control_dir());
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(test_win32::register_automation_stand_in(
        windows_path(dovrin::test::build_paths::automation_stand_in), control_dir().wstring()));
  }
  static void TearDownTestSuite() { CoUninitialize(); }

  static fs::path control_dir() {
    return fs::path(windows_path(dovrin::test::build_paths::automation_control));
  }
  static fs::path control(const std::wstring& progid, const wchar_t* what) {
    return control_dir() / (progid + what);
  }
  static void order(const std::wstring& progid, const wchar_t* what, const std::string& content) {
    fs::path target = control(progid, what);
    fs::path aside = target;
    aside += L".part";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
    fs::rename(aside, target);
  }

  void TearDown() override {
    // Each test gets a server of its own. A server that is killed stays registered for its
    // class under Wine for a while, so they are asked to quit.
    for (const auto& entry : test_win32::kAutomationClasses) {
      fs::path pid_file = control(entry.progid, L".pid");
      std::ifstream in(pid_file);
      DWORD pid = 0;
      if (in >> pid) {
        if (HANDLE server = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
          order(entry.progid, L".quit-request", "");
          if (WaitForSingleObject(server, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(server, 1);
            WaitForSingleObject(server, 5000);
          }
          CloseHandle(server);
        }
      }
      in.close();
      std::error_code ec;
      fs::remove(pid_file, ec);
    }
  }

  Automation create(const std::wstring& progid) {
    HRESULT code = E_FAIL;
    Automation app = Automation::create(progid, &code);
    EXPECT_TRUE(app) << hresult_text(code);
    return app;
  }
};

TEST_F(AutomationTest, OpensADocumentAndListsIt) {
  fs::path document = write_file("Plakat.ai", "Entwurf");
  for (const std::wstring progid :
       {L"Illustrator.Application", L"InDesign.Application", L"Photoshop.Application"}) {
    SCOPED_TRACE(std::string(progid.begin(), progid.end()));
    Automation app = create(progid);
    ASSERT_TRUE(app);
    AutomationResult opened = app.call(L"Open", {Variant(document.wstring())});
    ASSERT_TRUE(opened.ok()) << hresult_text(opened.code);
    Automation documents = app.get(L"Documents").object();
    ASSERT_TRUE(documents);
    EXPECT_EQ(documents.get(L"Count").value.number(), 1);
    Automation first = documents.get(L"Item", {Variant(1L)}).object();
    EXPECT_EQ(first.get(L"FullName").value.text(), document.wstring());
    EXPECT_EQ(documents.get(L"Item", {Variant(2L)}).code, DISP_E_BADINDEX);

    EXPECT_EQ(app.get(L"Visible").value.flag(), false);
    EXPECT_TRUE(app.put(L"Visible", Variant(true)).ok());
    EXPECT_EQ(app.get(L"Visible").value.flag(), true);

    order(progid, L".close-document", "");
    EXPECT_TRUE(test::eventually([&] { return documents.get(L"Count").value.number() == 0; }));
  }
}

TEST_F(AutomationTest, AnAcrobatDocumentObjectIsValidWhileItsDocumentIsOpen) {
  fs::path document = write_file("Vertrag.pdf", "%PDF-1.4");
  Automation avdoc = create(L"AcroExch.AVDoc");
  ASSERT_TRUE(avdoc);
  EXPECT_EQ(avdoc.call(L"IsValid").value.flag(), false);
  EXPECT_EQ(avdoc.call(L"Open", {Variant(document.wstring()), Variant(std::wstring())})
                .value.flag(),
            true);
  EXPECT_EQ(avdoc.call(L"BringToFront").value.flag(), true);
  EXPECT_EQ(avdoc.call(L"IsValid").value.flag(), true);
  order(L"AcroExch.AVDoc", L".close-document", "");
  EXPECT_TRUE(test::eventually([&] { return avdoc.call(L"IsValid").value.flag() == false; }));
}

// Ordered failures arrive as sent, for as many calls as ordered; then the calls work again.
TEST_F(AutomationTest, FailuresArriveAsTheApplicationSendsThem) {
  const std::wstring progid = L"Photoshop.Application";
  Automation app = create(progid);
  ASSERT_TRUE(app);
  for (HRESULT code : {static_cast<HRESULT>(0x80010001), static_cast<HRESULT>(0x8001010A),
                       static_cast<HRESULT>(0x8001010D), DISP_E_UNKNOWNNAME}) {
    SCOPED_TRACE(hresult_text(code));
    order(progid, L".fail", hresult_text(code) + " 2");
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(control(progid, L".fail")); }));
    EXPECT_EQ(app.get(L"Documents").code, code);
    EXPECT_EQ(app.get(L"Documents").code, code);
    EXPECT_TRUE(app.get(L"Documents").ok());
  }
}

// An application that disconnects its objects (it quits cleanly) and one that is gone. Wine
// answers calls on a disconnected object with RPC_E_DISCONNECTED or, once the object's stub is
// gone, RPC_S_UNKNOWN_IF; on the objects of a server that died, with RPC_S_CALL_FAILED or
// RPC_S_SERVER_UNAVAILABLE. Wine then keeps the dead server's class registered for more than half
// a minute, and activations fail with RPC_S_SERVER_UNAVAILABLE meanwhile: the crash is done to a
// class of its own.
TEST_F(AutomationTest, DisconnectedAndVanishedApplications) {
  for (const wchar_t* how : {L".disconnect", L".crash"}) {
    const std::wstring progid = std::wstring(how) == L".crash" ? L"DovrinTest.Vanishing"
                                                                : L"InDesign.Application";
    SCOPED_TRACE(std::wstring(how) == L".crash" ? "crash" : "disconnect");
    Automation app = create(progid);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app.get(L"Documents").ok());
    order(progid, how, "");
    HRESULT code = S_OK;
    EXPECT_TRUE(test::eventually([&] {
      code = app.get(L"Documents").code;
      return FAILED(code);
    }));
    if (std::wstring(how) == L".crash") {
      EXPECT_TRUE(code == static_cast<HRESULT>(0x800706BA) ||
                  code == static_cast<HRESULT>(0x800706BE))
          << hresult_text(code);
    } else {
      EXPECT_TRUE(code == static_cast<HRESULT>(0x80010108) ||
                  code == static_cast<HRESULT>(0x800706B5))
          << hresult_text(code);
    }
    TearDown();
  }
}

}  // namespace
}  // namespace dovrin::win32
