// The automation-dispatch trackers (Illustrator, InDesign, Photoshop) against the stand-in
// automation server: the launch and its retries, and how every answer of the application reads
// in the open check. A wrong "closed" uploads and unlocks a document the user is still editing;
// a wrong "open" leaves the document locked for ever.
#include "dovrin/win32/editors/com.hpp"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/document.hpp"
#include "dovrin/win32/editors/acrobat.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/editors/illustrator.hpp"
#include "dovrin/win32/editors/indesign.hpp"
#include "dovrin/win32/editors/photoshop.hpp"
#include "dovrin/win32/wide.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/win32/automation_stand_in.hpp"
#include "tests/win32/stand_in_control.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;

// The window search of a successful launch: the stand-in has no main window, so all ten tries
// fail, with a wait between each two.
constexpr std::size_t kWindowSearchWaits = 9;

// An application the stand-in plays only for the test that crashes it (under Wine a dead server's
// class stays registered for a while, so nothing may need it afterwards).
constexpr DispatchApplication kCrashing{L"Crashing.exe",
                                        L"DovrinTest.Crashing",
                                        L"DovrinTestCrashing",
                                        L"Open",
                                        L"Documents",
                                        L"Count",
                                        L"Item",
                                        L"FullName",
                                        L"Visible"};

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

HRESULT code_of(const char* text) {
  return static_cast<HRESULT>(std::stoul(text, nullptr, 0));
}

class ComTrackerTest : public test::Sandbox {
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

  void SetUp() override {
    set_poll_wait([this](double seconds) { waits_.push_back(seconds); });
  }

  void TearDown() override {
    set_poll_wait(nullptr);
    trackers_.clear();
    docs_.clear();
    // Each test gets servers of its own; they are asked to quit (a killed server stays
    // registered for its class under Wine for a while).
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
      for (const wchar_t* order : {L".fail", L".fail-create"}) {
        fs::remove(control(entry.progid, order), ec);
      }
    }
  }

  static fs::path control_dir() {
    return fs::path(windows_path(dovrin::test::build_paths::automation_control));
  }
  static fs::path control(std::wstring_view progid, const wchar_t* what) {
    return control_dir() / (std::wstring(progid) + what);
  }
  static void order(std::wstring_view progid, const wchar_t* what, const std::string& content) {
    fs::path target = control(progid, what);
    fs::path aside = target;
    aside += L".part";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
    fs::rename(aside, target);
  }
  // Orders the next `count` calls (or, with `what` ".fail-create", creations) to fail.
  static void fail(std::wstring_view progid, const char* code, int count,
                   const wchar_t* what = L".fail") {
    order(progid, what, std::string(code) + " " + std::to_string(count));
  }

  // A tracker of `application` for a new document `name` in the sandbox.
  COMEditorProcess& tracker(const DispatchApplication& application, const std::string& name) {
    docs_.push_back(std::make_unique<Document>(write_file(name, "Entwurf"), Metadata::object()));
    trackers_.push_back(std::make_unique<DocumentsEditorProcess>(*docs_.back(), adapter_,
                                                                 std::nullopt, application));
    return *trackers_.back();
  }
  COMEditorProcess& launched(const DispatchApplication& application, const std::string& name) {
    COMEditorProcess& t = tracker(application, name);
    LaunchResult result = t.launch();
    EXPECT_TRUE(result.is_ok()) << result.data.dump();
    waits_.clear();
    return t;
  }

  test::FakeOSAdapter adapter_{sandbox()};
  std::vector<double> waits_;
  std::vector<std::unique_ptr<Document>> docs_;
  std::vector<std::unique_ptr<COMEditorProcess>> trackers_;
};

// Each key of the editor table reaches its application's object, which opens the document and
// lists it; the document then reads open, in any letter case of its path, and closed once the
// application has let it go.
TEST_F(ComTrackerTest, EachApplicationOpensAndListsTheDocument) {
  for (const auto& row : kDispatchApplications) {
    SCOPED_TRACE(narrow(row.editor_key));
    const EditorEntry* entry = find_editor(row.editor_key);
    ASSERT_TRUE(entry != nullptr && entry->make != nullptr);
    Document doc(write_file(narrow(row.editor_key) + "/Plakat.ai", "Entwurf"), Metadata::object());
    std::unique_ptr<EditorProcess> editor = entry->make(doc, adapter_, std::nullopt);
    waits_.clear();
    EXPECT_TRUE(editor->launch().is_ok());
    EXPECT_EQ(waits_.size(), kWindowSearchWaits);
    EXPECT_EQ(test_win32::read_all(control(row.progid, L".opened")), doc.filename.string());
    EXPECT_TRUE(editor->is_open());

    const fs::path path = doc.filename;
    std::wstring upper = path.wstring();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    doc.filename = upper;
    EXPECT_TRUE(editor->is_open()) << "letter case";
    doc.filename = path.parent_path() / "Anderes.ai";
    EXPECT_FALSE(editor->is_open()) << "another document";
    doc.filename = path;

    order(row.progid, L".close-document", "");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(control(row.progid, L".closed")); }));
    EXPECT_FALSE(editor->is_open());
    fs::remove(control(row.progid, L".closed"));
  }
}

// The launch retries opening the document while the application is busy or still starting (the
// wait follows every failure), and creating its object only while it is in an input-synchronous
// call. Without an object the document is not held open.
TEST_F(ComTrackerTest, LaunchRetries) {
  const DispatchApplication& app = photoshop::EditorProcess::kApplication;
  struct Row {
    const char* name;
    const wchar_t* what;  // ".fail" (calls) or ".fail-create" (object creations)
    const char* code;
    int count;
    const char* details;    // null: ok; "": an error without details
    std::size_t waits;      // before the window search of an ok launch
    std::int64_t winerror;  // of an open_document_failed; 0: none
  };
  const Row rows[] = {
      {"opens at once", L".fail", "0", 0, nullptr, 0, 0},
      {"rejected 3 times", L".fail", "0x80010001", 3, nullptr, 3, 0},
      {"retry later twice", L".fail", "0x8001010A", 2, nullptr, 2, 0},
      {"in an input-synchronous call twice", L".fail", "0x8001010D", 2, nullptr, 2, 0},
      {"member unknown until ready", L".fail", "0x80020006", 4, nullptr, 4, 0},
      {"rejected throughout", L".fail", "0x80010001", 15, "open_document_failed", 15, -2147418111},
      {"member never known", L".fail", "0x80020006", 15, "open_document_failed", 15, 0},
      {"object busy 3 times", L".fail-create", "0x8001010D", 3, nullptr, 3, 0},
      {"object busy throughout", L".fail-create", "0x8001010D", 15, "", 14, 0},
      {"object refused", L".fail-create", "0x80070005", 1, "", 0, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    COMEditorProcess& t = tracker(app, "launch" + std::to_string(++n) + "/Bild.psd");
    if (row.count > 0) {
      fail(app.progid, row.code, row.count, row.what);
    }
    waits_.clear();
    LaunchResult result = t.launch();
    if (row.details == nullptr) {
      EXPECT_TRUE(result.is_ok()) << result.data.dump();
      EXPECT_EQ(waits_.size(), row.waits + kWindowSearchWaits);
      EXPECT_TRUE(t.is_open());
      continue;
    }
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(waits_.size(), row.waits);
    for (double wait : waits_) {
      EXPECT_EQ(wait, 1.0);
    }
    if (*row.details == '\0') {
      EXPECT_EQ(result, LaunchResult::error());
      EXPECT_FALSE(t.app());
      EXPECT_FALSE(t.is_open()) << "no object: nothing can show the document open";
      EXPECT_FALSE(t.is_alive());
    } else {
      EXPECT_EQ(result.details, row.details);
      if (row.winerror != 0) {
        EXPECT_EQ(result.data.value("winerror", std::int64_t{0}), row.winerror);
      } else {
        EXPECT_EQ(result.data, nlohmann::json({{"info", "unknown name: Open"}}));
      }
    }
  }
}

// A document the application cannot open (the file is gone): the application's own failure,
// fifteen times, reported with its code.
TEST_F(ComTrackerTest, TheApplicationCannotOpenTheDocument) {
  COMEditorProcess& t = tracker(illustrator::EditorProcess::kApplication, "Plakat.ai");
  fs::remove(t.filename());
  LaunchResult result = t.launch();
  EXPECT_EQ(result.details, "open_document_failed");
  EXPECT_EQ(result.data.value("winerror", std::int64_t{0}),
            static_cast<std::int32_t>(DISP_E_EXCEPTION));
  EXPECT_EQ(waits_.size(), 15u);
}

// One failed read of the list, per code: the application is gone or has let go of its objects
// (closed), or it is busy, still starting or failed inside (open). The next read works again.
TEST_F(ComTrackerTest, OpenOrClosedPerFailure) {
  const DispatchApplication& app = indesign::EditorProcess::kApplication;
  COMEditorProcess& t = launched(app, "Katalog.indd");
  struct Row {
    const char* code;
    bool open;
  };
  const Row rows[] = {
      {"0x800706BA", false},  // RPC_S_SERVER_UNAVAILABLE
      {"0x800706BE", false},  // RPC_S_CALL_FAILED
      {"0x800706B5", false},  // RPC_S_UNKNOWN_IF
      {"0x80010108", false},  // RPC_E_DISCONNECTED
      {"0x800401FD", false},  // CO_E_OBJNOTCONNECTED
      {"0x80010007", false},  // RPC_E_SERVER_DIED
      {"0x80010012", false},  // RPC_E_SERVER_DIED_DNE
      {"0x80010001", true},   // RPC_E_CALL_REJECTED
      {"0x8001010A", true},   // RPC_E_SERVERCALL_RETRYLATER
      {"0x8001010D", true},   // RPC_E_CANTCALLOUT_ININPUTSYNCCALL
      {"0x80020006", true},   // DISP_E_UNKNOWNNAME
      {"0x80020009", true},   // DISP_E_EXCEPTION
      {"0x80004005", true},   // E_FAIL
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(failure_meaning(code_of(row.code)) == FailureMeaning::open, row.open);
    fail(app.progid, row.code, 1);
    EXPECT_EQ(t.is_open(), row.open) << "as delivered by the application";
    EXPECT_TRUE(t.is_open()) << "the next read";
  }
  // An answer the list cannot be read from.
  order(app.progid, L".garble", "");
  EXPECT_FALSE(t.is_open()) << "a count that is no number";
  EXPECT_TRUE(t.is_open());
  // A busy spell (a modal dialog in the application) never ends the editing.
  fail(app.progid, "0x80010001", 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(t.is_open());
  }
  EXPECT_TRUE(t.is_open());
}

// An application that lets go of its objects (it quits cleanly) and one that dies.
TEST_F(ComTrackerTest, DisconnectedAndCrashedApplicationsReadClosed) {
  {
    SCOPED_TRACE("disconnect");
    const DispatchApplication& app = illustrator::EditorProcess::kApplication;
    COMEditorProcess& t = launched(app, "Plakat.ai");
    ASSERT_TRUE(t.is_open());
    order(app.progid, L".disconnect", "");
    ASSERT_TRUE(
        test::eventually([&] { return fs::exists(control(app.progid, L".disconnected")); }));
    EXPECT_FALSE(t.is_open());
    EXPECT_FALSE(t.is_alive());
    fs::remove(control(app.progid, L".disconnected"));
  }
  {
    SCOPED_TRACE("crash");
    // A class crashed by an earlier run may still be registered as dead for a while.
    HRESULT code = E_FAIL;
    ASSERT_TRUE(test::eventually(
        [&] {
          return static_cast<bool>(Automation::create(std::wstring(kCrashing.progid), &code));
        },
        60000))
        << hresult_text(code);
    COMEditorProcess& t = launched(kCrashing, "Bild.psd");
    ASSERT_TRUE(t.is_open());
    order(kCrashing.progid, L".crash", "");
    EXPECT_TRUE(test::eventually([&] { return !t.is_open(); }));
    EXPECT_FALSE(t.is_alive());
  }
}

// Acrobat: the installer's product code decides at construction whether Acrobat Pro's document
// object is used, or the PDF association with the process that holds the document.
class AcrobatTest : public ComTrackerTest {
 protected:
  static constexpr const wchar_t* kInstaller = L"Software\\Adobe\\Adobe Acrobat\\DC\\Installer";
  static constexpr const wchar_t* kPro = L"{AC76BA86-1033-FFFF-7760-BC15014EA700}";

  void SetUp() override {
    ComTrackerTest::SetUp();
    set_poll_wait([this](double seconds) { waits_.push_back(seconds); });
  }
  void TearDown() override {
    set_poll_wait(nullptr);
    acrobats_.clear();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Adobe\\Adobe Acrobat");
    ComTrackerTest::TearDown();
  }

  static void set_product_code(const wchar_t* code) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Adobe\\Adobe Acrobat");
    if (code == nullptr) {
      return;
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstaller, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"ProductCode", 0, REG_SZ, reinterpret_cast<const BYTE*>(code),
                   static_cast<DWORD>((wcslen(code) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

  acrobat::EditorProcess& acrobat(const fs::path& file) {
    docs_.push_back(std::make_unique<Document>(file, Metadata::object()));
    acrobats_.push_back(
        std::make_unique<acrobat::EditorProcess>(*docs_.back(), adapter_, std::nullopt));
    return *acrobats_.back();
  }

  std::vector<std::unique_ptr<acrobat::EditorProcess>> acrobats_;
};

TEST_F(AcrobatTest, TheProductCodeChoosesTheTracker) {
  struct Row {
    const char* name;
    const wchar_t* code;  // null: no installer key
    bool pro;
  } rows[] = {
      {"Acrobat Pro", kPro, true},
      {"Acrobat, not Pro", L"{AC76BA86-1031-1033-7760-BC15014EA700}", false},
      {"an unknown product", L"{AC76BA86-1033-FFFF-7760-BC15014EA701}", false},
      {"an empty code", L"", false},
      {"no Acrobat DC installer", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(set_product_code(row.code));
    EXPECT_EQ(acrobat(write_file("Vertrag.pdf", "%PDF")).is_acrobat_pro(), row.pro);
  }
}

// Acrobat Pro: the document object opens the document and is valid while Acrobat has it. A busy
// Acrobat still has it; one that let go of its objects or ended does not. A member not known yet
// is asked again, ten times, half a second apart.
TEST_F(AcrobatTest, ProFollowsItsDocumentObject) {
  const std::wstring avdoc = L"AcroExch.AVDoc";
  ASSERT_NO_FATAL_FAILURE(set_product_code(kPro));
  auto& editor = acrobat(write_file("Angebot.pdf", "%PDF"));
  ASSERT_TRUE(editor.is_acrobat_pro());
  ASSERT_EQ(editor.launch(), LaunchResult::ok());
  EXPECT_EQ(test_win32::read_all(control(avdoc, L".opened")), docs_.back()->filename.string());
  EXPECT_TRUE(editor.is_open());

  struct Row {
    const char* code;
    int count;
    bool open;
    std::size_t waits;
  } rows[] = {
      {"0x80010001", 1, true, 0},                                 // rejected: busy
      {"0x8001010A", 1, true, 0},                                 // retry later
      {"0x80020006", 9, true, 9},                                 // not known yet, then valid
      {"0x80020006", 10, false, 10}, {"0x80004005", 1, true, 0},  // a failure inside Acrobat
      {"0x80010108", 1, false, 0},                                // disconnected
      {"0x800706BA", 1, false, 0},                                // ended
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.code) + " x" + std::to_string(row.count));
    waits_.clear();
    fail(avdoc, row.code, row.count);
    EXPECT_EQ(editor.is_open(), row.open);
    EXPECT_EQ(editor.is_alive(), true) << "the order is used up";
    EXPECT_EQ(waits_.size(), row.waits);
  }

  order(avdoc, L".close-document", "");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(control(avdoc, L".closed")); }));
  EXPECT_FALSE(editor.is_open());
  EXPECT_FALSE(editor.is_alive());
}

// Acrobat Pro cannot open the document: the launch fails with Acrobat's reason, whether the call
// failed or Acrobat answered that it could not.
TEST_F(AcrobatTest, ProCannotOpenTheDocument) {
  ASSERT_NO_FATAL_FAILURE(set_product_code(kPro));
  auto& missing = acrobat(sandbox() / "fehlt.pdf");
  LaunchResult result = missing.launch();
  EXPECT_EQ(result.details, "open_document_failed");
  EXPECT_TRUE(result.data.is_string()) << result.data.dump();

  auto& failing = acrobat(write_file("Rechnung.pdf", "%PDF"));
  fail(L"AcroExch.AVDoc", "0x80004005", 1);
  result = failing.launch();
  EXPECT_EQ(result.details, "open_document_failed");
  EXPECT_NE(result.data.get<std::string>().find("0x80004005"), std::string::npos)
      << result.data.dump();
}

}  // namespace
}  // namespace dovrin::win32
