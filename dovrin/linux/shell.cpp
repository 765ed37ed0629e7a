/*
 * Runs one start of the Linux agent. It drops a leading -d, turns the first remaining argument
 * into an absolute request, and tries to take the single-instance lock in the runtime directory.
 * If another instance holds the lock, the request is handed to it over its socket with only a core
 * Qt application, and the process ends. Otherwise this process becomes the resident instance: it
 * sets up Qt, the OS adapter and logging, then runs the event loop with a Resident that the
 * hand-off server feeds. The lock object lives until run_shell returns.
 */
#include "dovrin/linux/shell.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <spdlog/spdlog.h>

#include "dovrin/i18n.hpp"
#include "dovrin/linux/handoff.hpp"
#include "dovrin/linux/os_adapter.hpp"
#include "dovrin/linux/resident.hpp"
#include "dovrin/log.hpp"
#include "dovrin/version.hpp"

namespace dovrin::linux_shell {

namespace fs = std::filesystem;

namespace {

fs::path config_dir() {
  // XDG_CONFIG_HOME is used only when it is an absolute path; an empty or relative value falls
  // back to $HOME/.config, and with no HOME to /.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "Dovrin";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "Dovrin";
}

// Qt ends the process when it finds no display; tell the user instead.
bool graphical_session() {
  // Any one of these variables being non-empty counts as a graphical session.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

int run_shell(int argc, char** argv, const std::vector<std::string>& arguments,
              const fs::path& data_dir) {
  std::vector<std::string> rest = arguments;
  // Only a first -d is dropped, so in "-d file" the file is the request; arguments after the
  // request are ignored.
  if (!rest.empty() && rest.front() == "-d") {
    rest.erase(rest.begin());
  }
  std::optional<std::string> request;
  if (!rest.empty()) {
    request = absolute_argument(rest.front());
  }

  fs::path runtime;
  std::unique_ptr<InstanceLock> lock;
  // runtime_dir and the lock attempt may throw; either failure ends the start with exit code 1
  // before any Qt object exists.
  try {
    runtime = runtime_dir();
    lock = InstanceLock::try_acquire(runtime);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Dovrin: %s\n", e.what());
    return 1;
  }

  if (!lock) {
    // A resident instance runs: hand the request over and end.
    if (!request) {
      // A start without a request has nothing to hand over, so it ends with code 0 and leaves the
      // running instance alone.
      return 0;
    }
    QCoreApplication app(argc, argv);
    switch (hand_off(socket_path_in(runtime), *request)) {
      case HandoffResult::confirmed:
        return 0;
      // A request that was sent but not confirmed still counts as success; only a failed hand-off
      // gives exit code 1.
      case HandoffResult::sent:
        std::fprintf(stderr,
                     "Dovrin: the running agent is busy; it opens the request when it is "
                     "free.\n");
        return 0;
      case HandoffResult::failed:
        break;
    }
    std::fprintf(stderr, "Dovrin: the running agent did not take the request.\n");
    return 1;
  }

  // This check runs only on the resident path, after the lock, so a hand-off works without any
  // display variable.
  if (!graphical_session()) {
    std::fprintf(stderr,
                 "Dovrin: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is "
                 "set); the agent needs one.\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Dovrin");
  QApplication::setDesktopFileName("dovrin");
  // The agent has no main window to keep it alive, so closing the last window must not end the
  // event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  init_language();

  LinuxOSAdapter adapter(data_dir, config_dir());
  setup_logging(log_config_from(adapter));
  main_logger()->info("Dovrin {} - logging initialized.", version_info().version);

  int code = 1;
  {
    Resident resident(adapter);
    HandoffServer server([&resident](const std::string& data) { resident.enqueue(data); });
    // If the socket cannot be listened on, the event loop never runs and the exit code stays 1.
    if (server.listen(socket_path_in(runtime))) {
      if (request) {
        // This start's own request is queued like any handed-off one and is opened once the event
        // loop runs.
        resident.enqueue(*request);
      }
      resident.start();
      code = QApplication::exec();
    }
  }
  shutdown_logging();
  return code;
}

}  // namespace dovrin::linux_shell
