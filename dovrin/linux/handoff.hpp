// One resident agent per user: the first start takes the instance lock and listens on a per-user
// local socket; every later start hands its argument to it over that socket and ends.
//
// The socket lies in $XDG_RUNTIME_DIR (or, without one, in a directory /tmp/dovrin-<uid> that
// the user owns with mode 0700). The socket itself is owner-only, and the resident instance asks
// each connection for its peer's user (SO_PEERCRED) and drops any other user's.
//
// Wire form: the request as UTF-8, preceded by its length as 4 bytes, most significant first;
// the resident instance answers one byte "1" once the request is queued.
//
// Threads: the resident side takes connections on a thread of its own, so a hand-off is
// confirmed at once whatever the main thread is doing (a dialog, an editor launch, a transfer);
// the handler runs on the thread that created the server, from its event loop (a dialog's nested
// loop included), in the order the requests came.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace dovrin::linux_shell {

inline constexpr std::uint32_t kMaxRequestSize = 64 * 1024;

// The directory for the socket and the instance lock; created (0700) when missing. Throws
// std::runtime_error when the place is not safe (owned by someone else or open to others).
std::filesystem::path runtime_dir();

// The request form of a command-line argument: a file: URL as its local path, a data string
// ("dv:...", or any other "scheme:") unchanged, anything else taken as a path and made absolute
// against the current directory.
std::string absolute_argument(const std::string& argument);

// The instance lock: held for the life of the resident instance.
class InstanceLock {
 public:
  // Takes the lock when no other process holds it; nothing when one does.
  static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The resident side.
class HandoffServer {
 public:
  using Handler = std::function<void(const std::string& request)>;

  explicit HandoffServer(Handler handler);
  ~HandoffServer();
  HandoffServer(const HandoffServer&) = delete;
  HandoffServer& operator=(const HandoffServer&) = delete;

  // Replaces a left-over socket and listens; false (and the reason logged) when it cannot.
  bool listen(const std::filesystem::path& socket_path);
  std::filesystem::path socket_path() const { return path_; }

 private:
  void serve();
  void take(int connection);

  Handler handler_;
  QObject receiver_;  // lives on the creating thread; the handler is posted to it
  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the serving thread
  std::thread thread_;
};

// The later instance's side: sends the request and waits for the answer up to `timeout_ms`.
enum class HandoffResult {
  confirmed,  // the resident instance has queued it
  sent,       // in the socket, not confirmed in time (the resident instance is busy); it reads
              // the request when it is free
  failed,     // no resident instance to be reached, or the request is too large
};
HandoffResult hand_off(const std::filesystem::path& socket_path, const std::string& request,
                       int timeout_ms = 10000);

inline std::filesystem::path socket_path_in(const std::filesystem::path& dir) {
  return dir / "dovrin.sock";
}

}  // namespace dovrin::linux_shell
