// The macOS adapter's operations against the simulated system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <set>

#include "dovrin/darwin/os_adapter.hpp"
#include "dovrin/darwin/os_strings.hpp"
#include "tests/darwin/shell_world.hpp"
#include "tests/darwin/world.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::darwin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDefaults;
using testing::FakeDesktop;
using testing::FakeProxies;
using testing::FakeUi;
using testing::World;
using testing::WorldObject;

// Members are built in declaration order, so the World and every fake exist before the adapter,
// which is handed their addresses together with the bundle identifier.
struct MacAdapter : test::Sandbox {
  World world{sandbox() / "home"};
  FakeDesktop desktop;
  FakeUi ui;
  FakeDefaults defaults;
  FakeProxies proxies;
  MacOSAdapter adapter{
      MacOSAdapter::Parts{world.system(), &desktop, &ui, &defaults, &proxies, kBundleIdentifier}};
};

TEST_F(MacAdapter, LaunchEditorStartsTheTrackerOfTheSelectedKey) {
  for (auto profile : {testing::excel_profile(), testing::powerpoint_profile(), testing::word_profile(),
                       testing::libreoffice_profile()}) {
    world.install(profile);
  }
  testing::AppProfile sketch;
  sketch.bundle_id = "com.example.Sketch";
  sketch.bundle_path = "/Applications/Sketch.app";
  sketch.name = "Sketch";
  world.install(sketch);
  // .docx, .xls, .xlsx, .ppt and .sketch get a default application; .unknown gets none, which is
  // what drives the missing_editor case.
  world.set_default_application(".xls", "com.microsoft.Excel");
  world.set_default_application(".xlsx", "com.microsoft.Excel");
  world.set_default_application(".ppt", "com.microsoft.Powerpoint");
  world.set_default_application(".docx", "com.microsoft.Word");
  world.set_default_application(".sketch", "com.example.Sketch");
  struct Case {
    const char* file;
    json editors;
    LaunchResult result;
    const char* tracker;  // the type of the stored editor process; "" for none
  };
  const json libreoffice = {{"Editor", "org.libreoffice.script"}, {"Executable", "/Applications/LibreOffice.app"}};
  // Each editor gets its own tracker type, and .xls and .xlsx differ for the same program; a .docx
  // entry with an Executable switches to the generic PID tracker; an installed but unknown program
  // yields unsupported_editor with its name.
  const Case cases[] = {
      {"a.xls", json::object(), LaunchResult::ok(), "excel.EditorProcess"},
      {"b.xlsx", json::object(), LaunchResult::ok(), "excel.OwnerFileEditorProcess"},
      {"c.ppt", json::object(), LaunchResult::ok(), "powerpoint.EditorProcess"},
      // Without Executable the entry is ignored: the workspace's application it is.
      {"d.docx", {{".docx", {{"Editor", "org.libreoffice.script"}}}}, LaunchResult::ok(),
       "word.OwnerFileEditorProcess"},
      {"e.docx", {{".docx", libreoffice}}, LaunchResult::ok(), "PIDEditorProcess"},
      {"f.unknown", json::object(), LaunchResult::error("missing_editor"), ""},
      {"g.sketch", json::object(), LaunchResult::error("unsupported_editor", {{"editor_name", "Sketch"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The Editors setting is replaced on every case, so no entry carries over from one file to the
    // next.
    defaults.domains[kBundleIdentifier] = {{"Editors", c.editors}};
    Document doc(write_file(std::string("docs/") + c.file, "x"), Document::fresh_metadata());
    EXPECT_EQ(adapter.launch_editor(doc), c.result);
    // An empty type name stands for "no editor process stored", which is what both error cases
    // expect.
    EXPECT_EQ(doc.editor_process ? doc.editor_process->type_name() : "", c.tracker);
  }
}

// The report's file name has a space and angle brackets, and both mail programs are installed, so
// only desktop.mailto decides which one is scripted.
struct MacMail : MacAdapter {
  fs::path report = write_file("tmp/Report <1>.pdf", "pdf");
  testing::AppProfile mail = testing::mail_profile();
  testing::AppProfile outlook = testing::outlook_profile();

  MacMail() {
    world.install(mail);
    world.install(outlook);
  }
  // Builds a mail handler from a program profile: its path, identifier and name, with an empty
  // last field.
  static BundleInfo handler(const testing::AppProfile& app) {
    return {app.bundle_path, app.bundle_id, app.name, ""};
  }
  // The one message the program's scripting added to its outgoing messages.
  std::shared_ptr<WorldObject> message_of(const testing::AppProfile& app) {
    auto messages = world.added(app.bundle_id, "outgoing messages");
    // Anything other than exactly one added message gives nullptr, so a second message also fails
    // the callers' ASSERT_TRUE.
    return messages.size() == 1 ? messages[0] : nullptr;
  }
  bool activated(const testing::AppProfile& app) {
    auto all = world.activations();
    return std::find(all.begin(), all.end(), app.bundle_id) != all.end();
  }

  // Flags are set only when given; a null json leaves the defaults of fresh_metadata untouched.
  // The document has an empty path because only its metadata is read.
  Document attach(json payloads, json flags = json()) {
    Metadata metadata = Document::fresh_metadata();
    metadata["payloads"] = std::move(payloads);
    if (!flags.is_null()) {
      metadata["flags"] = std::move(flags);
    }
    return Document("", metadata);
  }
  json payload(const std::string& title, const std::string& bcc, const fs::path& file) {
    // The URL holds "&" so that the Outlook test can see it escaped in HTML.
    return {{"title", title}, {"document-url", "https://dms.example/d?a=1&b=2"},
            {"bcc", bcc}, {"tempfile", file.string()}};
  }
};

TEST_F(MacMail, DraftTakesExistingFilesLinksAndOneSharedBcc) {
  struct Case {
    const char* name;
    json payloads;
    json flags;
    std::size_t attachments;
    std::size_t links;
    std::optional<std::string> bcc;
  };
  fs::path missing = sandbox() / "tmp" / "gone.pdf";
  // A file that does not exist is dropped but its link stays; an empty title gives no link. The
  // bcc survives only when every payload carries the same non-empty address: "a@x" twice gives
  // "a@x", while "a@x" with "b@x" or with "" gives none. A false flag turns off links or bcc.
  const Case cases[] = {
      {"one payload", json::array({payload("Report", "a@x", report)}), json(), 1, 1, "a@x"},
      {"missing file", json::array({payload("Report", "a@x", missing)}), json(), 0, 1, "a@x"},
      {"no title, no link", json::array({payload("", "a@x", report)}), json(), 1, 0, "a@x"},
      {"links off", json::array({payload("Report", "a@x", report)}), {{"links", false}}, 1, 0, "a@x"},
      {"bcc off", json::array({payload("Report", "a@x", report)}), {{"bcc", false}}, 1, 1, std::nullopt},
      {"two addresses", json::array({payload("A", "a@x", report), payload("B", "b@x", report)}), json(),
       2, 2, std::nullopt},
      {"one without", json::array({payload("A", "a@x", report), payload("B", "", report)}), json(), 2,
       2, std::nullopt},
      {"same twice", json::array({payload("A", "a@x", report), payload("B", "a@x", report)}), json(), 2,
       2, "a@x"},
      {"empty", json::array({payload("A", "", report)}), json(), 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = attach(c.payloads, c.flags);
    MailDraft draft = MailDraft::from_metadata(doc.metadata);
    EXPECT_EQ(draft.attachments.size(), c.attachments);
    EXPECT_EQ(draft.links.size(), c.links);
    EXPECT_EQ(draft.bcc, c.bcc);
  }
}

TEST_F(MacMail, AppleMailGetsPlainLinesAttachmentsInItsContentAndTheBcc) {
  // Mail is the program registered for mailto, so the script is sent to it and not to Outlook.
  desktop.mailto = handler(mail);
  adapter.attach_to_email(attach(json::array({payload("Q&A <draft>", "a@x", report)})));
  EXPECT_TRUE(activated(mail));
  auto message = message_of(mail);
  ASSERT_TRUE(message);
  // Plain text: the title line, the URL line, then three more newlines, with "&" and "<" left as
  // they are.
  EXPECT_EQ(message->properties()["content"], "Q&A <draft>\nhttps://dms.example/d?a=1&b=2\n\n\n");
  auto content = std::dynamic_pointer_cast<WorldObject>(message->object("content"));
  ASSERT_TRUE(content);
  // For Mail, attachments are added inside the message's content object and are named by fileName.
  auto attachments = content->added("attachments");
  ASSERT_EQ(attachments.size(), 1U);
  EXPECT_EQ(attachments[0]->properties(), json({{"fileName", report.string()}}));
  auto bcc = message->added("bcc recipients");
  ASSERT_EQ(bcc.size(), 1U);
  EXPECT_EQ(bcc[0]->properties(), json({{"address", "a@x"}}));
  EXPECT_TRUE(ui.alerts().empty());
}

TEST_F(MacMail, OutlookGetsEscapedHtmlAttachmentsAndTheBcc) {
  desktop.mailto = handler(outlook);
  adapter.attach_to_email(attach(json::array({payload("Q&A <script>", "a@x", report)})));
  EXPECT_TRUE(activated(outlook));
  auto message = message_of(outlook);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->opened());  // shown in its own window for the user to finish
  // Outlook receives HTML: "&" and angle brackets are escaped, also inside the URL, and every
  // newline becomes <br>.
  EXPECT_EQ(message->properties()["content"],
            "Q&amp;A &lt;script&gt;<br>https://dms.example/d?a=1&amp;b=2<br><br><br>");
  auto attachments = message->added("attachments");
  ASSERT_EQ(attachments.size(), 1U);
  EXPECT_EQ(attachments[0]->properties(), json({{"file", report.string()}}));
  auto bcc = message->added("bcc recipients");
  ASSERT_EQ(bcc.size(), 1U);
  // Outlook's recipient nests the address inside an emailAddress object, unlike Mail's flat
  // address.
  EXPECT_EQ(bcc[0]->properties(), json({{"emailAddress", {{"address", "a@x"}}}}));
  EXPECT_TRUE(ui.alerts().empty());
}

TEST_F(MacMail, FaultsEndInAnAlert) {
  struct Case {
    const char* name;
    std::optional<BundleInfo> handler;
    std::optional<int> script_error;
    const char* says;
  };
  // Each fault is told apart by its informative text: no handler names both supported programs; an
  // unsupported handler is named; a refused automation points to the settings page, and for
  // Outlook to its switch; a timeout shows the error number.
  const Case cases[] = {
      {"no handler", std::nullopt, std::nullopt, "Apple Mail or Microsoft Outlook"},
      {"another handler", BundleInfo{"/Applications/Thunderbird.app", "org.mozilla.thunderbird",
                                     "Thunderbird", ""},
       std::nullopt, "Thunderbird"},
      {"Mail not allowed", handler(mail), kScriptNotAllowed, "Privacy & Security"},
      {"Outlook not allowed", handler(outlook), kScriptNotAllowed,
       "Automation, and turn on Microsoft Outlook below Dovrin"},
      {"Outlook times out", handler(outlook), kScriptTimedOut, "-1712"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.mailto = c.handler;
    if (c.script_error) {
      // Makes the program's "make" command fail with the given code; the failure is cleared at the
      // end of the case so that the next case starts clean.
      world.fail(c.handler->bundle_id, "make", *c.script_error);
    }
    // Alerts build up across cases in the same fixture, so each case counts only the ones it adds.
    std::size_t before = ui.alerts().size();
    adapter.attach_to_email(attach(json::array({payload("A", "", report)})));
    auto alerts = ui.alerts();
    ASSERT_EQ(alerts.size(), before + 1);
    EXPECT_NE(alerts.back().informative.find(c.says), std::string::npos) << alerts.back().informative;
    if (c.handler) {
      world.clear_failures(c.handler->bundle_id);
    }
  }
}

TEST_F(MacAdapter, TrashRetriesTenTimesHalfASecondApart) {
  struct Case {
    int refusals;
    bool moved;
    int attempts;
  };
  // Fewer than ten refusals succeed on attempt refusals + 1; ten refusals give up after ten
  // attempts. The waits come from the World's clock: for example, 4 attempts take 0.5 × 3 = 1.5 s.
  for (const auto& c : {Case{0, true, 1}, Case{3, true, 4}, Case{9, true, 10}, Case{10, false, 10}}) {
    SCOPED_TRACE(c.refusals);
    // A fresh World and desktop per case keep both the elapsed time and the attempt count starting
    // at zero.
    World fresh(sandbox());
    FakeDesktop trash_desktop;
    trash_desktop.trash_refusals = c.refusals;
    MacOSAdapter a({fresh.system(), &trash_desktop, &ui, &defaults, &proxies, kBundleIdentifier});
    EXPECT_EQ(a.move_to_trash("/x/y.docx"), c.moved);
    EXPECT_EQ(trash_desktop.trash_attempts, c.attempts);
    EXPECT_DOUBLE_EQ(fresh.elapsed(), 0.5 * (c.attempts - 1));
  }
}

TEST_F(MacAdapter, ProxySettingsFromEachRowOfTheDictionary) {
  struct Case {
    const char* name;
    json dict;
    ProxySettings environment;
    std::optional<std::string> pac;
    bool discovery;
    std::map<std::string, std::string> proxies;
    std::optional<std::string> no_proxy;
  };
  ProxySettings env_proxy;
  env_proxy.proxies = {{"http", "http://env:3128"}};
  env_proxy.no_proxy = "env.local";
  // PAC is used only when it is enabled and its URL is not empty; a fixed proxy needs its Enable
  // key set to 1; proxies from the environment replace the dictionary's entirely, and so does its
  // no_proxy; exceptions are joined with commas, and ExcludeSimpleHostnames adds "<local>"; an
  // empty list gives no no_proxy at all.
  const Case cases[] = {
      {"pac on", {{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "http://wpad/p.pac"}}, {},
       "http://wpad/p.pac", false, {}, std::nullopt},
      {"pac off", {{"ProxyAutoConfigEnable", 0}, {"ProxyAutoConfigURLString", "http://wpad/p.pac"}}, {},
       std::nullopt, false, {}, std::nullopt},
      {"pac empty", {{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", ""}}, {}, std::nullopt,
       false, {}, std::nullopt},
      {"discovery", {{"ProxyAutoDiscoveryEnable", 1}}, {}, std::nullopt, true, {}, std::nullopt},
      {"fixed",
       {{"HTTPEnable", 1}, {"HTTPProxy", "proxy"}, {"HTTPPort", 8080}, {"HTTPSEnable", 1},
        {"HTTPSProxy", "sproxy"}, {"HTTPSPort", 8443}},
       {}, std::nullopt, false, {{"http", "http://proxy:8080"}, {"https", "http://sproxy:8443"}},
       std::nullopt},
      {"fixed but off", {{"HTTPEnable", 0}, {"HTTPProxy", "proxy"}, {"HTTPPort", 8080}}, {},
       std::nullopt, false, {}, std::nullopt},
      {"environment first", {{"HTTPEnable", 1}, {"HTTPProxy", "proxy"}, {"HTTPPort", 8080}},
       env_proxy, std::nullopt, false, {{"http", "http://env:3128"}}, "env.local"},
      {"exceptions", {{"ExceptionsList", {"*.local", "169.254/16"}}}, {}, std::nullopt, false, {},
       "*.local,169.254/16"},
      {"simple host names", {{"ExceptionsList", {"a.b"}}, {"ExcludeSimpleHostnames", 1}}, {},
       std::nullopt, false, {}, "a.b,<local>"},
      {"only simple host names", {{"ExcludeSimpleHostnames", 1}}, {}, std::nullopt, false, {},
       "<local>"},
      {"empty exceptions", {{"ExceptionsList", json::array()}, {"ExcludeSimpleHostnames", 0}}, {},
       std::nullopt, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = proxy_settings_from_dictionary(c.dict, c.environment);
    EXPECT_EQ(settings.auto_config_url, c.pac);
    EXPECT_EQ(settings.auto_discovery, c.discovery);
    EXPECT_EQ(settings.proxies, c.proxies);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
  }
  // With no dictionary at all, no PAC URL comes back.
  EXPECT_FALSE(proxy_settings_from_dictionary(std::nullopt, {}).auto_config_url);
}

TEST_F(MacAdapter, SettingsComeFromTheDefaultsDomain) {
  EXPECT_TRUE(adapter.settings().empty()) << "no domain, no settings";
  // Values of several types are read as settings. Editors is kept out of them, and keys from
  // another domain are never seen.
  defaults.domains[kBundleIdentifier] = {{"DebugLog", true},
                                         {"SSLSecurityLevel", 1},
                                         {"AlwaysMoveToTrash", "1"},
                                         {"Editors", {{".docx", {{"Editor", "x"}}}}}};
  defaults.domains["other.domain"] = {{"SSLDisableCertStore", true}};
  Settings s = adapter.settings();
  EXPECT_TRUE(s.is_set("DebugLog"));
  EXPECT_EQ(s.as_text("SSLSecurityLevel"), "1");
  EXPECT_TRUE(s.text_equals("AlwaysMoveToTrash", "1"));
  EXPECT_FALSE(s.contains("Editors"));
  EXPECT_FALSE(s.contains("SSLDisableCertStore"));
}

TEST_F(MacAdapter, SaveLocallyCopiesWithItsDatesUnderATimeStampedName) {
  // Pins the local time zone to UTC, so the expected stamp is the UTC time of the point.
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  auto point = std::chrono::system_clock::from_time_t(timegm(&when)) + std::chrono::microseconds(7);
  // The name is yyyymmdd_hhmmss, then six digits of microseconds, "_" and the base name:
  // 2024-01-02 03:04:05 plus 7 µs gives "20240102_030405000007".
  EXPECT_EQ(saved_copy_name(point, "/x/Report.docx"), "20240102_030405000007_Report.docx");

  fs::path source = write_file("store/Report.docx", "content");
  // Moving the modification time 30 hours back makes a copied date distinguishable from the time
  // of the copy.
  auto written = fs::last_write_time(source) - std::chrono::hours(30);
  fs::last_write_time(source, written);
  world.sleep(std::chrono::microseconds(1500));  // the World's clock: 2026-01-05 09:00 UTC onwards
  fs::path copy = adapter.save_locally(source);
  // After 1500 µs on the World's clock the stamp ends in "00" seconds followed by "001500"
  // microseconds, and the copy lands in home/Documents/Dovrin.
  EXPECT_EQ(copy, sandbox() / "home" / "Documents" / "Dovrin" / "20260105_090000001500_Report.docx");
  EXPECT_EQ(test::read_file(copy), "content");
  EXPECT_EQ(fs::last_write_time(copy), written);
}

TEST_F(MacAdapter, DialogsMapButtonsAndAnswers) {
  // The answer is the index of the button pressed; 0 is the first button, "Yes" by default.
  ui.answer(0);
  EXPECT_TRUE(adapter.prompt("T", "M"));
  EXPECT_EQ(ui.alerts().back().buttons, (std::vector<std::string>{"Yes", "Cancel"}));
  ui.answer(1);
  EXPECT_FALSE(adapter.prompt("T", "M", "Retry", "Stop"));
  EXPECT_EQ(ui.alerts().back().buttons, (std::vector<std::string>{"Retry", "Stop"}));

  // The last pair is the first (default) button.
  ui.answer(0);
  // The pairs are shown in reverse, so answer 0 picks the last key, "c", and answer 2 picks the
  // first, "a".
  EXPECT_EQ(adapter.dialog("T", "M", {{"a", "A"}, {"b", "B"}, {"c", "C"}}), "c");
  EXPECT_EQ(ui.alerts().back().buttons, (std::vector<std::string>{"C", "B", "A"}));
  ui.answer(2);
  EXPECT_EQ(adapter.dialog("T", "M", {{"a", "A"}, {"b", "B"}, {"c", "C"}}), "a");

  adapter.alert("Title", "Text");
  EXPECT_EQ(ui.alerts().back().message, "Title");
  EXPECT_EQ(ui.alerts().back().informative, "Text");
  EXPECT_EQ(ui.alerts().back().buttons, (std::vector<std::string>{"OK"}));
  // alert shows a single OK button in warning style and returns nothing.
  EXPECT_EQ(ui.alerts().back().style, AlertRequest::Style::Warning);
}

TEST_F(MacAdapter, TheCheckinDialogRunsTheCheckinWithTheComment) {
  std::vector<std::string> checkins;
  adapter.set_checkin([&](Document& doc, const std::string& comment) {
    checkins.push_back(doc.basename().value_or("") + ": " + comment);
  });
  Metadata metadata = Document::fresh_metadata();
  metadata["basename"] = "Report.docx";
  Document doc("/store/x/Report.docx", metadata);
  // Button 0 runs the check-in with the text typed; button 1 returns false and the check-in is
  // never called, so only one entry is recorded.
  ui.answer(0, "my comment");
  EXPECT_TRUE(adapter.checkin_dialog(doc));
  ui.answer(1, "ignored");
  EXPECT_FALSE(adapter.checkin_dialog(doc));
  EXPECT_EQ(checkins, (std::vector<std::string>{"Report.docx: my comment"}));
  auto asked = ui.alerts().back();
  EXPECT_EQ(asked.message,
            "Finished editing \"Report.docx\". Would you like to check in the document?");
  EXPECT_EQ(asked.informative, "Comment:");
  EXPECT_TRUE(asked.text_field);
}

TEST_F(MacAdapter, PlacesAndDesktop) {
  EXPECT_EQ(adapter.app_data_dir(), sandbox() / "home" / "Library" / "Application Support" / "Dovrin");
  EXPECT_TRUE(fs::is_directory(adapter.app_data_dir()));
  EXPECT_EQ(adapter.documents_store_path(), adapter.app_data_dir() / "Documents");
  EXPECT_EQ(adapter.readonly_documents_store_path(), adapter.app_data_dir() / "Read-only Documents");
  EXPECT_EQ(adapter.file_name_form(), NameForm::NFD);
  // In this World the adapter finds no associated application and no stored proxy credentials.
  EXPECT_FALSE(adapter.get_associated_application(".docx"));
  EXPECT_FALSE(adapter.load_proxy_credentials("http://p"));
  // Title, subtitle and message go under parenthesised keys; the extra values become text, so the
  // number 1 arrives as "1".
  adapter.notify("T", "S", "M", {{"url", "https://x"}, {"n", 1}});
  EXPECT_EQ(ui.notifications().back(),
            (std::map<std::string, std::string>{
                {"(title)", "T"}, {"(subtitle)", "S"}, {"(message)", "M"}, {"url", "https://x"}, {"n", "1"}}));
}

TEST(MacStrings, VersionAndSystemNames) {
  struct Case {
    const char* short_version;
    const char* release;
    const char* version;
    const char* osinfo;
  };
  // An empty short version becomes "0.0" and spaces around it are trimmed; a trailing newline in
  // the release is dropped; an empty release leaves only "macOS".
  for (const auto& c : {Case{"1.4.2", "14.2.1", "1.4.2", "macOS 14.2.1"},
                        Case{"", "13.0\n", "0.0", "macOS 13.0"}, Case{" 2.0 ", "", "2.0", "macOS"}}) {
    VersionInfo info = macos_version_info(c.short_version, c.release);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.osinfo, c.osinfo);
    EXPECT_EQ(info.osinfo_version, c.osinfo);
    EXPECT_EQ(info.osinfo_name, "macOS");
  }
}

}  // namespace
}  // namespace dovrin::darwin
