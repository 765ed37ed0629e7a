/*
 * Implements the simulated main thread and the desktop, UI and defaults fakes. PumpMainThread owns
 * one thread that serves a single deque: post adds main-queue work, deliver adds events, loop
 * takes them in order, and run_and_wait posts a call and blocks on a promise until it has run.
 * serve_events lets code already on the pump thread run one queued item nested, skipping posted
 * work while posted work is running. FakeDesktop and FakeUi append each call to lists under their
 * own mutex and hand out queued answers or refusals.
 */
#include "tests/darwin/shell_world.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>

namespace dovrin::darwin::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The constructor blocks on the future until the new thread has reported its id, so id_ is set
// before any is_main() call.
PumpMainThread::PumpMainThread() {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    loop();
  });
  id_ = id.get();
}

PumpMainThread::~PumpMainThread() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the loop's wait predicate cannot miss it; the loop still runs whatever
    // is queued before it exits.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool PumpMainThread::is_main() {
  return std::this_thread::get_id() == id_;
}

void PumpMainThread::loop() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Reached only with stop_ set and nothing queued, so work posted before destruction still
      // runs.
      if (queue_.empty()) {
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    run(work);
  }
}

// in_posted_ counts running posted work, including nested runs through serve_events; only the pump
// thread touches it, since loop runs there and serve_events throws elsewhere.
void PumpMainThread::run(Work& work) {
  if (!work.posted) {
    work.fn();
    return;
  }
  ++in_posted_;
  try {
    work.fn();
  } catch (...) {
    // Restored before rethrowing so a throwing function leaves the count as it found it.
    --in_posted_;
    throw;
  }
  --in_posted_;
}

void PumpMainThread::serve_events(std::chrono::milliseconds timeout) {
  if (!is_main()) {
    throw std::logic_error("serve_events off the main thread");
  }
  Work work;
  {
    std::unique_lock lock(mutex_);
    // Finds the first event, or any item when no posted work is running. Example: with queue
    // [posted A, event E], a call inside posted work (in_posted_ 1) runs E; a call inside an event
    // (in_posted_ 0) runs A.
    auto runnable = [this] {
      return std::find_if(queue_.begin(), queue_.end(),
                          [this](const Work& w) { return !w.posted || in_posted_ == 0; });
    };
    // wait_for returns false when the timeout passes with nothing runnable, and then nothing runs.
    if (!cv_.wait_for(lock, timeout, [&] { return runnable() != queue_.end(); })) {
      return;
    }
    auto found = runnable();
    work = std::move(*found);
    queue_.erase(found);
  }
  run(work);
}

void PumpMainThread::deliver(std::function<void()> event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(event), false});
  }
  // notify_all wakes both the loop and a serve_events call waiting on the same condition variable.
  cv_.notify_all();
}

void PumpMainThread::run_and_wait(const std::function<void()>& fn) {
  // On the pump thread, posting and waiting would block the only thread that could run the work,
  // so fn runs directly.
  if (is_main()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // fn and done are captured by reference; the caller stays blocked in finished.get() until the
  // lambda has set the promise, and get() rethrows whatever fn threw.
  post([&fn, &done] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void PumpMainThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(fn), true});
  }
  cv_.notify_all();
}

void PumpMainThread::settle() {
  // Twice round: work posted by the first round runs before the second marker.
  for (int i = 0; i < 2; ++i) {
    run_and_wait([] {});
  }
}

bool FakeDesktop::trash(const fs::path& path) {
  // Recorded before locking because record takes the same non-recursive mutex, and refused
  // attempts are recorded too. Example: trash_refusals 2 gives false, false, true, leaving
  // trash_attempts at 3.
  record("trash " + path.string());
  std::lock_guard lock(mutex_);
  ++trash_attempts;
  if (trash_refusals > 0) {
    --trash_refusals;
    return false;
  }
  return true;
}

std::optional<BundleInfo> FakeDesktop::default_handler(const std::string& scheme) {
  // Only the mailto scheme has a handler, whatever mailto holds.
  return scheme == "mailto" ? mailto : std::nullopt;
}

std::string FakeDesktop::icon_png(const fs::path& file, int points) {
  std::lock_guard lock(mutex_);
  ++icon_requests;
  // Example: /x/a.docx at 16 points gives PNG:a.docx:16.
  return "PNG:" + file.filename().string() + ":" + std::to_string(points);
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDesktop::record(const std::string& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

AlertAnswer FakeUi::alert(const AlertRequest& asked) {
  std::function<void(const AlertRequest&)> during;
  AlertAnswer answer;
  {
    std::lock_guard lock(mutex_);
    alerts_.push_back(asked);
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    // Swapping takes the hook out, so it runs for this alert only. It runs after the lock is
    // released, so it can call answer() or alerts() without deadlock. With no queued answer, a
    // default-constructed AlertAnswer is returned.
    during.swap(during_alert);
  }
  if (during) {
    during(asked);
  }
  return answer;
}

void FakeUi::notify(const std::string& title, const std::string& subtitle, const std::string& message,
                    const std::map<std::string, std::string>& data) {
  std::lock_guard lock(mutex_);
  // Adds the three parenthesized keys to a copy of data, overwriting any same-named keys the
  // caller passed.
  auto entry = data;
  entry["(title)"] = title;
  entry["(subtitle)"] = subtitle;
  entry["(message)"] = message;
  notifications_.push_back(entry);
}

void FakeUi::set_status_image(const std::string& name) {
  std::lock_guard lock(mutex_);
  images_.push_back(name);
}

void FakeUi::run_page_script(const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

void FakeUi::hide_popover(bool activate_previous) {
  record(activate_previous ? "hide_popover activate" : "hide_popover");
}

void FakeUi::show_menu_at(double x, double y) {
  // Coordinates are truncated toward zero: (12.7, 3.2) records menu 12,3.
  record("menu " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
}

void FakeUi::answer(int button, std::string field_text) {
  std::lock_guard lock(mutex_);
  answers_.push_back({button, std::move(field_text)});
}

std::vector<AlertRequest> FakeUi::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}
std::vector<std::string> FakeUi::page_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<std::string> FakeUi::images() const {
  std::lock_guard lock(mutex_);
  return images_;
}
std::vector<std::string> FakeUi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::map<std::string, std::string>> FakeUi::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void FakeUi::record(const std::string& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

std::optional<json> FakeDefaults::domain(const std::string& bundle_id) {
  auto it = domains.find(bundle_id);
  if (it == domains.end()) {
    return std::nullopt;
  }
  // Returns a copy of the stored JSON; an unknown id gives nullopt.
  return it->second;
}

}  // namespace dovrin::darwin::testing
