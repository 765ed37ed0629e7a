// OneNote under Wine: the sections read from the notebook hierarchy through the type-library
// interface of a stand-in automation server, the stand-in application (ONENOTE.EXE) started on
// a section or handing it to the OneNote that runs already, a OneNote without its type library,
// and one editing cycle through the resident agent.
#include "dovrin/win32/editors/onenote.hpp"

#include <windows.h>

#include "dovrin/document.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/wide.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/win32/agent_fixture.hpp"
#include "tests/win32/onenote_stand_in.hpp"

namespace dovrin {
namespace {

using namespace test_win32;  // NOLINT: the fixture's helpers
using win32::onenote::profile_for;
using win32::onenote::section_paths;

constexpr const char* k2013 = "http://schemas.microsoft.com/office/onenote/2013/onenote";
constexpr const char* k2010 = "http://schemas.microsoft.com/office/onenote/2010/onenote";

TEST(OneNoteHierarchyTest, SectionsOfTheVersionsNamespaceAtAnyDepth) {
  const std::wstring nested =
      L"<?xml version=\"1.0\"?><one:Notebooks xmlns:one=\"http://schemas.microsoft.com/office/"
      L"onenote/2013/onenote\"><one:Notebook name=\"A\" path=\"C:\\N\\A\">"
      L"<one:Section name=\"x\" path=\"C:\\N\\A\\x.one\"/><one:SectionGroup name=\"g\">"
      L"<one:SectionGroup name=\"h\"><one:Section name=\"y\" path=\"C:\\N\\A\\g\\h\\Q&amp;A.one\"/>"
      L"</one:SectionGroup></one:SectionGroup><one:Section name=\"no path\"/>"
      L"</one:Notebook></one:Notebooks>";
  const std::wstring other_prefix =
      L"<n:Notebooks xmlns:n=\"http://schemas.microsoft.com/office/onenote/2013/onenote\">"
      L"<n:Section path=\"C:\\s.one\"/><Section path=\"C:\\no-namespace.one\"/></n:Notebooks>";
  const std::wstring encoded_utf16 =
      L"<?xml version=\"1.0\" encoding=\"utf-16\"?><one:Notebooks xmlns:one=\"http://schemas."
      L"microsoft.com/office/onenote/2013/onenote\"><one:Section path=\"C:\\Überblick.one\"/>"
      L"</one:Notebooks>";
  struct Case {
    const char* name;
    std::wstring xml;
    const char* ns;
    std::optional<std::vector<std::wstring>> paths;
  } cases[] = {
      {"nested groups, in document order", nested, k2013,
       std::vector<std::wstring>{L"C:\\N\\A\\x.one", L"C:\\N\\A\\g\\h\\Q&A.one"}},
      {"the other version's namespace finds nothing", nested, k2010, std::vector<std::wstring>{}},
      {"any prefix, only the namespace counts", other_prefix, k2013,
       std::vector<std::wstring>{L"C:\\s.one"}},
      {"a declaration naming UTF-16", encoded_utf16, k2013,
       std::vector<std::wstring>{L"C:\\Überblick.one"}},
      {"not XML", L"<one:Notebooks xmlns:one=\"x\"><one:Section", k2013, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(section_paths(c.xml, c.ns), c.paths);
  }
}

TEST(OneNoteHierarchyTest, TheVersionChoosesTheObjectAndTheNamespace) {
  EXPECT_EQ(profile_for(14.0).app_name, L"OneNote.Application.14");
  EXPECT_EQ(profile_for(14.0).ns, k2010);
  for (double version : {15.0, 16.0}) {
    EXPECT_EQ(profile_for(version).app_name, L"OneNote.Application.15");
    EXPECT_EQ(profile_for(version).ns, k2013);
  }
}

class OneNoteTest : public WindowsAgentTest {
 protected:
  static void SetUpTestSuite() {
    WindowsAgentTest::SetUpTestSuite();
    ASSERT_TRUE(register_onenote_stand_in(host_path(dovrin::test::build_paths::onenote_stand_in),
                                          host_path(dovrin::test::build_paths::onenote_library)));
  }

  void SetUp() override {
    WindowsAgentTest::SetUp();
    // The trackers run on the agent's main thread, in its single-threaded apartment.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    RegDeleteTreeW(HKEY_CURRENT_USER, kOneNoteState);
    const std::wstring classes = L"Software\\Classes\\";
    set_machine_value(classes + L".one", nullptr, L"DovrinTest.one");
    set_machine_value(classes + L"DovrinTest.one\\shell\\open\\command", nullptr,
                      L"\"" + onenote() + L"\" \"%1\"");
  }

  void TearDown() override {
    WindowsAgentTest::TearDown();
    CoUninitialize();
    SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SINGLE", nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, kOneNoteState);
    // A test that took the library away gives it back.
    register_onenote_stand_in(host_path(dovrin::test::build_paths::onenote_stand_in),
                              host_path(dovrin::test::build_paths::onenote_library));
  }

  static std::wstring onenote() {
    return host_path(dovrin::test::build_paths::stand_in_dir) + L"\\ONENOTE.EXE";
  }

  fs::path section(const std::wstring& name) {
    fs::path path = sandbox() / "sections" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "section";
    return path;
  }

  // Starts ONENOTE.EXE on `file` as the user would; answers its pid once it has the section.
  DWORD start_onenote(const fs::path& file) {
    std::wstring command = L"\"" + onenote() + L"\" \"" + file.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
      return 0;
    }
    CloseHandle(info.hThread);
    started.push_back(info.hProcess);
    EXPECT_TRUE(eventually([&] { return fs::exists(control(info.dwProcessId, L".opened")); }));
    return info.dwProcessId;
  }

  void close_section(DWORD pid) {
    order(pid, L".close-document", "");
    ASSERT_TRUE(eventually([&] { return fs::exists(control(pid, L".closed")); }));
  }
  void quit(DWORD pid) {
    order(pid, L".quit-request", "");
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
  }
};

// Started on the section, OneNote is the watched process. While it runs, a OneNote that cannot
// answer (busy, a dialog, or any other failure) still has the section: the editing goes on. The
// section closed in OneNote, or OneNote gone, ends it. Failures while the launch polls only mean
// "not yet".
TEST_F(OneNoteTest, TheSectionIsOpenWhileOneNoteListsItAndRuns) {
  fs::path file = section(L"Besprechungen.one");
  Document doc(file, Metadata::object());
  test::FakeOSAdapter adapter(sandbox());
  win32::onenote::EditorProcess tracker(doc, adapter, fs::path(onenote()));
  order_onenote_failure(RPC_E_CALL_REJECTED, 2);
  ASSERT_EQ(tracker.launch(), LaunchResult::ok()) << debug_log();
  EXPECT_FALSE(tracker.was_running_before());
  ASSERT_EQ(editor_pids().size(), 1u);
  const DWORD pid = editor_pids().front();
  EXPECT_EQ(tracker.pid(), static_cast<long>(pid));
  EXPECT_TRUE(tracker.is_open());

  for (HRESULT failure : {RPC_E_CALL_REJECTED, RPC_E_SERVERCALL_RETRYLATER, RPC_E_DISCONNECTED,
                          DISP_E_EXCEPTION, E_FAIL}) {
    SCOPED_TRACE(win32::hresult_text(failure));
    order_onenote_failure(failure, 1);
    EXPECT_TRUE(tracker.is_open());
  }

  ASSERT_NO_FATAL_FAILURE(close_section(pid));
  EXPECT_FALSE(tracker.is_open());
  EXPECT_TRUE(tracker.is_alive());
  quit(pid);
  EXPECT_FALSE(tracker.is_alive());
  EXPECT_FALSE(tracker.is_open());
  EXPECT_TRUE(adapter.alerts.empty());
}

// A later start hands the section to the OneNote that runs already and exits; that OneNote,
// found by its main window, becomes the watched process.
TEST_F(OneNoteTest, AnAlreadyRunningOneNoteTakesTheSection) {
  SetEnvironmentVariableW(L"DOVRIN_STAND_IN_SINGLE", L"1");
  const DWORD running = start_onenote(section(L"Privat.one"));
  ASSERT_NE(running, 0u);

  fs::path file = section(L"Projekt.one");
  Document doc(file, Metadata::object());
  test::FakeOSAdapter adapter(sandbox());
  win32::onenote::EditorProcess tracker(doc, adapter, fs::path(onenote()));
  ASSERT_EQ(tracker.launch(), LaunchResult::ok()) << debug_log();
  EXPECT_TRUE(tracker.was_running_before());
  EXPECT_EQ(tracker.pid(), static_cast<long>(running));
  EXPECT_TRUE(tracker.is_open());

  quit(running);
  EXPECT_FALSE(tracker.is_open());
}

// A OneNote without the automation interface of this version cannot be followed: the user is
// told which version was found, and OneNote is not started.
TEST_F(OneNoteTest, WithoutItsTypeLibraryOneNoteIsNotStarted) {
  unregister_onenote_library();
  fs::path file = section(L"Alt.one");
  Document doc(file, Metadata::object());
  test::FakeOSAdapter adapter(sandbox());
  win32::onenote::EditorProcess tracker(doc, adapter, fs::path(onenote()));
  EXPECT_EQ(tracker.launch(), LaunchResult::error());
  ASSERT_EQ(adapter.alerts.size(), 1u);
  EXPECT_EQ(adapter.alerts[0].title, "Unsupported version");
  EXPECT_EQ(adapter.alerts[0].message,
            "This version of OneNote is currently not supported.\nDetected version: 16.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(editor_pids().empty());
}

// Through the resident agent: the section opens in OneNote, saves reach the server, and once
// OneNote quits the last state is uploaded and the lock released.
TEST_F(OneNoteTest, EditCycleThroughTheAgent) {
  const std::string id = "onenote-edit";
  server->create_document(id, id + ".one", "Abschnitt\r\n", "json");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0u) << debug_log();
  fs::path copy = opened_by(editor);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_in_journal(id, "/unlock"), 0) << ::testing::PrintToString(journal_of(id));
  ASSERT_NO_FATAL_FAILURE(save(editor, "erste Notizen\r\n"));
  EXPECT_TRUE(eventually([&] { return server->content(id) == "erste Notizen\r\n"; }))
      << server->document(id).dump();
  ASSERT_NO_FATAL_FAILURE(save(editor, "letzte Notizen\r\n"));
  order(editor, L".quit-request", "");

  HWND dialog = find_dialog(L"Checkin document", 60000);
  ASSERT_NE(dialog, nullptr) << ::testing::PrintToString(journal_of(id)) << debug_log();
  EXPECT_EQ(server->content(id), "letzte Notizen\r\n");
  EXPECT_TRUE(eventually([&] { return count_in_journal(id, "/unlock") == 1; }, 5000));
  answer_checkin(dialog, L"", IDCANCEL);
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy.parent_path()); })) << copy;
}

}  // namespace
}  // namespace dovrin
