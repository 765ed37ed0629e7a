// A mail link of the development server handed to the resident agent under Wine: the agent
// downloads the document and makes a new mail in Outlook (the stand-in automation server), with
// the downloaded copy attached and the document's link at the top of the body.
#include "tests/support/build_paths.hpp"
#include "tests/win32/agent_fixture.hpp"
#include "tests/win32/outlook_stand_in.hpp"

namespace dovrin {
namespace {

using namespace test_win32;  // NOLINT: the fixture's helpers

class WindowsMailTest : public WindowsAgentTest {
 protected:
  void TearDown() override {
    // The stand-in serves until told to quit; it must be gone before its control directory.
    std::string pid = read_all(outlook_control() / L"Outlook.pid");
    if (!pid.empty()) {
      if (HANDLE outlook = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(std::stoul(pid)))) {
        std::ofstream(outlook_control() / L"Outlook.quit-request.part") << "";
        fs::rename(outlook_control() / L"Outlook.quit-request.part",
                   outlook_control() / L"Outlook.quit-request");
        if (WaitForSingleObject(outlook, 10000) != WAIT_OBJECT_0) {
          TerminateProcess(outlook, 1);
          WaitForSingleObject(outlook, 5000);
        }
        CloseHandle(outlook);
      }
    }
    WindowsAgentTest::TearDown();
  }

  fs::path outlook_control() { return sandbox() / "outlook"; }
};

TEST_F(WindowsMailTest, AMailLinkMakesAnOutlookMailWithTheDocument) {
  fs::create_directories(outlook_control());
  ASSERT_TRUE(register_outlook_stand_in(host_path(dovrin::test::build_paths::outlook_stand_in),
                                        outlook_control().wstring()));
  const std::string id = new_document("win-mail");
  ASSERT_NO_FATAL_FAILURE(start_resident());
  EXPECT_EQ(later_start(server->issue_token(id, "attach")["dataString"].get<std::string>()), 0);

  const fs::path journal = outlook_control() / L"Outlook.journal";
  ASSERT_TRUE(eventually([&] { return read_all(journal).find("HTMLBody") != std::string::npos; },
                         60000))
      << read_all(journal);
  std::vector<std::string> calls;
  std::istringstream lines(read_all(journal));
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(line);
  }
  ASSERT_EQ(calls.size(), 6U) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "CreateItem 0");
  const std::string add = "Attachments.Add ";
  ASSERT_TRUE(calls[1].starts_with(add)) << calls[1];
  const fs::path attachment(widen(calls[1].substr(add.size())));
  EXPECT_EQ(attachment.filename().wstring(), L"win-mail.txt");
  EXPECT_EQ(read_all(attachment), "Inhalt von win-mail\r\n") << "the download stays for Outlook";
  EXPECT_EQ(calls[2], "BodyFormat 2");
  EXPECT_EQ(calls[3], "BCC dossier-win-mail@devserver.invalid");  // the server's dossier address
  EXPECT_EQ(calls[4], "Display false");
  EXPECT_EQ(calls[5], "HTMLBody");

  const std::string body = read_all(outlook_control() / L"Outlook.body.html");
  EXPECT_NE(body.find("</span><ul><li><a href=\"http://127.0.0.1:"), std::string::npos) << body;
  EXPECT_NE(body.find("Freundliche Gr&uuml;sse"), std::string::npos) << body;
  // A mail takes no lock and leaves nothing checked out.
  EXPECT_TRUE(server->document(id)["checkedOutBy"].is_null()) << server->document(id).dump();
  EXPECT_EQ(count_in_journal(id, "/lock"), 0);
}

}  // namespace
}  // namespace dovrin
