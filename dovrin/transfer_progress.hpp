// Progress of long transfers. A TransferMeter covers the transfers of one document on the
// thread that creates it: the HTTP layer reports each transfer's byte counts to the innermost
// meter of its thread, and the meter shows the progress through the adapter once the transfer
// has run for kShowAfter seconds, at most every kMinGap seconds and only when the shown text
// changes. When the meter ends (the transfer is over, whatever its outcome), the progress goes.
//
// The user may cancel the running transfers (the shells' progress entry): the HTTP layer then
// ends the transfer it is reporting for, and the meter tells its owner that it did so.
//
// Threads: a meter belongs to the thread that created it; reports from other threads do not
// reach it. cancel_running() and running() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dovrin/osadapter.hpp"

namespace dovrin {

// "Uploading Bericht.docx: 45 %", translated; without the figure while the size is not known.
std::string transfer_text(const TransferStatus& status);

// Tells the user, with a notification, that `waiting` requests wait for the running transfer
// ("Waiting for Bericht.docx...", or for the server when no document's transfer runs). The shells
// call it once a request has waited a while; `who` names the caller in the log.
void tell_requests_wait(OSAdapter& adapter, std::size_t waiting, std::string_view who);

class TransferMeter {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  static constexpr double kShowAfter = 2.0;
  static constexpr double kMinGap = 0.25;

  TransferMeter(OSAdapter& adapter, TransferDirection direction, std::string document,
                Clock clock = nullptr);
  ~TransferMeter();
  TransferMeter(const TransferMeter&) = delete;
  TransferMeter& operator=(const TransferMeter&) = delete;

  // The bytes moved so far of `total` (0 or less: not known).
  void update(std::int64_t done, std::int64_t total);

  // True when a transfer under this meter was ended because the user cancelled it.
  bool cancelled() const { return cancelled_; }

  // Called by the HTTP layer from its transfer callback with libcurl's counts; hands the
  // counts of the meter's direction to the thread's innermost meter, if any. True when the
  // user has cancelled the meter's transfers: the layer then ends this one.
  static bool report(std::int64_t down_total, std::int64_t down_now, std::int64_t up_total,
                     std::int64_t up_now);

  // Asks every running meter to end its transfers (the user's cancel). False when none runs.
  static bool cancel_running();
  // The status of the transfer running longest, whether shown yet or not; nothing when none
  // runs.
  static std::optional<TransferStatus> running();

 private:
  OSAdapter& adapter_;
  TransferStatus status_;
  Clock clock_;
  double started_;
  std::optional<double> shown_at_;
  std::optional<TransferStatus> shown_;
  TransferMeter* outer_;
  std::atomic<bool> cancel_requested_{false};
  bool cancelled_ = false;
};

}  // namespace dovrin
