// Start-up of the Windows shell: the first start of the program becomes the resident instance
// (the hidden main window, the notification icon, the adapter and the controller, the message
// loop with its synchronisation gate and the thread that produces the ticks); every later start
// only hands its argument to the resident instance's window and ends.
//
// Threads: the main thread runs everything; the tick thread only posts WMAPP_SYNCDOCS.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace dovrin::win32 {

// The absolute form of a request argument: a "dv:" data string as it is, anything else (a
// ".zem" path) made absolute against the current directory.
std::string absolute_argument(const std::string& argument);

// The environment the agent and the programs it starts run with: the system directory is on
// PATH (compared without regard to case, as Windows compares paths), and HTTP_PROXY and
// HTTPS_PROXY are removed in any spelling.
void prepare_environment();

// Hands `data` to the resident instance's window: WM_COPYDATA with "dv-open:" + data (with a
// time-out, so a busy resident instance never hangs the caller), then WMAPP_OPENDOCS. False when
// the window did not take it.
bool hand_off(HWND target, const std::string& data);

// Finds the resident instance's window, waiting up to `seconds` for one that is still starting.
HWND find_resident_window(double seconds);

// Posts WMAPP_SYNCDOCS to a window every `interval` seconds until destroyed. A failed post is
// logged and the ticks go on.
class SyncPoller {
 public:
  explicit SyncPoller(HWND target, double interval = 0.5);
  ~SyncPoller();
  SyncPoller(const SyncPoller&) = delete;
  SyncPoller& operator=(const SyncPoller&) = delete;

 private:
  std::atomic<bool> stop_{false};
  HANDLE wake_;
  std::thread thread_;
};

// The whole life of the process in the desktop shell; answers the exit code.
int run_shell(const std::vector<std::string>& arguments);

}  // namespace dovrin::win32
