// Waiting in tests for something another process does.
#pragma once

#include <chrono>
#include <thread>

namespace dovrin::test {

// True as soon as `cond` holds, checked every 50 ms; its last answer after `timeout_ms`.
template <typename Cond>
bool eventually(Cond&& cond, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace dovrin::test
