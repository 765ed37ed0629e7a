/*
 * Drives the status image from a runner thread. Each turn of the loop sleeps one frame period on
 * the injected clock, shows the next frame by name and ends only once stopped and back at frame
 * 00. mutex_ guards running_, which says whether the animation is wanted, and runner_active_,
 * which says whether a loop is still going. A start during a finishing turn therefore only sets
 * running_ again.
 */
#include "dovrin/darwin/animation.hpp"

#include <fmt/format.h>

namespace dovrin::darwin {

StatusAnimation::StatusAnimation(Clock& clock, std::function<void(const std::string&)> show)
    : clock_(clock), show_(std::move(show)) {}

StatusAnimation::~StatusAnimation() {
  // The destructor stops the animation and then waits for the runner to reach frame 00.
  stop();
  join();
}

void StatusAnimation::start() {
  std::lock_guard lock(mutex_);
  running_ = true;
  if (runner_active_) {
    return;
  }
  runner_active_ = true;
  if (runner_.joinable()) {
    runner_.join();  // the previous runner has left its loop already
  }
  runner_ = std::thread([this] { run(); });
}

void StatusAnimation::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

void StatusAnimation::join() {
  std::thread runner;
  {
    std::lock_guard lock(mutex_);
    runner.swap(runner_);
  }
  if (runner.joinable()) {
    runner.join();
  }
}

void StatusAnimation::run() {
  int frame = 0;
  for (;;) {
    clock_.sleep(std::chrono::duration<double>(kFrameSeconds));
    // Frames go 01 to 14 and then 00, so a stop right after start still shows all 15 frames, 1.5
    // s, before the still image returns.
    frame = (frame + 1) % kAnimationFrames;
    show_(fmt::format("StatusIcon{:02d}", frame));
    std::lock_guard lock(mutex_);
    if (!running_ && frame == 0) {
      show_("StatusIcon");
      runner_active_ = false;
      return;
    }
  }
}

}  // namespace dovrin::darwin
