// Progress of long transfers. A TransferMeter covers the transfers of one document on the
// thread that creates it: the HTTP layer reports each transfer's byte counts to the innermost
// meter of its thread, and the meter shows the progress through the adapter once the transfer
// has run for kShowAfter seconds, at most every kMinGap seconds and only when the shown text
// changes. When the meter ends (the transfer is over, whatever its outcome), the progress goes.
//
// Threads: a meter belongs to the thread that created it; reports from other threads do not
// reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dovrin/osadapter.hpp"

namespace dovrin {

// "Uploading Bericht.docx: 45 %", translated; without the figure while the size is not known.
std::string transfer_text(const TransferStatus& status);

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

  // Called by the HTTP layer from its transfer callback with libcurl's counts; hands the
  // counts of the meter's direction to the thread's innermost meter, if any.
  static void report(std::int64_t down_total, std::int64_t down_now, std::int64_t up_total,
                     std::int64_t up_now);

 private:
  OSAdapter& adapter_;
  TransferStatus status_;
  Clock clock_;
  double started_;
  std::optional<double> shown_at_;
  std::optional<TransferStatus> shown_;
  TransferMeter* outer_;
};

}  // namespace dovrin
