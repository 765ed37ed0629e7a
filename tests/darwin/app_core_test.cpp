// The application's logic: requests, the tick and its gate, the popover page, quitting, and the
// status animation. The main thread is a real pump thread; passes run on their own threads.
#include "dovrin/darwin/app_core.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "dovrin/controller.hpp"
#include "dovrin/darwin/forwarding_adapter.hpp"
#include "dovrin/darwin/os_adapter.hpp"
#include "dovrin/darwin/status_page.hpp"
#include "dovrin/http.hpp"
#include "dovrin/transfer_progress.hpp"
#include "tests/darwin/shell_world.hpp"
#include "tests/darwin/world.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::darwin {
namespace {

using testing::FakeDesktop;
using testing::FakeUi;
using testing::PumpMainThread;
using testing::ShortSleepClock;

// A latch the test opens.
class Gate {
 public:
  // The flag is set under the mutex and the notify happens after the lock is released; because
  // wait() checks the flag, an open before the wait also lets it through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Gives each document its own directory /store/<checksum>/<name>; the checksum is also the docid
// that page messages refer to.
std::shared_ptr<Document> make_doc(const std::string& name, const std::string& checksum) {
  Metadata metadata = Document::fresh_metadata();
  metadata["checksum"] = checksum;
  metadata["basename"] = name;
  return std::make_shared<Document>(std::filesystem::path("/store") / checksum / name, metadata);
}

// Records what the application asks of the controller, and on which thread.
class FakeController : public ShellController {
 public:
  bool register_and_handle(const std::string& data) override {
    {
      std::lock_guard lock(mutex);
      log.push_back("request " + data);
      // A request arriving while a pass runs marks an overlap; the tests expect this never to
      // happen.
      if (in_pass) {
        overlap = true;
      }
    }
    if (on_request) {
      on_request(data);
    }
    return true;
  }
  // Runs on_start, the test's hook and on_stop in that order. The hook runs outside the mutex, so
  // a blocked pass does not stop other calls from logging.
  void sync_all(const std::function<void()>& on_start, const std::function<void()>& on_stop) override {
    {
      std::lock_guard lock(mutex);
      if (in_pass) {
        overlap = true;
      }
      in_pass = true;
      log.push_back("pass");
    }
    if (on_start) {
      on_start();
    }
    if (during_pass) {
      during_pass();
    }
    if (on_stop) {
      on_stop();
    }
    std::lock_guard lock(mutex);
    in_pass = false;
    log.push_back("pass end");
  }
  std::vector<std::shared_ptr<Document>> documents() override {
    std::lock_guard lock(mutex);
    return docs;
  }
  void open(Document& doc) override {
    std::lock_guard lock(mutex);
    log.push_back("open " + doc.checksum().value_or(""));
  }
  void cleanup() override {
    std::lock_guard lock(mutex);
    log.push_back("cleanup");
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return log;
  }
  int passes() {
    std::lock_guard lock(mutex);
    // Counts only "pass" entries, not "pass end", so a pass that has started counts even before it
    // ends.
    return static_cast<int>(std::count(log.begin(), log.end(), "pass"));
  }

  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Document>> docs;
  bool in_pass = false;
  bool overlap = false;
  std::function<void(const std::string&)> on_request;
  std::function<void()> during_pass;
};

struct MacApp : ::testing::Test {
  test::TempDir dir;
  PumpMainThread main;
  FakeUi ui;
  FakeDesktop desktop;
  test::FakeOSAdapter adapter{dir.path()};
  ShortSleepClock clock;
  FakeController* ctl = nullptr;
  std::unique_ptr<AppCore> core;

  MacApp() {
    auto controller = std::make_unique<FakeController>();
    ctl = controller.get();
    // The factory is kept in a std::function, which must be copyable, so the unique_ptr sits in a
    // shared holder and is moved out on the first call; ctl stays valid because the core then owns
    // the controller.
    auto shared = std::make_shared<std::unique_ptr<FakeController>>(std::move(controller));
    core = std::make_unique<AppCore>(AppCore::Parts{
        &main, &ui, &desktop, &adapter, &clock, [shared] { return std::move(*shared); }});
    on_main([&] { core->start(); });
  }
  // Drains pending main-thread work first, then destroys the core on the main thread, where it was
  // started.
  ~MacApp() override {
    main.settle();
    on_main([&] { core.reset(); });
  }

  void on_main(const std::function<void()>& fn) { main.run_and_wait(fn); }
  // Lets a pass end and its end be handled on the main thread.
  void finish_pass() {
    // join_pass waits for the pass thread; settle then runs whatever the pass's end posted to the
    // main thread.
    on_main([&] { core->join_pass(); });
    main.settle();
  }
};

TEST_F(MacApp, ATickDuringAPassStartsNoSecondPass) {
  Gate release;
  ctl->during_pass = [&] { release.wait(); };
  on_main([&] { core->tick(); });
  // Five more ticks while the first pass is blocked in the hook; none of them may start another
  // pass.
  for (int i = 0; i < 5; ++i) {
    on_main([&] { core->tick(); });
  }
  EXPECT_EQ(core->passes_started(), 1);
  release.open();
  finish_pass();
  ctl->during_pass = nullptr;
  // Once the pass has ended, the gate is open again and a tick starts the second pass.
  on_main([&] { core->tick(); });
  finish_pass();
  EXPECT_EQ(ctl->passes(), 2);
  EXPECT_FALSE(ctl->overlap);
}

// The popover's Cancel reaches an upload of the pass's thread at once: the main thread is free
// while the pass transfers, and the cancel is not queued behind the pass.
TEST_F(MacApp, ThePopoversCancelEndsTheTransferOfThePass) {
  test::LocalHttpServer server;
  // Each request takes 3 s at the server, and the test requires it all to finish in under 2.5 s,
  // so only the cancel can end the upload that early.
  server.set_status_for([](const test::ReceivedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 204;
  });
  HttpSession http(Headers{}, TlsOptions{});
  HttpRequest request;
  request.method = "PUT";
  request.url = server.base_url() + "/Bericht.docx";
  request.body = RequestBody::of_bytes("neue Fassung");
  request.proxy = ProxyChoice::direct();
  HttpResult result;
  bool cancelled = false;
  ctl->during_pass = [&] {
    TransferMeter meter(adapter, TransferDirection::upload, "Bericht.docx");
    result = http.send(request);
    cancelled = meter.cancelled();
  };
  auto started = std::chrono::steady_clock::now();
  on_main([&] { core->tick(); });
  // The cancel must come after the meter is running, or it would find no transfer to stop.
  ASSERT_TRUE(test::eventually([] { return TransferMeter::running().has_value(); }));
  on_main([&] { core->page_message({{"op", "cancel"}}); });
  finish_pass();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.5);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(ctl->passes(), 1);
}

TEST_F(MacApp, ALaunchOfFiveSecondsWithTicksEveryTwoIsNotSynced) {
  // The launch turns the run loop while it waits: the 2 s timer fires inside it.
  ctl->on_request = [&](const std::string&) {
    // Simulates 5 s in steps of 0.5 s: ticks at 2 s and 4 s happen inside request handling (t = 0
    // is skipped), and none of them may start a pass.
    for (double t = 0; t < 5.0; t += 0.5) {
      if (t > 0 && std::fmod(t, 2.0) == 0) {
        core->tick();
      }
    }
  };
  on_main([&] { core->url_event("dv:TOKEN"); });
  EXPECT_EQ(ctl->passes(), 0);
  on_main([&] { core->tick(); });
  finish_pass();
  EXPECT_EQ(ctl->events(), (std::vector<std::string>{"request TOKEN", "pass", "pass end"}));
}

TEST_F(MacApp, EventsDuringAPassRunAfterIt) {
  Gate entered;
  Gate release;
  ctl->during_pass = [&] {
    entered.open();
    release.wait();
  };
  on_main([&] { core->tick(); });
  // Blocks until the pass is inside the hook, so the events below are sure to arrive during it.
  entered.wait();
  bool accepted = false;
  on_main([&] {
    core->url_event("dv:AAA");
    // The file is accepted at once even though handling it waits until the pass is over.
    accepted = core->open_file("/tmp/x.zem");
    core->edit("c1");
  });
  EXPECT_TRUE(accepted);
  EXPECT_EQ(ctl->events(), (std::vector<std::string>{"pass"}));
  // The document list is filled before the release, so that the queued edit of c1 finds its
  // document once the pass ends.
  ctl->docs = {make_doc("a.docx", "c1")};
  release.open();
  finish_pass();
  // The queued events run after "pass end", in the order in which they arrived.
  EXPECT_EQ(ctl->events(), (std::vector<std::string>{"pass", "pass end", "request AAA",
                                                     "request /tmp/x.zem", "open c1"}));
  EXPECT_FALSE(ctl->overlap);
}

TEST_F(MacApp, AUrlEventHandsOverTheTextAfterTheLastColon) {
  const std::pair<std::string, std::string> cases[] = {
      {"dv:eyJ.abc.def", "eyJ.abc.def"}, {"dv://x:y", "y"}, {"dv:", ""}, {"plain", "plain"}};
  for (const auto& [url, data] : cases) {
    EXPECT_EQ(url_event_data(url), data) << url;
  }
  on_main([&] { core->url_event("dv:TOKEN"); });
  EXPECT_EQ(ctl->events(), (std::vector<std::string>{"request TOKEN"}));
}

TEST_F(MacApp, AFailedRequestIsShownAsAnAlert) {
  ctl->on_request = [](const std::string&) { throw std::runtime_error("boom"); };
  on_main([&] { core->url_event("dv:TOKEN"); });
  // The exception from the request becomes one alert instead of ending the application.
  ASSERT_EQ(adapter.alerts.size(), 1U);
  EXPECT_EQ(adapter.alerts[0].title, "Unexpected error");
  // The application goes on: the next tick passes.
  on_main([&] { core->tick(); });
  finish_pass();
  EXPECT_EQ(ctl->passes(), 1);
}

TEST_F(MacApp, EditOpensTheDocumentWithTheChecksumAndIgnoresUnknownOnes) {
  ctl->docs = {make_doc("a.docx", "c1"), make_doc("b.docx", "c2")};
  on_main([&] {
    // Only an edit with a string docid that matches a document opens anything; an unknown or
    // non-string docid, an unknown op and a bare string message are all ignored.
    core->page_message({{"op", "edit"}, {"docid", "c2"}});
    core->page_message({{"op", "edit"}, {"docid", "gone"}});
    core->page_message({{"op", "edit"}, {"docid", 0}});
    core->page_message({{"op", "eval"}, {"code", "x"}});
    core->page_message("quit");
  });
  EXPECT_EQ(ctl->events(), (std::vector<std::string>{"open c2"}));
  on_main([&] {
    // A menu op passes its coordinates to the UI as "menu x,y"; a quit op ends in terminate.
    core->page_message({{"op", "menu"}, {"x", 120}, {"y", 30}});
    core->page_message({{"op", "quit"}});
  });
  auto calls = ui.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "menu 120,30"), calls.end());
  EXPECT_EQ(calls.back(), "terminate");
}

TEST_F(MacApp, ThePageIsRebuiltOnlyWhenTheListChanges) {
  ctl->docs = {make_doc("a.docx", "c1"), make_doc("b.docx", "c2")};
  on_main([&] { core->tick(); });
  finish_pass();
  on_main([&] { core->tick(); });
  finish_pass();
  // The second tick with an unchanged list pushes no new page script.
  EXPECT_EQ(ui.page_scripts().size(), 1U);
  int icons = desktop.icon_requests;
  // Swapping the two entries counts as a change and rebuilds the page.
  ctl->docs = {ctl->docs[1], ctl->docs[0]};  // the order counts
  on_main([&] { core->tick(); });
  finish_pass();
  EXPECT_EQ(ui.page_scripts().size(), 2U);
  EXPECT_EQ(desktop.icon_requests, icons) << "icons are cached per path and size";
}

TEST_F(MacApp, ANameWithAQuoteOrAnglesShowsAsItIs) {
  // Without an icon provider the image source is "#"; the quote, the angle brackets and the
  // ampersand are escaped both in the shown name and in the docid attribute.
  PageRow row{"c'1", "/store/x/it's <b>&.docx", 0};
  std::string fragment = documents_fragment({row}, nullptr);
  EXPECT_NE(fragment.find("<span class=\"filename\">it&#39;s &lt;b&gt;&amp;.docx</span>"),
            std::string::npos);
  EXPECT_NE(fragment.find("data-docid=\"c&#39;1\""), std::string::npos);
  EXPECT_NE(fragment.find("<img src=\"#\""), std::string::npos);
  // The fragment has no newline, so it can go into a one-line script literal.
  EXPECT_EQ(fragment.find('\n'), std::string::npos);

  // Text is made a single-quoted script literal: quotes, backslashes, CR, LF and U+2028 are
  // escaped, while angle brackets stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"a'b", R"('a\'b')"},
      {R"(a\b)", R"('a\\b')"},
      {"a\nb\rc", R"('a\nb\rc')"},
      {"a\xE2\x80\xA8" "b", R"('a\u2028b')"},
      {"<li>", "'<li>'"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(script_string(text), literal) << text;
  }
  EXPECT_EQ(update_documents_script("x"), "updateDocuments('x');");
}

TEST_F(MacApp, TheFragmentListsIconNameAndTime) {
  PageRow row{"c1", "/store/c1/Report.docx", std::nullopt};
  // The provider answers only for 32 points; its bytes are base64-encoded into a PNG data URL.
  std::string fragment = documents_fragment(
      {row}, [](const std::filesystem::path&, int points) { return points == 32 ? "PNG" : ""; });
  // rfind with position 0 checks only that the fragment starts with this prefix.
  EXPECT_EQ(fragment.rfind("<div id=\"main\"><h1>Documents</h1><ul id=\"open-documents\">", 0), 0U);
  EXPECT_NE(fragment.find("<li class=\"row\" data-docid=\"c1\"><img src=\"data:image/png;base64,UE5H\""),
            std::string::npos);
  EXPECT_NE(fragment.find("<button class=\"edit-button\">Edit</button>"), std::string::npos);
}

TEST_F(MacApp, ThePageMayLoadOnlyTheBundledPage) {
  const std::string page = "file:///Applications/Dovrin.app/Contents/Resources/menu/index.html";
  // Only the bundled page itself, with or without a fragment, may load; an empty bundled page lets
  // nothing load.
  EXPECT_TRUE(page_may_load(page, page));
  EXPECT_TRUE(page_may_load(page + "#top", page));
  EXPECT_FALSE(page_may_load("https://example.com/", page));
  EXPECT_FALSE(page_may_load("file:///etc/passwd", page));
  EXPECT_FALSE(page_may_load(page, ""));
}

TEST_F(MacApp, QuitAsksOnlyWhileDocumentsAreTracked) {
  struct Case {
    const char* name;
    bool documents;
    int button;
    AppCore::Termination expected;
    std::size_t alerts;
  };
  const Case cases[] = {
      {"no documents", false, 0, AppCore::Termination::Now, 0},
      {"cancel", true, 0, AppCore::Termination::Cancel, 1},
      {"quit", true, 1, AppCore::Termination::Now, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl->docs.clear();
    if (c.documents) {
      ctl->docs = {make_doc("a.docx", "c1")};
      // Button 0 is Cancel and button 1 is Quit, matching the button list checked below.
      ui.answer(c.button);
    }
    std::size_t before = ui.alerts().size();
    AppCore::Termination answer{};
    on_main([&] { answer = core->should_terminate(); });
    EXPECT_EQ(answer, c.expected);
    auto alerts = ui.alerts();
    ASSERT_EQ(alerts.size() - before, c.alerts);
    if (c.alerts > 0) {
      EXPECT_EQ(alerts.back().message, "Really quit?");
      EXPECT_EQ(alerts.back().buttons, (std::vector<std::string>{"Cancel", "Quit"}));
      EXPECT_EQ(alerts.back().style, AlertRequest::Style::Informational);
    }
  }
  EXPECT_EQ(ctl->passes(), 0) << "quitting starts no pass";
}

TEST_F(MacApp, QuitDuringAPassIsAnsweredOnceThePassHasEnded) {
  ctl->docs = {make_doc("a.docx", "c1")};
  Gate release;
  ctl->during_pass = [&] { release.wait(); };
  on_main([&] { core->tick(); });
  AppCore::Termination answer{};
  // While a pass runs the answer is Later, and no alert has been shown yet.
  on_main([&] { answer = core->should_terminate(); });  // returns while the pass runs
  EXPECT_EQ(answer, AppCore::Termination::Later);
  // A tick while a quit is pending starts no new pass.
  on_main([&] { core->tick(); });
  EXPECT_EQ(core->passes_started(), 1);
  EXPECT_TRUE(ui.alerts().empty());
  // The prepared answer is used only once the pass has ended: the alert appears then and the reply
  // to the system is "quit".
  ui.answer(1);
  release.open();
  finish_pass();
  EXPECT_EQ(ui.alerts().size(), 1U);
  auto calls = ui.calls();
  EXPECT_EQ(calls.back(), "reply quit");
  EXPECT_EQ(ctl->passes(), 1) << "no pass starts at quit";
}

TEST_F(MacApp, AQuitWaitingForAPassCanStillBeCancelled) {
  ctl->docs = {make_doc("a.docx", "c1")};
  Gate release;
  ctl->during_pass = [&] { release.wait(); };
  on_main([&] { core->tick(); });
  on_main([&] { EXPECT_EQ(core->should_terminate(), AppCore::Termination::Later); });
  // Answering Cancel after the pass replies "stay", and ticks start passes again.
  ui.answer(0);
  release.open();
  finish_pass();
  EXPECT_EQ(ui.calls().back(), "reply stay");
  ctl->during_pass = nullptr;
  on_main([&] { core->tick(); });  // running again: passes resume
  finish_pass();
  EXPECT_EQ(ctl->passes(), 2);
}

TEST_F(MacApp, AnotherApplicationsNotificationUrlOpensInTheBrowser) {
  on_main([&] {
    core->notification_clicked({{"url", "https://dms.example/doc"}});
    // A notification without a url opens nothing.
    core->notification_clicked({{"other", "x"}});
  });
  EXPECT_EQ(adapter.browser_launches, (std::vector<std::string>{"https://dms.example/doc"}));
}

// The real controller behind the application: created on the main thread through the
// forwarding adapter, its pass on a thread of its own, quitting without documents.
TEST(MacAppWithController, ThePassAndQuitWorkWithTheRealController) {
  test::TempDir dir;
  PumpMainThread main;
  FakeUi ui;
  FakeDesktop desktop;
  testing::FakeDefaults defaults;
  testing::FakeProxies proxies;
  testing::World world(dir.path());
  MacOSAdapter mac({world.system(), &desktop, &ui, &defaults, &proxies, kBundleIdentifier});
  ForwardingAdapter forwarding(mac, main);
  ShortSleepClock clock;
  std::thread::id created_on;
  auto core = std::make_unique<AppCore>(AppCore::Parts{
      &main, &ui, &desktop, &forwarding, &clock, [&] {
        created_on = std::this_thread::get_id();
        return shell_controller(
            std::make_unique<Controller>(forwarding.documents_store_path(), forwarding));
      }});
  main.run_and_wait([&] {
    core->start();
    core->tick();
  });
  main.run_and_wait([&] { core->join_pass(); });
  main.settle();
  EXPECT_EQ(created_on, main.id());
  EXPECT_EQ(core->passes_started(), 1);
  EXPECT_FALSE(core->syncing());
  // Creating the real controller made the data directory under Application Support.
  EXPECT_TRUE(std::filesystem::is_directory(world.application_support() / "Dovrin"));
  ASSERT_EQ(ui.page_scripts().size(), 1U);
  // With no documents the page script holds an empty list.
  EXPECT_NE(ui.page_scripts()[0].find("<ul id=\"open-documents\"></ul>"), std::string::npos);
  AppCore::Termination answer{};
  main.run_and_wait([&] { answer = core->should_terminate(); });
  // Without tracked documents quitting is answered Now, with no alert.
  EXPECT_EQ(answer, AppCore::Termination::Now);
  EXPECT_TRUE(ui.alerts().empty());
  main.run_and_wait([&] { core.reset(); });
}

TEST(MacStatusAnimation, AStoppedAnimationFinishesItsTurnWithOneRunner) {
  ShortSleepClock clock;
  std::mutex mutex;
  std::vector<std::string> shown;
  {
    StatusAnimation animation(clock, [&](const std::string& name) {
      std::lock_guard lock(mutex);
      shown.push_back(name);
    });
    animation.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    animation.stop();
    // Starting again before the stopped turn is over keeps the same runner going instead of adding
    // a second one.
    animation.start();  // again before the turn is over: the same runner goes on
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    animation.stop();
    animation.join();
  }
  ASSERT_GE(shown.size(), 2U);
  // The turn ends on frame 00 and then the resting icon, which appears exactly once.
  EXPECT_EQ(shown.back(), "StatusIcon");
  EXPECT_EQ(shown[shown.size() - 2], "StatusIcon00");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "StatusIcon"), 1);
  // One runner: the frames follow each other without a second sequence mixed in.
  for (std::size_t i = 0; i + 2 < shown.size(); ++i) {
    // substr(10) cuts off the ten characters of "StatusIcon" and leaves the frame number; each
    // frame must follow the one before it, modulo kAnimationFrames.
    int a = std::stoi(shown[i].substr(10));
    int b = std::stoi(shown[i + 1].substr(10));
    ASSERT_EQ(b, (a + 1) % kAnimationFrames) << i;
  }
  // The first frame after start is 01, not 00.
  EXPECT_EQ(shown.front(), "StatusIcon01");
}

}  // namespace
}  // namespace dovrin::darwin
