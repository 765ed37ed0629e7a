// Loopback sockets for the test peers: an owning descriptor, listening and connecting on
// 127.0.0.1, and a free port to hand to a server that must be told its port up front.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrin::test::peers {

// An owned socket (or other) descriptor; closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The sockets of a server's live connections, so that a server that stops can wake threads
// blocked in send() or recv() on them (shut down, not closed: their owners close them).
class OpenSockets {
 public:
  // Registers `fd` for as long as the object lives; declare it after the Fd it names.
  class Entry {
   public:
    Entry(OpenSockets& sockets, int fd);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    OpenSockets& sockets_;
    int fd_;
  };

  void shut_down_all();

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  bool shut_down_ = false;
};

// A listening socket on 127.0.0.1 with a port the system chose.
Fd listen_loopback(int& port);

// A connection to 127.0.0.1:port, or an empty Fd when nothing accepts there.
Fd connect_loopback(int port);

// A port on 127.0.0.1 that was free a moment ago: bound with port 0, then released. Another
// process may take it before the server does; the peers retry with a new port when the server
// reports the address in use.
int free_loopback_port();

// Sends all of `data` (never raises SIGPIPE); false when the peer has gone.
bool send_all(int fd, const char* data, std::size_t size);
inline bool send_all(int fd, const std::string& data) {
  return send_all(fd, data.data(), data.size());
}

// Waits until something accepts connections on 127.0.0.1:port. `still_starting` is asked
// between attempts and ends the wait early by answering false (the server has exited). Answers
// whether the port accepted before `timeout`.
bool wait_until_accepting(int port, std::chrono::milliseconds timeout,
                          const std::function<bool()>& still_starting);

// Waits up to `timeout` for `fd` to become readable; false on timeout.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// Copies bytes both ways between two connected sockets until either side closes or `stopping`
// becomes true.
void relay(int a, int b, const std::atomic<bool>& stopping);

// Accepts connections on `listener` until `stopping` becomes true, serving each on a thread of
// its own that is added to `threads` (the caller joins them).
void accept_until_stopped(const Fd& listener, const std::atomic<bool>& stopping,
                          std::vector<std::thread>& threads, const std::function<void(Fd)>& serve);

// Blocks SIGPIPE in the calling thread, so that writing to a socket or pipe whose reader has
// gone fails with EPIPE instead of ending the test process. Server threads of the peers call it
// first (OpenSSL writes with plain write(2)).
void block_sigpipe_in_this_thread();

}  // namespace dovrin::test::peers
