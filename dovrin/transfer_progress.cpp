/*
 * Tracks transfer progress per thread and shows it through the OS adapter. Each TransferMeter
 * pushes itself onto a thread-local chain when built, with outer_ pointing at the meter it hides,
 * and joins a global list guarded by a mutex. Its destructor undoes both and clears any progress
 * it showed. The static report() reaches the calling thread's innermost meter, turns libcurl's
 * byte counts into a percentage through update(), and passes on a cancel flag that
 * cancel_running() may set from any thread. Meters on one thread must end in reverse order of
 * creation for the chain to stay right.
 */
#include "dovrin/transfer_progress.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"

namespace dovrin {

namespace {

// Innermost meter of this thread; constructors push onto this chain and destructors pop back to
// outer_, so nested meters on one thread behave as a stack.
thread_local TransferMeter* t_current = nullptr;

// Every meter alive, oldest first, for the cancel and the name of what runs.
std::mutex g_meters_mutex;
// A meter adds itself in its constructor and removes itself in its destructor, both under
// g_meters_mutex, so while the lock is held every entry points at a live meter, in construction
// order.
std::vector<TransferMeter*> g_meters;

// Only differences of these values are used, so the steady clock's epoch does not matter.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string transfer_text(const TransferStatus& status) {
  bool up = status.direction == TransferDirection::upload;
  if (!status.percent) {
    return fill_placeholders(up ? _("Uploading {document}") : _("Downloading {document}"),
                             {{"document", status.document}});
  }
  return fill_placeholders(
      up ? _("Uploading {document}: {percent} %") : _("Downloading {document}: {percent} %"),
      {{"document", status.document}, {"percent", std::to_string(*status.percent)}});
}

// The clock is read once here for started_, which update() measures kShowAfter from; outer_ takes
// t_current before the body overwrites it.
TransferMeter::TransferMeter(OSAdapter& adapter, TransferDirection direction,
                             std::string document, Clock clock)
    : adapter_(adapter),
      status_{direction, std::move(document), std::nullopt},
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      started_(clock_()),
      outer_(t_current) {
  t_current = this;
  std::lock_guard lock(g_meters_mutex);
  g_meters.push_back(this);
}

TransferMeter::~TransferMeter() {
  // The outer meter is restored first, so reports made after this point reach it again.
  t_current = outer_;
  {
    std::lock_guard lock(g_meters_mutex);
    std::erase(g_meters, this);
  }
  // Only a meter that showed something clears the display; exceptions are caught because one
  // leaving a destructor would end the program.
  if (shown_) {
    try {
      adapter_.show_transfer_progress(std::nullopt);
    } catch (const std::exception& e) {
      main_logger()->debug("Transfer progress not taken away: {}", e.what());
    }
  }
}

void TransferMeter::update(std::int64_t done, std::int64_t total) {
  if (total > 0) {
    // Integer division truncates: 999 of 1000 gives 99, and only the full count gives 100; done
    // above total caps at 100.
    auto percent = static_cast<int>(std::min<std::int64_t>(100, done * 100 / total));
    status_.percent = std::max(0, percent);
  } else {
    status_.percent.reset();
  }
  double now = clock_();
  // Example: a meter started at 10.0 drops a report at 11.5; at 12.1 with 45 % it shows; at 12.2
  // with 46 % it waits until 12.35. A dropped call still stores status_, so the next allowed one
  // shows the latest figure.
  if (now - started_ < kShowAfter || status_ == shown_ ||
      (shown_at_ && now - *shown_at_ < kMinGap)) {
    return;
  }
  // Recorded before the adapter call, so an adapter that throws is not called again until the
  // figure changes.
  shown_ = status_;
  shown_at_ = now;
  // Progress is no event for the log, which would fill with it.
  try {
    adapter_.show_transfer_progress(status_);
  } catch (const std::exception& e) {
    main_logger()->debug("Transfer progress not shown: {}", e.what());
  }
}

// The cancel check comes first: cancel_requested_ is never reset, so after a cancel every later
// report ends its transfer without touching the progress.
bool TransferMeter::report(std::int64_t down_total, std::int64_t down_now, std::int64_t up_total,
                           std::int64_t up_now) {
  TransferMeter* meter = t_current;
  if (meter == nullptr) {
    return false;
  }
  if (meter->cancel_requested_.load()) {
    // A plain bool suffices, since it is written here only on the meter's own thread.
    meter->cancelled_ = true;
    return true;
  }
  // libcurl reports both directions; only the counts matching the meter's direction are used.
  if (meter->status_.direction == TransferDirection::upload) {
    meter->update(up_now, up_total);
  } else {
    meter->update(down_now, down_total);
  }
  return false;
}

bool TransferMeter::cancel_running() {
  std::lock_guard lock(g_meters_mutex);
  // Flags every meter on every thread, while the log names only the oldest.
  for (TransferMeter* meter : g_meters) {
    meter->cancel_requested_ = true;
  }
  if (!g_meters.empty()) {
    main_logger()->info("TransferMeter#cancel_running() -> {}", g_meters.front()->status_.document);
  }
  return !g_meters.empty();
}

std::optional<TransferStatus> TransferMeter::running() {
  std::lock_guard lock(g_meters_mutex);
  if (g_meters.empty()) {
    return std::nullopt;
  }
  // Direction and name never change after construction; the figure belongs to the owner's
  // thread and is left out.
  const TransferMeter& meter = *g_meters.front();
  // Copied under the lock, so the caller never holds a pointer to a meter that may end.
  return TransferStatus{meter.status_.direction, meter.status_.document, std::nullopt};
}

void tell_requests_wait(OSAdapter& adapter, std::size_t waiting, std::string_view who) {
  auto running = TransferMeter::running();
  std::string message =
      running ? fill_placeholders(_("Waiting for {document}..."), {{"document", running->document}})
              : _("Waiting for the server...");
  main_logger()->info("{}#transfer_wait() -> {} request(s) wait: {}", who, waiting, message);
  try {
    adapter.notify("Dovrin", std::nullopt,
                   message + "\n" + _("Your request is handled once this transfer has ended."),
                   nlohmann::json::object());
  } catch (const std::exception& e) {
    main_logger()->warn("{}#transfer_wait() -> {}", who, e.what());
  }
}

}  // namespace dovrin
