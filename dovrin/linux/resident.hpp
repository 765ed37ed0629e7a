// The resident instance: owns the adapter and the controller, queues handed-off requests and
// opens them from the event loop, and runs the synchronisation tick.
//
// The tick comes every 0.5 s. A synchronisation pass starts at most on the first tick more than
// 0.5 s after the previous pass ended, and never while the controller is busy: a request being
// handled, a pass running, or a modal dialog open (Qt delivers timers inside a dialog's nested
// event loop, so the gate has to be explicit). Requests handed off while a dialog is open are
// opened in that dialog's loop, as on Windows; the controller refuses a data string it is already
// handling. While an editor launch waits for the document to open, the event loop keeps taking
// hand-offs but opens them only once the launch is over; a data string that arrives while the
// same one is being handled is dropped.
//
// While a transfer runs on the main thread, its wait hook lets the event loop run briefly, so
// that the tray stays alive and its progress entry can cancel the transfer. Nothing else runs
// the controller from there: hand-offs are queued (and confirmed by the hand-off server as
// always), the user is told after a moment that they wait for the transfer, and they are opened
// once it has ended; the tray's other entries are disabled meanwhile.
//
// Threads: the main thread only.
#pragma once

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dovrin/linux/os_adapter.hpp"

class QMenu;
class QSystemTrayIcon;

namespace dovrin {
class Controller;
}

namespace dovrin::linux_shell {

class Resident {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // Builds the controller over the adapter's edit store.
  explicit Resident(LinuxOSAdapter& adapter, Clock clock = nullptr);
  ~Resident();
  Resident(const Resident&) = delete;
  Resident& operator=(const Resident&) = delete;

  Controller& controller() { return *controller_; }

  // Queues a request; it is opened from the event loop. The same data string queued twice
  // before it is opened is opened once.
  void enqueue(const std::string& data);
  // Opens every queued request now.
  void open_queued();
  // One tick of the synchronisation timer.
  void tick();
  // Starts the tick timer and adds the tray icon (when the desktop has a tray).
  void start(bool with_tray = true);
  // Asks before the agent ends while documents are tracked; true when it may end.
  bool confirm_quit();

  // Marks the controller busy for the scope (requests, menu actions, dialogs).
  class Busy {
   public:
    explicit Busy(Resident& r) : r_(r) { ++r_.busy_; }
    ~Busy() { --r_.busy_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Resident& r_;
  };
  bool busy() const { return busy_ > 0; }
  int sync_passes() const { return sync_passes_; }
  // True while the event loop runs inside a transfer's wait.
  bool in_transfer() const { return in_transfer_ > 0; }

  // A request queued during a transfer is announced after this many seconds of waiting.
  static constexpr double kTellWaitingAfter = 2.0;

 private:
  void build_tray();
  void fill_tray_menu();
  void transfer_wait();
  // True (and logged) when a tray action must not run now: a transfer waits below it.
  bool refused_during_transfer(const char* action);

  LinuxOSAdapter& adapter_;
  Clock clock_;
  std::unique_ptr<Controller> controller_;
  std::vector<std::string> queued_;
  std::set<std::string> in_progress_;
  bool launch_waiting_ = false;
  bool open_scheduled_ = false;
  int busy_ = 0;
  int in_transfer_ = 0;
  std::optional<double> waiting_since_;  // a request came during a transfer and waits
  bool waiting_told_ = false;
  double last_sync_end_;
  int sync_passes_ = 0;
  QTimer timer_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace dovrin::linux_shell
