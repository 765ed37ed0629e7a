// What the macOS menu-bar application needs of the system beyond the trackers' interfaces
// (system.hpp), as portable interfaces. Implemented by thin Objective-C++ files on Apple and by
// the simulated system in the tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/darwin/system.hpp"

namespace dovrin::darwin {

// The application's main thread, where every user-interface call must run.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_main() = 0;
  // Runs the function on the main thread and waits for it; an exception it throws is rethrown
  // to the caller. On the main thread the function runs at once.
  virtual void run_and_wait(const std::function<void()>& fn) = 0;
  // Queues the function to run on the main thread later.
  virtual void post(std::function<void()> fn) = 0;
  // On the main thread, while work there waits for something else (a transfer on the network):
  // serves the main run loop's default mode for at most `timeout` and returns once one event
  // was handled. Events are what the user and the system send (clicks, URL events, the
  // popover page's messages, timers). Functions queued with post() run there too, but not while
  // the caller is itself one of them: the main queue never runs inside one of its own blocks.
  virtual void serve_events(std::chrono::milliseconds timeout) = 0;
};

// Finder and Launch Services.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void open_url(const std::string& url) = 0;
  // Opens the file with its default application.
  virtual void open_default(const std::filesystem::path& file) = 0;
  virtual void select_in_finder(const std::filesystem::path& file) = 0;
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // Moves the item to the trash; false when the file manager refuses.
  virtual bool trash(const std::filesystem::path& path) = 0;
  // The default handler of the URL scheme ("mailto"): its bundle path and id; none when there is
  // none.
  virtual std::optional<BundleInfo> default_handler(const std::string& scheme) = 0;
  // The Finder icon of the file as PNG bytes at the size in points; empty when none.
  virtual std::string icon_png(const std::filesystem::path& file, int points) = 0;
  // The process id of the frontmost application, none when unknown.
  virtual std::optional<long> frontmost() = 0;
};

struct AlertRequest {
  enum class Style { Informational, Warning };
  Style style = Style::Warning;
  std::string message;      // the bold message text
  std::string informative;  // the text below it
  std::vector<std::string> buttons;  // in order; the first is the default
  bool text_field = false;  // an accessory text field (300 x 96 points)
};

struct AlertAnswer {
  int button = 0;  // index into AlertRequest::buttons
  std::string field_text;
};

class Ui {
 public:
  virtual ~Ui() = default;
  virtual AlertAnswer alert(const AlertRequest& asked) = 0;
  // A user notification; `data` is its user info (text keys and values).
  virtual void notify(const std::string& title, const std::string& subtitle, const std::string& message,
                      const std::map<std::string, std::string>& data) = 0;
  // The status item's image by resource name ("StatusIcon", "StatusIcon07").
  virtual void set_status_image(const std::string& name) = 0;
  // Runs a script in the status popover's page.
  virtual void run_page_script(const std::string& script) = 0;
  virtual void hide_popover(bool activate_previous) = 0;
  // Pops up the status menu in the popover at the point (x from the left, y from the top of
  // the page).
  virtual void show_menu_at(double x, double y) = 0;
  virtual void show_about() = 0;
  virtual void activate_self() = 0;
  virtual void terminate() = 0;
  // The answer to a termination the delegate put off earlier (quit later): true ends the
  // application, false keeps it running.
  virtual void reply_to_terminate(bool quit) = 0;
};

// The persistent user-defaults domain of the bundle identifier.
class Defaults {
 public:
  virtual ~Defaults() = default;
  // The domain as a JSON object; none when the domain does not exist.
  virtual std::optional<nlohmann::json> domain(const std::string& bundle_id) = 0;
};

class SystemProxies {
 public:
  virtual ~SystemProxies() = default;
  // The system configuration's current proxy dictionary as JSON (booleans as numbers 0/1, the
  // way the dictionary holds them); none when it cannot be read.
  virtual std::optional<nlohmann::json> dictionary() = 0;
};

}  // namespace dovrin::darwin
