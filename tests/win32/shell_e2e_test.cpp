// The Windows agent end to end under Wine against the development server (started on the host by
// ctest): the resident agent is started, later starts hand it requests, a stand-in editor
// registered for .txt (NOTEPAD.EXE) edits the document, and the test drives the check-in dialog
// and the main window with window messages, as the shell and a person would.
#include "tests/win32/agent_fixture.hpp"

namespace dovrin {
namespace {

using namespace test_win32;  // NOLINT: the fixture's helpers

class WindowsShellTest : public WindowsAgentTest {};

// The prefix as the tests set it up: .txt opens in the stand-in editor, which follows its orders,
// and http addresses reach the recorder. Without this none of the tests below can pass.
TEST_F(WindowsShellTest, ThePrefixHandsTextFilesAndAddressesToTheStandIns) {
  wchar_t executable[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_EQ(
      AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L".txt", L"open", executable, &size),
      S_OK);
  EXPECT_EQ(fs::path(executable).filename().wstring(), L"NOTEPAD.EXE");

  fs::path document = write_file("Notiz.txt", "vorher\r\n");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = document.c_str();
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  if (info.hProcess != nullptr) {
    started.push_back(info.hProcess);
  }
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }));
  DWORD editor = editor_pids().front();
  EXPECT_TRUE(fs::equivalent(opened_by(editor), document)) << opened_by(editor);
  EXPECT_NE(FindWindowW(L"Notepad", nullptr), nullptr);
  ASSERT_NO_FATAL_FAILURE(save(editor, "nachher\r\n"));
  EXPECT_EQ(read_all(document), "nachher\r\n");
  order(editor, L".quit-request", "");
  EXPECT_EQ(exit_code(info.hProcess), 0);

  const std::wstring address = L"http://127.0.0.1:9/docs/probe?a=1";
  ASSERT_GT(reinterpret_cast<INT_PTR>(
                ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, L"", SW_SHOW)),
            32);
  fs::path record = sandbox() / "urls.txt";
  EXPECT_TRUE(eventually([&] { return read_all(record) == "http://127.0.0.1:9/docs/probe?a=1\n"; }))
      << read_all(record);
}

TEST_F(WindowsShellTest, EditCycleWithTheCheckinDialogAnswered) {
  const std::string id = new_document("win-cycle");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U);
  fs::path copy = opened_by(editor);
  EXPECT_TRUE(copy.wstring().starts_with((data_dir / L"Documents").wstring())) << copy;
  EXPECT_EQ(read_all(copy), "Inhalt von win-cycle\r\n");
  for (const char* step : {"POST /api/metadata", "checkout", "/lock", "download"}) {
    EXPECT_GE(count_in_journal(id, step), 1) << step;
  }
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");

  // A save while the editor runs is uploaded.
  ASSERT_NO_FATAL_FAILURE(save(editor, "erste Fassung\r\n"));
  EXPECT_TRUE(eventually([&] { return server->content(id) == "erste Fassung\r\n"; }))
      << server->document(id).dump();

  // The last save, then the editor ends: final upload, unlock, the check-in question.
  ASSERT_NO_FATAL_FAILURE(save(editor, "letzte Fassung\r\n"));
  order(editor, L".quit-request", "");
  HWND dialog = find_dialog(L"Checkin document");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(server->content(id), "letzte Fassung\r\n");
  EXPECT_GE(count_in_journal(id, "/upload"), 1);
  EXPECT_TRUE(eventually([&] { return count_in_journal(id, "/unlock") == 1; }, 5000))
      << ::testing::PrintToString(journal_of(id));
  EXPECT_EQ(count_in_journal(id, "/checkin"), 0);

  answer_checkin(dialog, L"Fertig unter Windows", IDOK);
  ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
      << server->document(id).dump();
  EXPECT_EQ(count_in_journal(id, "/checkin"), 1);
  EXPECT_NE(server->document(id).dump().find("Fertig unter Windows"), std::string::npos)
      << server->document(id).dump();
  // The document's folder in the store goes with the copy.
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy.parent_path()); })) << copy;
  EXPECT_EQ(count_in_journal(id, "/unlock"), 1);
}

// The same request twice: at once (the second hand-off comes while the first is being handled)
// and again once the editor runs. One editor, one download.
TEST_F(WindowsShellTest, TheSameRequestTwiceGivesOneEditor) {
  const std::string id = new_document("win-twice");
  const std::string request = data_string(id);
  ASSERT_NO_FATAL_FAILURE(start_resident());
  HANDLE first = start_agent(widen(request));
  HANDLE second = start_agent(widen(request));
  EXPECT_EQ(exit_code(first), 0);
  EXPECT_EQ(exit_code(second), 0);
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000));
  EXPECT_EQ(later_start(request), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(editor_pids().size(), 1U);
  EXPECT_EQ(count_in_journal(id, "@@download"), 1) << ::testing::PrintToString(journal_of(id));
}

// A legacy metadata file given by a relative path is found from the folder of the start that
// names it, not from the resident agent's.
TEST_F(WindowsShellTest, RelativeZemPathFromTheFolderOfTheLaterStart) {
  const std::string id = new_document("win-zem", "form");
  write_file("downloads/sub/win-zem.zem", server->control_text("zem/" + id + "?user=jdoe"));
  fs::create_directories(sandbox() / "elsewhere");
  ASSERT_NO_FATAL_FAILURE(start_resident((sandbox() / "elsewhere").wstring()));

  EXPECT_EQ(later_start("sub\\win-zem.zem", (sandbox() / "downloads").wstring()), 0);
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000));
  fs::path copy = opened_by(editor_pids().front());
  EXPECT_EQ(copy.filename().wstring(), L"win-zem.txt");
  EXPECT_EQ(read_all(copy), "Inhalt von win-zem\r\n");
  EXPECT_EQ(server->document(id)["webdavLocks"].size(), 1U) << server->document(id).dump();
}

// A start that comes while the resident agent has its mutex but not yet its window still
// reaches it.
TEST_F(WindowsShellTest, AStartBeforeTheWindowExistsIsNotLost) {
  const std::string id = new_document("win-early");
  const std::string request = data_string(id);
  resident = start_agent();
  ASSERT_NE(resident, nullptr);
  // Only once the resident agent owns the name: otherwise the later start could become the
  // resident one itself.
  ASSERT_TRUE(eventually(
      [] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Dovrin");
        if (mutex != nullptr) {
          CloseHandle(mutex);
        }
        return mutex != nullptr;
      },
      30000));
  const bool window_was_there = main_window() != nullptr;
  EXPECT_EQ(later_start(request), 0);
  EXPECT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000))
      << "the window existed at the later start: " << window_was_there;
  EXPECT_EQ(count_in_journal(id, "/checkout"), 1);
}

// Quitting while the check-in question is open ends the agent without checking in: the dialog's
// end is no "Yes".
TEST_F(WindowsShellTest, QuitWhileTheCheckinDialogIsOpenChecksNothingIn) {
  const std::string id = new_document("win-quit");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U);
  ASSERT_NO_FATAL_FAILURE(save(editor, "vor dem Beenden\r\n"));
  order(editor, L".quit-request", "");
  HWND dialog = find_dialog(L"Checkin document");
  ASSERT_NE(dialog, nullptr);
  SendMessageTimeoutW(GetDlgItem(dialog, kCommentEdit), WM_SETTEXT, 0,
                      reinterpret_cast<LPARAM>(L"nicht einchecken"), SMTO_ABORTIFHUNG, 10000,
                      nullptr);

  ASSERT_TRUE(PostMessageW(main_window(), WM_COMMAND, kCommandQuit, 0));
  EXPECT_EQ(exit_code(resident), 0);
  EXPECT_EQ(server->content(id), "vor dem Beenden\r\n");
  EXPECT_EQ(count_in_journal(id, "/checkin"), 0) << ::testing::PrintToString(journal_of(id));
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");
  EXPECT_EQ(server->document(id).dump().find("nicht einchecken"), std::string::npos);
}

TEST_F(WindowsShellTest, MenuCommandsAboutAndQuit) {
  ASSERT_NO_FATAL_FAILURE(start_resident());
  HWND window = main_window();
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kCommandAbout, 0));
  HWND about = find_dialog(L"Dovrin");
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(PostMessageW(about, WM_COMMAND, IDOK, 0));
  EXPECT_TRUE(eventually([] { return FindWindowW(L"#32770", L"Dovrin") == nullptr; }, 10000));

  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kCommandQuit, 0));
  EXPECT_EQ(exit_code(resident), 0);
  EXPECT_EQ(main_window(), nullptr);
  // The name is free again: the next start becomes the resident agent.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Dovrin");
  EXPECT_EQ(mutex, nullptr);
  if (mutex != nullptr) {
    CloseHandle(mutex);
  }
}

// A download that crawls is cancelled from the icon's menu: the lock goes, nothing of the document
// stays, and nothing is opened. A request handed over meanwhile is confirmed at once and opened
// once the transfer is over.
TEST_F(WindowsShellTest, ACancelledDownloadLeavesNothingAndTheWaitingRequestFollows) {
  const std::string id = "win-cancel";
  server->create_document(id, id + ".txt", std::string(20000, 'x'), "json");
  const std::string waiting = new_document("win-after-cancel");
  server->add_fault({{"method", "GET"}, {"path", id + "/@@download"}, {"dripBytesPerSecond", 200}});
  ASSERT_NO_FATAL_FAILURE(start_resident());
  EXPECT_EQ(later_start(data_string(id)), 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : server->journal()) {
      if (entry["path"].get<std::string>().find("@@download") != std::string::npos &&
          entry["outcome"] == "pending") {
        return true;
      }
    }
    return false;
  })) << debug_log();

  auto handed_over = std::chrono::steady_clock::now();
  EXPECT_EQ(later_start(data_string(waiting)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - handed_over, std::chrono::seconds(10));

  ASSERT_TRUE(PostMessageW(main_window(), WM_COMMAND, kCommandCancelTransfer, 0));
  EXPECT_TRUE(eventually([&] { return server->document(id)["jsonLock"].is_null(); }))
      << server->document(id).dump() << debug_log();
  // The request that waited is opened now, and only that one.
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000)) << debug_log();
  EXPECT_EQ(opened_by(editor_pids().front()).filename(), L"win-after-cancel.txt");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(editor_pids().size(), 1U);
  EXPECT_EQ(find_dialog(L"Unexpected error", 1000), nullptr);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir / L"Documents", ec)) {
    EXPECT_NE(entry.path().filename(), L"win-cancel.txt") << entry.path();
  }
}

// A click on the balloon that reports the end of an edit opens the document's page in the
// browser, which here is the recorder registered for http. The edit ends without a change, the
// checkout is cancelled, and the balloon says so.
TEST_F(WindowsShellTest, BalloonClickOpensTheDocumentPage) {
  const std::string id = new_document("win-balloon");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  DWORD editor = open_in_editor(id);
  ASSERT_NE(editor, 0U);
  order(editor, L".quit-request", "");
  HWND question = find_dialog(L"Cancel checkout?");
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(PostMessageW(question, WM_COMMAND, IDOK, 0));
  ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
      << server->document(id).dump();

  // The balloon is shown just after the server has answered, so the click is repeated until the
  // recorder was started.
  fs::path record = sandbox() / "urls.txt";
  for (int attempt = 0; attempt < 10 && !fs::exists(record); ++attempt) {
    PostMessageW(main_window(), kNotifyCallback, 0, MAKELPARAM(kBalloonUserClick, 0));
    eventually([&] { return fs::exists(record); }, 2000);
  }
  ASSERT_TRUE(fs::exists(record));
  std::string recorded = read_all(record);
  EXPECT_EQ(recorded.substr(0, recorded.find('\n')), server->document_url(id)) << recorded;
}

// When the shell restarts, its icons are gone; its "TaskbarCreated" broadcast brings the agent's
// back. The test plays the restart: it takes the icon away and broadcasts.
TEST_F(WindowsShellTest, TheIconComesBackWhenTheShellRestarts) {
  ASSERT_NO_FATAL_FAILURE(start_resident());
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = main_window();
  icon.uID = 0;
  icon.uFlags = NIF_TIP;
  wcscpy(icon.szTip, L"Dovrin");
  auto present = [&] { return Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE; };
  ASSERT_TRUE(eventually(present)) << "no icon after the start\n" << debug_log();
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
  ASSERT_FALSE(present());
  PostMessageW(main_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually(present)) << debug_log();
}

}  // namespace
}  // namespace dovrin
