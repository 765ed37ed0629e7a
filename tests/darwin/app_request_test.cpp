// Requests handled by the menu-bar application with the real controller against the development
// server: a request's download runs on the main thread, which serves the run loop while the
// transfer waits, so the popover's Cancel reaches it. The main thread is a real pump thread; URL
// events and the page's messages arrive as run-loop events, as on a Mac.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/controller.hpp"
#include "dovrin/darwin/app_core.hpp"
#include "dovrin/darwin/forwarding_adapter.hpp"
#include "dovrin/darwin/os_adapter.hpp"
#include "tests/darwin/shell_world.hpp"
#include "tests/darwin/world.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::darwin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct MacAppRequests : ::testing::Test {
  test::DevServer server;
  test::TempDir dir;
  testing::PumpMainThread main;
  testing::FakeUi ui;
  testing::FakeDesktop desktop;
  testing::FakeDefaults defaults;
  testing::FakeProxies proxies;
  testing::World world{dir.path()};
  MacOSAdapter mac{{world.system(), &desktop, &ui, &defaults, &proxies, kBundleIdentifier}};
  ForwardingAdapter forwarding{mac, main};
  testing::ShortSleepClock clock;
  std::unique_ptr<AppCore> core;

  MacAppRequests() {
    world.install(testing::textedit_profile());
    world.set_default_application(".txt", "com.apple.TextEdit");
    core = std::make_unique<AppCore>(
        AppCore::Parts{&main, &ui, &desktop, &forwarding, &clock, [this] {
                         return shell_controller(std::make_unique<Controller>(
                             forwarding.documents_store_path(), forwarding));
                       }});
    main.run_and_wait([&] { core->start(); });
  }
  ~MacAppRequests() override {
    main.settle();
    main.run_and_wait([&] { core.reset(); });
  }

  // A document whose download drips: 3000 bytes at 200 a second.
  std::string slow_document(const std::string& id) {
    server.create_document(id, id + ".txt", std::string(3000, 'x'), "json");
    server.add_fault(
        {{"method", "GET"}, {"path", id + "/@@download"}, {"dripBytesPerSecond", 200}});
    return server.issue_token(id)["dataString"].get<std::string>();
  }
  // The popover's page shows the document's download with its Cancel button.
  bool progress_shown(const std::string& file) {
    auto scripts = ui.page_scripts();
    return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& s) {
      return s.starts_with("showTransfer('Downloading " + file) && s.ends_with(", 'Cancel');");
    });
  }
  bool idle() {
    bool idle = false;
    main.run_and_wait([&] { idle = !core->busy() && !core->syncing(); });
    return idle;
  }
  std::vector<fs::path> stored(const std::string& name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(world.application_support(), ec)) {
      if (e.path().filename() == name) {
        found.push_back(e.path());
      }
    }
    return found;
  }
  // The stored copies of that name that TextEdit has open.
  std::vector<fs::path> opened(const std::string& name) {
    std::vector<fs::path> open;
    for (const auto& copy : stored(name)) {
      if (world.is_document_open("com.apple.TextEdit", copy)) {
        open.push_back(copy);
      }
    }
    return open;
  }
  std::string alerts() {
    std::string text;
    for (const auto& a : ui.alerts()) {
      text += a.message + " / " + a.informative + "\n";
    }
    return text;
  }
  bool noted(const std::string& title) {
    auto notes = ui.notifications();
    return std::any_of(notes.begin(), notes.end(),
                       [&](const auto& n) { return n.at("(title)") == title; });
  }
  // The journal's numbers of the requests for the document's own addresses.
  std::vector<int> journal_seqs(const std::string& id) {
    std::vector<int> seqs;
    for (const auto& entry : server.journal()) {
      if (entry["path"].get<std::string>().find("/docs/" + id + "/") != std::string::npos) {
        seqs.push_back(entry["seq"].get<int>());
      }
    }
    return seqs;
  }
};

// The URL event's download is cancelled from the popover while it drips: the lock goes, nothing
// stays in the store, no editor starts and the note says so. What comes meanwhile does not run
// on the controller: the second URL event waits and is handled once, afterwards; the popover's
// menu is refused; a quit (the page's, the system's) is put off until the request has ended.
TEST_F(MacAppRequests, TheDownloadOfAUrlEventIsCancelledFromThePopover) {
  std::string slow = slow_document("mac-cancel");
  server.create_document("mac-after", "mac-after.txt", "Inhalt\n", "json");
  std::string after = server.issue_token("mac-after")["dataString"].get<std::string>();

  main.deliver([&] { core->url_event(slow); });
  ASSERT_TRUE(test::eventually([&] { return progress_shown("mac-cancel.txt"); }))
      << ::testing::PrintToString(ui.page_scripts());

  std::mutex mutex;
  std::optional<AppCore::Termination> answer;
  std::vector<std::string> calls_at_cancel;
  main.deliver([&] { core->url_event(after); });
  main.deliver([&] { core->page_message({{"op", "menu"}, {"x", 10}, {"y", 20}}); });
  main.deliver([&] { core->page_message({{"op", "quit"}}); });
  main.deliver([&] {
    std::lock_guard lock(mutex);
    answer = core->should_terminate();
  });
  main.deliver([&] { core->tick(); });
  main.deliver([&] {
    {
      std::lock_guard lock(mutex);
      calls_at_cancel = ui.calls();
    }
    core->page_message({{"op", "cancel"}});
  });

  ASSERT_TRUE(test::eventually([&] { return !opened("mac-after.txt").empty() && idle(); }, 30000))
      << ::testing::PrintToString(ui.notifications()) << alerts();
  main.settle();

  EXPECT_TRUE(noted("Download cancelled"));
  EXPECT_TRUE(server.document("mac-cancel")["jsonLock"].is_null())
      << server.document("mac-cancel").dump();
  EXPECT_TRUE(stored("mac-cancel.txt").empty());
  EXPECT_EQ(opened("mac-after.txt").size(), 1U);
  EXPECT_EQ(server.count_in_journal("mac-after", "/@@download"), 1);
  auto cancelled = journal_seqs("mac-cancel");
  auto waited = journal_seqs("mac-after");
  ASSERT_FALSE(cancelled.empty());
  ASSERT_FALSE(waited.empty());
  EXPECT_LT(*std::max_element(cancelled.begin(), cancelled.end()),
            *std::min_element(waited.begin(), waited.end()));
  auto scripts = ui.page_scripts();
  auto last_progress = std::find_if(scripts.rbegin(), scripts.rend(), [](const std::string& s) {
    return s.starts_with("showTransfer(");
  });
  ASSERT_NE(last_progress, scripts.rend());
  EXPECT_EQ(*last_progress, "showTransfer(null);") << "the progress goes";

  std::lock_guard lock(mutex);
  EXPECT_EQ(answer, AppCore::Termination::Cancel)
      << "Later would hold the transfer in AppKit's loop";
  EXPECT_TRUE(calls_at_cancel.empty()) << ::testing::PrintToString(calls_at_cancel);
  EXPECT_EQ(ui.calls(), std::vector<std::string>{"terminate"})
      << "one quit, once the request ended";
  EXPECT_EQ(core->passes_started(), 0);
}

// A request that runs as posted work (one that waited in the queue) shows its progress too,
// though posted work does not run inside it, and its Cancel goes through.
TEST_F(MacAppRequests, TheDownloadOfAQueuedRequestIsCancelledToo) {
  std::string slow = slow_document("mac-queued");
  main.post([&] { core->url_event(slow); });
  ASSERT_TRUE(test::eventually([&] { return progress_shown("mac-queued.txt"); }))
      << ::testing::PrintToString(ui.page_scripts());
  main.deliver([&] { core->page_message({{"op", "cancel"}}); });
  ASSERT_TRUE(test::eventually([&] { return noted("Download cancelled") && idle(); }));
  EXPECT_TRUE(server.document("mac-queued")["jsonLock"].is_null());
  EXPECT_TRUE(stored("mac-queued.txt").empty());
  EXPECT_FALSE(world.pid_of("com.apple.TextEdit")) << "no editor started";
}

}  // namespace
}  // namespace dovrin::darwin
