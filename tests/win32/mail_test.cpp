// E-mail with documents attached, made in Outlook (a stand-in automation server here), and the
// recycle bin. What matters to the user: the mail holds every document and link asked for, the
// links never garble the signature, a failure says what went wrong, and a file counts as
// trashed only when it is gone.
#include "dovrin/win32/mail.hpp"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/i18n.hpp"
#include "dovrin/win32/editors/com.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/main_window.hpp"
#include "dovrin/win32/os_adapter.hpp"
#include "dovrin/win32/wide.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/win32/outlook_stand_in.hpp"
#include "tests/win32/stand_in_control.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;

// Same conversion as for Wine paths elsewhere ("/tmp/a" becomes "Z:\tmp\a"), but it widens byte by
// byte, so only ASCII paths come out right.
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

// ---- The links in the body -------------------------------------------------------------------

TEST(MailBodyTest, LinksGoFirstInTheBodyInTheFontOfNormalParagraphs) {
  // Every row inserts this one link, and list is the exact markup expected right after the body's
  // opening tag.
  const std::vector<MailLink> links{{"Offerte", "https://dms.example/doc/1"}};
  const std::string list =
      "<span>Links:</span><ul><li><a href=\"https://dms.example/doc/1\">Offerte</a></li></ul>";
  struct Row {
    const char* name;
    std::string html;
    std::string expected;
  };
  // The font for the list comes from the first source found: the first span of the first MsoNormal
  // paragraph, then the style sheet's MsoNormal rule, then 11pt Calibri. A missing family is
  // filled in with Calibri, quotes become &quot;, bare \n line ends become \r\n, and the body's
  // old style attribute is dropped and a new one appended after the others.
  const Row rows[] = {
      {"no style anywhere: the default font",
       "<html><body><p>Hallo</p></body></html>",
       "<html><body style=\"font-size:11pt;font-family:Calibri;\">" + list +
           "<p>Hallo</p></body></html>"},
      {"the style sheet's normal paragraph, a family with spaces kept whole",
       "<style><!--\np.MsoNormal, li.MsoNormal\n\t{margin:0cm;\n\tfont-size:12.0pt;\n"
       "\tfont-family:\"Times New Roman\",serif;}\n--></style><body lang=DE-CH>x</body>",
       "<style><!--\r\np.MsoNormal, li.MsoNormal\r\n\t{margin:0cm;\r\n\tfont-size:12.0pt;\r\n"
       "\tfont-family:\"Times New Roman\",serif;}\r\n--></style><body lang=DE-CH "
       "style=\"font-size:12.0pt;font-family:&quot;Times New Roman&quot;,serif;\">" +
           list + "x</body>"},
      {"the first span of the first normal paragraph, completed with the missing family",
       "<body><div><p class=\"Big MsoNormal\"><b><span style='font-size:10.0pt;color:#1F497D'>"
       "Gruss</span></b></p><p class=MsoNormal><span style='font-family:Arial'>x</span></p>"
       "</div></body>",
       "<body style=\"font-family:Calibri;font-size:10.0pt;color:#1F497D\">" + list +
           "<div><p class=\"Big MsoNormal\"><b><span style='font-size:10.0pt;color:#1F497D'>"
           "Gruss</span></b></p><p class=MsoNormal><span style='font-family:Arial'>x</span></p>"
           "</div></body>"},
      {"a first normal paragraph without a span: a later paragraph's span does not count",
       "<body><p class=MsoNormal>a</p><p class=MsoNormal><span style='color:red'>b</span></p>"
       "</body>",
       "<body style=\"font-size:11pt;font-family:Calibri;\">" + list +
           "<p class=MsoNormal>a</p><p class=MsoNormal><span style='color:red'>b</span></p>"
           "</body>"},
      {"the body's own style is replaced, its other attributes stay",
       "<BODY lang=DE-CH style=\"margin:0\" link=blue>\r\n<p>x</p></BODY>",
       "<BODY lang=DE-CH link=blue style=\"font-size:11pt;font-family:Calibri;\">" + list +
           "\r\n<p>x</p></BODY>"},
      {"Word's constructs, comments and line ends",
       "<!-- <body class=MsoNormal> --><head><title>a<body></title></head>"
       "<body>\r\n<p class=MsoListParagraph><![if !supportLists]>1.<![endif]>Punkt"
       "<o:p></o:p></p>\n</body>",
       "<!-- <body class=MsoNormal> --><head><title>a<body></title></head>"
       "<body style=\"font-size:11pt;font-family:Calibri;\">" +
           list +
           "\r\n<p class=MsoListParagraph><![if !supportLists]>1.<![endif]>Punkt"
           "<o:p></o:p></p>\r\n</body>"},
  };
  for (const auto& row : rows) {
    auto result = add_links_to_mail_body(row.html, links, "Links:");
    ASSERT_TRUE(result.has_value()) << row.name;
    EXPECT_EQ(*result, row.expected) << row.name;
  }
  // Without a body tag there is nowhere to put the links, so the result is empty instead of a
  // guess.
  EXPECT_FALSE(add_links_to_mail_body("<p>no body</p>", links, "Links:").has_value());
}

TEST(MailBodyTest, TheServersTitlesAndAddressesAreEscaped) {
  const std::vector<MailLink> links{
      {"Offerte <Entwurf> & \"final\"", "https://dms.example/doc?id=1&x=\"><script>"},
      {"Gr\xc3\xbc\xc3\x9f" "e", "https://dms.example/doc/2"}};
  // Title and address both have &, <, > and " escaped, UTF-8 letters pass through unchanged, and
  // the label is used exactly as given.
  auto result = add_links_to_mail_body("<body></body>", links, "Liens :");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result,
            "<body style=\"font-size:11pt;font-family:Calibri;\"><span>Liens :</span><ul>"
            "<li><a href=\"https://dms.example/doc?id=1&amp;x=&quot;&gt;&lt;script&gt;\">"
            "Offerte &lt;Entwurf&gt; &amp; &quot;final&quot;</a></li>"
            "<li><a href=\"https://dms.example/doc/2\">Gr\xc3\xbc\xc3\x9f" "e</a></li></ul>"
            "</body>");
}

// ---- Outlook ---------------------------------------------------------------------------------

class OutlookMailTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    fs::remove_all(control_dir(), ec);
    fs::create_directories(control_dir());
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(test_win32::register_outlook_stand_in(
        windows_path(dovrin::test::build_paths::outlook_stand_in), control_dir().wstring()));
  }
  static void TearDownTestSuite() {
    std::ifstream in(control(L".pid"));
    DWORD pid = 0;
    if (in >> pid) {
      if (HANDLE server = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        order(L".quit-request", "");
        if (WaitForSingleObject(server, 10000) != WAIT_OBJECT_0) {
          TerminateProcess(server, 1);
        }
        CloseHandle(server);
      }
    }
    CoUninitialize();
  }

  // Poll pauses are recorded instead of slept, and control files of the previous test are removed
  // so its failure orders and journal do not carry over.
  void SetUp() override {
    set_poll_wait([this](double seconds) { waits_.push_back(seconds); });
    std::error_code ec;
    for (const wchar_t* file : {L".journal", L".body.html", L".raised", L".fail",
                                L".fail-create", L".signature.html"}) {
      fs::remove(control(file), ec);
    }
  }
  void TearDown() override {
    set_poll_wait(nullptr);
    // The failing-attachment test switches languages, so English is set back after every test.
    init_language("en", dovrin::test::build_paths::locales_dir);
  }

  static fs::path control_dir() {
    return fs::path(windows_path(dovrin::test::build_paths::outlook_control));
  }
  static fs::path control(const wchar_t* what) {
    return control_dir() / (std::wstring(L"Outlook") + what);
  }
  // Writes to a ".part" file and renames it, so the target only ever appears with its full
  // content.
  static void order(const wchar_t* what, const std::string& content) {
    fs::path target = control(what);
    fs::path aside = target;
    aside += L".part";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
    fs::rename(aside, target);
  }

  // Whether Outlook's main window was brought up (once it is the foreground window, it is left
  // as it is).
  static bool outlook_in_front() {
    return test::eventually(
        [] {
          return fs::exists(control(L".raised")) ||
                 GetForegroundWindow() == FindWindowW(L"rctrl_renwnd32", nullptr);
        },
        5000);
  }

  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::istringstream in(test_win32::read_all(control(L".journal")));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // A payload of an attach request; a tempfile named "" is left out, "gone:<name>" names a file
  // that is not there.
  Metadata payload(const std::string& tempfile, const std::string& title,
                   const std::optional<std::string>& bcc) {
    Metadata entry = {{"title", title}, {"document-url", "https://dms.example/" + title}};
    if (tempfile.starts_with("gone:")) {
      // The path lies in the sandbox but nothing is written there.
      entry["tempfile"] = narrow((sandbox() / tempfile.substr(5)).wstring());
    } else if (!tempfile.empty()) {
      entry["tempfile"] = narrow(write_file(tempfile, "Inhalt").wstring());
    }
    if (bcc) {
      entry["bcc"] = *bcc;
    }
    return entry;
  }
  // An attach request's metadata: its payloads, and its flags where given.
  static Metadata request(std::vector<Metadata> payloads, Metadata flags = nullptr) {
    // Flags are set only when given, so most rows test the defaults.
    Metadata metadata = {{"payloads", Metadata::array()}};
    for (auto& entry : payloads) {
      metadata["payloads"].push_back(std::move(entry));
    }
    if (!flags.is_null()) {
      metadata["flags"] = std::move(flags);
    }
    return metadata;
  }
  // The journal line expected when the mail attaches this sandbox file.
  std::string attached(const std::string& name) {
    return "Attachments.Add " + narrow((sandbox() / name).wstring());
  }

  test::FakeOSAdapter adapter_{sandbox()};
  std::vector<double> waits_;
};

// Attachments, links and the blind copy, as the request's payloads and flags ask.
TEST_F(OutlookMailTest, TheMailHoldsWhatTheRequestAsksFor) {
  const std::string archive = "archiv@dms.example";
  struct Row {
    const char* name;
    Metadata metadata;
    std::vector<std::string> expected;
  };
  // From the rows: only files that exist are attached, BodyFormat 2 and HTMLBody appear only when
  // a titled payload gives a link, and BCC is set only when every payload has the same non-empty
  // address and the bcc flag is not false.
  const Row rows[] = {
      {"two documents, one blind-copy address",
       request({payload("a-Offerte.docx", "Offerte", archive),
                payload("b-Plan.xlsx", "Plan", archive)}),
       {"CreateItem 0", attached("a-Offerte.docx"), attached("b-Plan.xlsx"), "BodyFormat 2",
        "BCC " + archive, "Display false", "HTMLBody"}},
      {"links off: the body stays as Outlook made it",
       request({payload("c-Offerte.docx", "Offerte", archive)}, {{"links", false}}),
       {"CreateItem 0", attached("c-Offerte.docx"), "BCC " + archive, "Display false"}},
      {"links only: nothing to attach, a file that is gone is left out",
       request({payload("", "Offerte", std::nullopt),
                payload("gone:d-Plan.xlsx", "Plan", std::nullopt)}),
       {"CreateItem 0", "BodyFormat 2", "Display false", "HTMLBody"}},
      {"a payload without a title gets no link",
       request({payload("e-Offerte.docx", "", std::nullopt)}),
       {"CreateItem 0", attached("e-Offerte.docx"), "Display false"}},
      {"different blind-copy addresses: none",
       request({payload("", "Offerte", archive), payload("", "Plan", "other@dms.example")}),
       {"CreateItem 0", "BodyFormat 2", "Display false", "HTMLBody"}},
      {"one payload without an address: none",
       request({payload("", "Offerte", archive), payload("", "Plan", std::nullopt)}),
       {"CreateItem 0", "BodyFormat 2", "Display false", "HTMLBody"}},
      {"the same empty address: none",
       request({payload("", "Offerte", ""), payload("", "Plan", "")}),
       {"CreateItem 0", "BodyFormat 2", "Display false", "HTMLBody"}},
      {"the flag turns the blind copy off",
       request({payload("", "Offerte", archive)}, {{"bcc", false}}),
       {"CreateItem 0", "BodyFormat 2", "Display false", "HTMLBody"}},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    // Each row's calls are compared on their own, so the journal starts empty.
    fs::remove(control(L".journal"), ec);
    compose_outlook_mail(row.metadata, adapter_);
    EXPECT_EQ(journal(), row.expected) << row.name;
  }
  EXPECT_TRUE(adapter_.alerts.empty());
}

// The links go above the signature Outlook put in, which is kept as it was; Outlook's main window
// comes to the front.
TEST_F(OutlookMailTest, TheLinksGoAboveTheSignature) {
  compose_outlook_mail(request({payload("Offerte.docx", "Offerte", std::nullopt),
                               payload("Plan.xlsx", "Plan & Budget", std::nullopt)}),
                       adapter_);
  std::string body = test_win32::read_all(control(L".body.html"));
  // The list sits right after the body tag, before Outlook's own content, and the body gets the
  // style sheet's font. In the href only the ampersand is escaped, and the space stays as it is.
  EXPECT_NE(body.find("<body lang=DE-CH link=\"#0563C1\" "
                      "style=\"font-size:11.0pt;font-family:&quot;Calibri&quot;,sans-serif;\">"
                      "<span>Links:</span><ul>"
                      "<li><a href=\"https://dms.example/Offerte\">Offerte</a></li>"
                      "<li><a href=\"https://dms.example/Plan &amp; Budget\">Plan &amp; Budget"
                      "</a></li></ul>\r\n<div class=WordSection1>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<span style='mso-fareast-language:DE-CH'>Freundliche Gr&uuml;sse"
                      "<o:p></o:p></span></p>\r\n</div>\r\n</body>"),
            std::string::npos)
      << body;
  EXPECT_TRUE(outlook_in_front());
  // No poll pause was needed, because the window was found on the first look.
  EXPECT_TRUE(waits_.empty()) << "the window was there at once";
}

// A refused attachment ends the mail unshown, with an alert that says why; the texts are German
// in every language.
TEST_F(OutlookMailTest, AFailingAttachmentIsReportedAndTheMailIsNotShown) {
  const std::string title = "E-Mail kann nicht erstellt werden";
  struct Row {
    const char* order;
    const char* message;
  };
  const Row rows[] = {
      {"Add 0x80020009 0x80004005 2",
       "Die Anh\xc3\xa4nge \xc3\xbc" "berschreiten das zul\xc3\xa4ssige Gr\xc3\xb6sse"
       "n-Limit des Mail-Systems."},
      {"Add 0x80020009 0x80070005", "Es ist ein Fehler beim Hinzuf\xc3\xbcgen der Anh\xc3\xa4nge "
                                    "aufgetreten."},
      {"Add 0x80010108", "Es ist ein Fehler beim Hinzuf\xc3\xbcgen der Anh\xc3\xa4nge "
                         "aufgetreten."},
  };
  // The same German title and message are expected after switching to each of these languages.
  for (const char* language : {"de", "en", "fr"}) {
    ASSERT_TRUE(init_language(language, dovrin::test::build_paths::locales_dir));
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(language) + ": " + row.order);
      std::error_code ec;
      fs::remove(control(L".journal"), ec);
      adapter_.alerts.clear();
      order(L".fail", row.order);
      compose_outlook_mail(request({payload("Offerte.docx", "Offerte", std::nullopt),
                                   payload("Plan.xlsx", "Plan", std::nullopt)}),
                           adapter_);
      ASSERT_EQ(adapter_.alerts.size(), 1u);
      EXPECT_EQ(adapter_.alerts[0].title, title);
      EXPECT_EQ(adapter_.alerts[0].message, row.message);
      std::vector<std::string> calls = journal();
      // After a refused attachment neither the body is written nor the mail displayed.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "Display false"), 0);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "HTMLBody"), 0);
    }
  }
}

// Outlook busy in an input-synchronous call is raised to the caller; any other failure to reach
// it ends quietly (logged) without a mail.
TEST_F(OutlookMailTest, OutlookThatCannotBeReached) {
  struct Row {
    const wchar_t* what;  // ".fail-create" or ".fail"
    const char* order;
    bool raised;
  };
  // The same code is raised whether creating Outlook or CreateItem fails with it, while the other
  // codes end without an exception.
  const Row rows[] = {
      {L".fail-create", "0x8001010D", true},
      {L".fail", "CreateItem 0x8001010D", true},
      {L".fail-create", "0x80080005", false},
      {L".fail", "CreateItem 0x80020009 0x80004005", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.order);
    std::error_code ec;
    fs::remove(control(L".journal"), ec);
    order(row.what, row.order);
    Metadata metadata = request({payload("Offerte.docx", "Offerte", std::nullopt)});
    if (row.raised) {
      try {
        compose_outlook_mail(metadata, adapter_);
        ADD_FAILURE() << "not raised";
      } catch (const std::system_error& error) {
        // The failure's code travels as the system_error's value and is compared as unsigned.
        EXPECT_EQ(static_cast<unsigned>(error.code().value()), 0x8001010Du);
      }
    } else {
      EXPECT_NO_THROW(compose_outlook_mail(metadata, adapter_));
    }
    std::vector<std::string> calls = journal();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Display false"), 0);
  }
  EXPECT_TRUE(adapter_.alerts.empty());
}

// Failures after the attachments are logged, and the remaining steps still run.
TEST_F(OutlookMailTest, LaterFailuresLeaveTheRestOfTheMail) {
  struct Row {
    const char* order;
    std::vector<std::string> expected;
  };
  // Each row removes only the failing call from the journal, and the calls after it still run.
  const Row rows[] = {
      {"Display 0x80010001", {"CreateItem 0", "BodyFormat 2", "HTMLBody"}},
      {"HTMLBody 0x80020009 0x80004005", {"CreateItem 0", "BodyFormat 2", "Display false"}},
      {"BodyFormat 0x80020009 0x80004005", {"CreateItem 0", "Display false", "HTMLBody"}},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    fs::remove(control(L".journal"), ec);
    // Removed so that the check below sees this row's raise and not an earlier one.
    fs::remove(control(L".raised"), ec);
    order(L".fail", row.order);
    compose_outlook_mail(request({payload("", "Offerte", std::nullopt)}), adapter_);
    EXPECT_EQ(journal(), row.expected) << row.order;
    EXPECT_TRUE(outlook_in_front()) << row.order;
  }
  EXPECT_TRUE(adapter_.alerts.empty());
}

// ---- The recycle bin -------------------------------------------------------------------------

class TrashTest : public test::Sandbox {
 protected:
  void SetUp() override {
    // Unlike the Outlook tests, this uses the real adapter built over a main window.
    window_ = std::make_unique<MainWindow>();
    adapter_ = std::make_unique<WindowsOSAdapter>(*window_);
  }
  void TearDown() override { set_trash_operation(nullptr); }

  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WindowsOSAdapter> adapter_;
};

TEST_F(TrashTest, FilesAndFoldersGoToTheBinAndAMissingFileIsNotTrashed) {
  std::vector<double> waits;
  // No operation is given, so the files really go, as the checks after show; only the pauses
  // between attempts are recorded.
  set_trash_operation(nullptr, [&](double seconds) { waits.push_back(seconds); });
  fs::path file = write_file("Offerte.docx", "Inhalt");
  fs::path folder = write_file("abc/metadata.json", "{}").parent_path();
  EXPECT_TRUE(adapter_->move_to_trash(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(adapter_->move_to_trash(folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(waits.empty());

  EXPECT_FALSE(adapter_->move_to_trash(sandbox() / "missing.docx"));
  // A missing file is tried eight times with seven pauses, starting at 0.5 s and growing by half
  // each time (0.5, 0.75, 1.125, and so on), about 16.09 s in all.
  EXPECT_EQ(waits, (std::vector<double>{0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 5.6953125}));
}

// An operation the shell aborted reports 0 all the same: it is tried again, and never taken for
// success.
TEST_F(TrashTest, AnAbortedOperationIsNotSuccess) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, bool>> answers;  // result and aborted flag, one per attempt
    bool expected;
    std::size_t attempts;
  };
  const Row rows[] = {
      {"done at once", {{0, false}}, true, 1},
      {"aborted twice, then done", {{0, true}, {0, true}, {0, false}}, true, 3},
      {"busy, then done", {{32, false}, {0, false}}, true, 2},
      {"aborted every time", {}, false, 8},
  };
  for (const auto& row : rows) {
    std::size_t attempts = 0;
    set_trash_operation(
        [&](SHFILEOPSTRUCTW& operation) {
          // Past the scripted answers every attempt reports 0 with the aborted flag, so the row
          // with no answers uses up all eight attempts.
          auto [result, aborted] =
              attempts < row.answers.size() ? row.answers[attempts] : std::pair{0, true};
          ++attempts;
          operation.fAnyOperationsAborted = aborted ? TRUE : FALSE;
          return result;
        },
        [](double) {});
    // The scripted operation takes the place of the shell, so the answer follows the script even
    // though this file was never written.
    EXPECT_EQ(adapter_->move_to_trash(sandbox() / "Offerte.docx"), row.expected) << row.name;
    EXPECT_EQ(attempts, row.attempts) << row.name;
  }
}

}  // namespace
}  // namespace dovrin::win32
