// The menu-bar application's logic, behind the application delegate and the status item.
//
// Requests (URL events, open-file requests), popover and menu actions and the 2 s timer arrive
// on the main thread. A synchronisation pass runs on a background thread; its adapter calls come
// back to the main thread through the forwarding adapter while it waits.
//
// The gate: the controller runs on one thread at a time. No pass starts while a request, an
// editor launch or a menu action runs on the main thread (busy), and whatever would touch the
// controller on the main thread while a pass runs (a request, Edit, clean-up, the documents
// list, the quit question) waits in a queue and runs, in order, once the pass has ended. Only
// one pass runs at a time: the main thread takes the "syncing" flag with an atomic
// test-and-set before it starts the pass's thread.
//
// A request runs on the main thread, and its transfers wait on the network there. While they
// wait the main run loop is served (the HTTP layer's wait hook), so that the popover's Cancel
// can end the transfer. Nothing runs on the controller from there: requests and Edit land in
// the queue (busy), the tick does nothing, the popover's menu is refused, and a quit is put off
// until the request has ended.
//
// Quitting: no documents tracked -> quit now; otherwise the user is asked (Cancel / Quit). A
// quit while a pass or a request runs is answered later, once they have ended; no pass starts
// from then on.
//
// Threads: every public operation on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dovrin/darwin/animation.hpp"
#include "dovrin/darwin/shell_system.hpp"
#include "dovrin/darwin/status_page.hpp"
#include "dovrin/document.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin {
class Controller;
}

namespace dovrin::darwin {

// What the application needs of the controller.
class ShellController {
 public:
  virtual ~ShellController() = default;
  // True when a document resulted.
  virtual bool register_and_handle(const std::string& data) = 0;
  virtual void sync_all(const std::function<void()>& on_start,
                        const std::function<void()>& on_stop) = 0;
  virtual std::vector<std::shared_ptr<Document>> documents() = 0;
  virtual void open(Document& doc) = 0;
  // The menu's clean-up: the edit store's, then the read-only store's at maximum age 0.
  virtual void cleanup() = 0;
};

// The real controller behind ShellController; picks up the documents of the previous run.
std::unique_ptr<ShellController> shell_controller(std::unique_ptr<Controller> controller);

// The data string of a URL event: the text after its last ":".
std::string url_event_data(const std::string& url);

class AppCore {
 public:
  enum class Termination { Now, Cancel, Later };

  // How long the main run loop is served each time a request's transfer waits on the network
  // (the HTTP layer does so at least every 50 ms).
  static constexpr std::chrono::milliseconds kServeEventsFor{20};

  struct Parts {
    MainThread* main = nullptr;
    Ui* ui = nullptr;
    Desktop* desktop = nullptr;
    OSAdapter* adapter = nullptr;  // the forwarding adapter the controller holds
    Clock* clock = nullptr;        // the animation's frame timing
    // Creates the controller; called once, on first use.
    std::function<std::unique_ptr<ShellController>()> make_controller;
  };
  explicit AppCore(Parts parts);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // Creates the controller (the delegate's did-finish-launching).
  void start();

  // Events.
  void url_event(const std::string& url);
  // An open-file request; true when it was handled and a document resulted, or when it waits
  // for the running pass.
  bool open_file(const std::filesystem::path& file);
  void notification_clicked(const std::map<std::string, std::string>& user_info);
  void tick();

  // The popover's page and the status menu.
  void page_message(const nlohmann::json& body);
  void edit(const std::string& checksum);
  void show_about();
  void reveal_data_folder();
  void clean_up();

  // The delegate's should-terminate; with Later, Ui::reply_to_terminate answers once the
  // running work has ended.
  Termination should_terminate();

  bool syncing() const { return syncing_.load(); }
  bool busy() const { return busy_ > 0; }
  // True while a request's transfer serves the main run loop.
  bool in_transfer() const { return in_transfer_ > 0; }
  int passes_started() const { return passes_started_; }
  // Waits for the running pass's thread to end (tests, shutdown); its end is handled on the
  // main thread afterwards.
  void join_pass();

 private:
  class Busy;
  ShellController& controller();
  bool idle() const { return !syncing_.load() && busy_ == 0; }
  // Runs `fn` as main-thread work on the controller now, or after the running work.
  void gated(std::function<void()> fn);
  void drain();
  void schedule_drain();
  void start_pass();
  void pass_ended();
  void refresh_page();
  bool ask_quit();
  void handle_request(const std::string& data, bool* resulted);
  // The wait hook of a request's transfers.
  void transfer_wait();
  bool refused_during_transfer(const char* action);
  void unexpected_error(const std::string& during);
  std::string icon(const std::filesystem::path& file, int points);

  Parts p_;
  std::unique_ptr<ShellController> controller_;
  std::atomic<bool> syncing_{false};
  int busy_ = 0;
  bool quit_pending_ = false;
  int in_transfer_ = 0;
  bool quit_after_request_ = false;  // a quit came while a request's transfer waited
  bool drain_scheduled_ = false;
  std::deque<std::function<void()>> queued_;
  std::optional<std::vector<std::string>> docs_in_webview_;
  std::map<std::pair<std::string, int>, std::string> icons_;
  std::thread pass_thread_;
  int passes_started_ = 0;
  std::shared_ptr<AppCore*> self_;  // posted work holds a weak reference
  std::unique_ptr<StatusAnimation> animation_;
};

}  // namespace dovrin::darwin
