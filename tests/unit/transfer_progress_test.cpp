// Progress of long transfers: when the meter shows it, how often, and that it always goes away.
#include "dovrin/transfer_progress.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "dovrin/http.hpp"
#include "dovrin/i18n.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

const std::filesystem::path kLocales = dovrin::test::build_paths::locales_dir;

// Records what the meter asked the adapter to show; nothing stands for "taken away".
class ProgressAdapter : public test::FakeOSAdapter {
 public:
  using FakeOSAdapter::FakeOSAdapter;
  void show_transfer_progress(const std::optional<TransferStatus>& status) override {
    shown.push_back(status);
  }
  std::vector<std::optional<TransferStatus>> shown;
};

class TransferMeterTest : public test::Sandbox {
 protected:
  TransferMeterTest() : adapter(sandbox()) {}
  TransferMeter::Clock clock() {
    return [this] { return now; };
  }
  double now = 100.0;
  ProgressAdapter adapter;
};

TEST(TransferTextTest, DirectionAndFigureInEachLanguage) {
  struct Case {
    const char* language;
    TransferDirection direction;
    std::optional<int> percent;
    const char* expected;
  };
  const Case cases[] = {
      {"en", TransferDirection::upload, 45, "Uploading Bericht.docx: 45 %"},
      {"en", TransferDirection::download, 7, "Downloading Bericht.docx: 7 %"},
      {"en", TransferDirection::download, std::nullopt, "Downloading Bericht.docx"},
      {"de", TransferDirection::upload, 45, "Bericht.docx wird hochgeladen: 45 %"},
      {"fr", TransferDirection::download, std::nullopt, "Téléchargement de Bericht.docx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_TRUE(init_language(c.language, kLocales));
    EXPECT_EQ(transfer_text({c.direction, "Bericht.docx", c.percent}), c.expected);
  }
  init_language("en", kLocales);
}

TEST_F(TransferMeterTest, ShownAfterTwoSecondsThrottledAndTakenAwayAtTheEnd) {
  {
    TransferMeter meter(adapter, TransferDirection::upload, "Bericht.docx", clock());
    meter.update(10, 100);
    now += 1.9;
    meter.update(20, 100);
    EXPECT_TRUE(adapter.shown.empty());  // a short transfer shows nothing

    now += 0.2;
    meter.update(45, 100);
    ASSERT_EQ(adapter.shown.size(), 1U);
    EXPECT_EQ(adapter.shown[0], (TransferStatus{TransferDirection::upload, "Bericht.docx", 45}));

    now += 0.1;
    meter.update(50, 100);  // too soon after the last one
    now += 0.2;
    meter.update(50, 100);
    meter.update(50, 100);
    now += 1.0;
    meter.update(50, 100);  // nothing changed
    EXPECT_EQ(adapter.shown.size(), 2U);
    EXPECT_EQ(adapter.shown[1]->percent, 50);

    now += 1.0;
    meter.update(5, 0);  // the size is not known (any more)
    ASSERT_EQ(adapter.shown.size(), 3U);
    EXPECT_EQ(adapter.shown[2]->percent, std::nullopt);
  }
  ASSERT_EQ(adapter.shown.size(), 4U);
  EXPECT_EQ(adapter.shown[3], std::nullopt);

  // A meter that never showed anything takes nothing away.
  { TransferMeter quick(adapter, TransferDirection::download, "kurz.txt", clock()); }
  EXPECT_EQ(adapter.shown.size(), 4U);
}

TEST_F(TransferMeterTest, TheHttpLayersCountsReachTheThreadsInnermostMeter) {
  TransferMeter::report(100, 50, 100, 50);  // no meter: nothing happens
  TransferMeter outer(adapter, TransferDirection::download, "aussen.txt", clock());
  now += 3;
  {
    TransferMeter inner(adapter, TransferDirection::upload, "innen.txt", clock());
    now += 3;
    // libcurl's counts: download total and now, then upload total and now.
    TransferMeter::report(0, 0, 200, 50);
    // Another thread's transfers do not belong to this meter.
    std::thread([] { TransferMeter::report(0, 0, 200, 150); }).join();
  }
  now += 1;
  TransferMeter::report(1000, 900, 0, 0);
  ASSERT_EQ(adapter.shown.size(), 3U);
  EXPECT_EQ(adapter.shown[0], (TransferStatus{TransferDirection::upload, "innen.txt", 25}));
  EXPECT_EQ(adapter.shown[1], std::nullopt);
  EXPECT_EQ(adapter.shown[2], (TransferStatus{TransferDirection::download, "aussen.txt", 90}));
}

// A real exchange with a server that takes its time: the HTTP layer feeds the thread's meter, and
// the thread's wait hook runs while the transfer waits; without a hook the call simply blocks.
TEST_F(TransferMeterTest, ASlowExchangeFeedsTheMeterAndRunsTheWaitHook) {
  test::LocalHttpServer server;
  server.set_reply(200, "text/plain", std::string(5000, 'x'));
  server.set_status_for([](const test::ReceivedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return 200;
  });
  HttpSession http(Headers{}, TlsOptions{});
  HttpRequest request;
  request.url = server.base_url() + "/slow";
  request.proxy = ProxyChoice::direct();

  int hook_runs = 0;
  set_transfer_wait_hook([&] { ++hook_runs; });
  HttpResult result;
  {
    // Each look at the clock is a second later: the meter shows from its third report on.
    TransferMeter meter(adapter, TransferDirection::download, "langsam.txt", [this] {
      now += 1;
      return now;
    });
    result = http.send(request);
  }
  set_transfer_wait_hook(nullptr);
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.response->body.size(), 5000U);
  EXPECT_GE(hook_runs, 4);  // at least every 50 ms of the 400
  ASSERT_GE(adapter.shown.size(), 2U);
  EXPECT_EQ(adapter.shown.front()->direction, TransferDirection::download);
  EXPECT_EQ(adapter.shown.front()->document, "langsam.txt");
  EXPECT_EQ(adapter.shown.back(), std::nullopt);

  // Without a hook the same exchange works as before.
  result = http.send(request);
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.response->body.size(), 5000U);
}

// The user's cancel reaches a transfer through the wait hook, as a shell's menu click does: the
// exchange ends at once without a reply, and only the meter it ran under counts as cancelled.
TEST_F(TransferMeterTest, ACancelFromTheWaitHookEndsTheRunningExchange) {
  test::LocalHttpServer server;
  server.set_reply(200, "text/plain", "spät");
  // The first request is answered after three seconds, later ones at once.
  server.set_status_for([](const test::ReceivedRequest& received) {
    if (received.target == "/held") {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return 200;
  });
  HttpSession http(Headers{}, TlsOptions{});
  HttpRequest request;
  request.url = server.base_url() + "/held";
  request.proxy = ProxyChoice::direct();

  EXPECT_FALSE(TransferMeter::cancel_running());  // nothing runs: nothing to cancel
  std::optional<TransferStatus> running;
  int hook_runs = 0;
  set_transfer_wait_hook([&] {
    if (++hook_runs == 3) {
      running = TransferMeter::running();
      EXPECT_TRUE(TransferMeter::cancel_running());
    }
  });
  HttpResult result;
  bool cancelled = false;
  auto started = std::chrono::steady_clock::now();
  {
    TransferMeter meter(adapter, TransferDirection::upload, "Bericht.docx", clock());
    result = http.send(request);
    cancelled = meter.cancelled();
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.response);
  EXPECT_EQ(result.error, "cancelled by the user");
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(running, (TransferStatus{TransferDirection::upload, "Bericht.docx", std::nullopt}));
  EXPECT_EQ(TransferMeter::running(), std::nullopt);

  // The next transfer, under a meter of its own, is not touched by the earlier cancel.
  set_transfer_wait_hook(nullptr);
  request.url = server.base_url() + "/next";
  TransferMeter next(adapter, TransferDirection::download, "Bericht.docx", clock());
  result = http.send(request);
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_FALSE(next.cancelled());
  EXPECT_FALSE(result.cancelled);
}

}  // namespace
}  // namespace dovrin
