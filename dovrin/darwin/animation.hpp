// The status item's animation while a synchronisation pass runs: frames "StatusIcon00" to
// "StatusIcon14", one every 0.1 s. A stopped animation finishes its turn back to frame 00, then
// the still image "StatusIcon" returns. One runner at a time: a start while the runner still
// finishes its turn keeps that runner going.
//
// Threads: start and stop from any thread; images are set on the main thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dovrin/darwin/system.hpp"

namespace dovrin::darwin {

inline constexpr int kAnimationFrames = 15;
inline constexpr double kFrameSeconds = 1.5 / kAnimationFrames;

class StatusAnimation {
 public:
  // `show` sets an image by name; it runs on the runner's thread and must hand the change to
  // the main thread itself.
  StatusAnimation(Clock& clock, std::function<void(const std::string&)> show);
  ~StatusAnimation();
  StatusAnimation(const StatusAnimation&) = delete;
  StatusAnimation& operator=(const StatusAnimation&) = delete;

  void start();
  void stop();
  // Waits until the runner has finished (tests, shutdown).
  void join();

 private:
  void run();

  Clock& clock_;
  std::function<void(const std::string&)> show_;
  std::mutex mutex_;
  bool running_ = false;
  bool runner_active_ = false;
  std::thread runner_;
};

}  // namespace dovrin::darwin
