// The simulated parts of macOS the menu-bar application uses beyond the trackers' system (which
// the World simulates, world.hpp): the main thread (a real pump thread), Finder and
// Launch Services, the user interface with queued answers and records, the defaults domain and
// the proxy dictionary.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/darwin/shell_system.hpp"
#include "dovrin/darwin/system.hpp"

namespace dovrin::darwin::testing {

// A real main thread: one pump thread runs, in order, posted work (the main queue) and events
// (what the run loop's other sources bring: clicks, URL events, the page's messages, timers).
// serve_events() runs one of them as a real Mac's run loop does, and, as there, posted work
// never inside posted work.
class PumpMainThread : public MainThread {
 public:
  PumpMainThread();
  ~PumpMainThread() override;
  bool is_main() override;
  void run_and_wait(const std::function<void()>& fn) override;
  void post(std::function<void()> fn) override;
  // Throws std::logic_error off the main thread.
  void serve_events(std::chrono::milliseconds timeout) override;
  // An event for the main thread: the user's click, a URL event, a timer firing.
  void deliver(std::function<void()> event);
  // Waits until everything posted so far (and what that posted meanwhile) has run.
  void settle();
  std::thread::id id() const { return id_; }

 private:
  struct Work {
    std::function<void()> fn;
    bool posted;  // the main queue's; otherwise an event
  };
  void loop();
  void run(Work& work);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  int in_posted_ = 0;  // posted work running on the pump thread, nested
  bool stop_ = false;
  std::thread::id id_;
  std::thread thread_;
};

class FakeDesktop : public Desktop {
 public:
  void open_url(const std::string& url) override { record("open_url " + url); }
  void open_default(const std::filesystem::path& file) override { record("open_default " + file.string()); }
  void select_in_finder(const std::filesystem::path& file) override { record("select " + file.string()); }
  void open_folder(const std::filesystem::path& folder) override { record("open_folder " + folder.string()); }
  bool trash(const std::filesystem::path& path) override;
  std::optional<BundleInfo> default_handler(const std::string& scheme) override;
  std::string icon_png(const std::filesystem::path& file, int points) override;
  std::optional<long> frontmost() override { return std::nullopt; }

  std::vector<std::string> calls() const;
  int trash_refusals = 0;  // the trash refuses this many times, then moves
  int trash_attempts = 0;
  std::optional<BundleInfo> mailto;
  int icon_requests = 0;

 private:
  void record(const std::string& call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeUi : public Ui {
 public:
  AlertAnswer alert(const AlertRequest& asked) override;
  void notify(const std::string& title, const std::string& subtitle, const std::string& message,
              const std::map<std::string, std::string>& data) override;
  void set_status_image(const std::string& name) override;
  void run_page_script(const std::string& script) override;
  void hide_popover(bool activate_previous) override;
  void show_menu_at(double x, double y) override;
  void show_about() override { record("about"); }
  void activate_self() override { record("activate_self"); }
  void terminate() override { record("terminate"); }
  void reply_to_terminate(bool quit) override { record(quit ? "reply quit" : "reply stay"); }

  // Answers for the next alerts, in order; the first button when none is queued.
  void answer(int button, std::string field_text = {});
  // Runs inside the next alert, as the user's time with it.
  std::function<void(const AlertRequest&)> during_alert;

  std::vector<AlertRequest> alerts() const;
  std::vector<std::string> page_scripts() const;
  std::vector<std::string> images() const;
  std::vector<std::string> calls() const;
  std::vector<std::map<std::string, std::string>> notifications() const;

 private:
  void record(const std::string& call);
  mutable std::mutex mutex_;
  std::deque<AlertAnswer> answers_;
  std::vector<AlertRequest> alerts_;
  std::vector<std::string> scripts_;
  std::vector<std::string> images_;
  std::vector<std::string> calls_;
  std::vector<std::map<std::string, std::string>> notifications_;
};

class FakeDefaults : public Defaults {
 public:
  std::optional<nlohmann::json> domain(const std::string& bundle_id) override;
  std::map<std::string, nlohmann::json> domains;
};

class FakeProxies : public SystemProxies {
 public:
  std::optional<nlohmann::json> dictionary() override { return dict; }
  std::optional<nlohmann::json> dict;
};

// A clock whose sleep takes a millisecond of real time (the animation's runner thread).
class ShortSleepClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::duration<double>) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace dovrin::darwin::testing
