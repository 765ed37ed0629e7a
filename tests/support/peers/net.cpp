/*
 * Provides a descriptor owner, a registry of live sockets and helpers for the test peers' loopback
 * networking. OpenSockets::Entry ties a socket's registration to a scope, and shut_down_all()
 * wakes every registered socket, including ones registered afterwards. accept_until_stopped,
 * wait_readable and relay poll in short slices so that a stopping flag ends them.
 */
#include "tests/support/peers/net.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dovrin::test::peers {

// Reset closes the descriptor this object held before taking the other one; a self-move changes
// nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes any held descriptor first; reset() with no argument leaves the object empty.
void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

// A connection registered after shut_down_all() is shut down at once, so its thread cannot block
// on it.
OpenSockets::Entry::Entry(OpenSockets& sockets, int fd) : sockets_(sockets), fd_(fd) {
  std::lock_guard lock(sockets_.mutex_);
  sockets_.fds_.push_back(fd);
  if (sockets_.shut_down_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

// Removes the descriptor before its owner closes it, so shut_down_all() never touches a closed
// number.
OpenSockets::Entry::~Entry() {
  std::lock_guard lock(sockets_.mutex_);
  std::erase(sockets_.fds_, fd_);
}

// shutdown, not close, so each Fd still closes its own descriptor exactly once.
void OpenSockets::shut_down_all() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  for (int fd : fds_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

namespace {

// Port 0 lets the system choose the port at bind time.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

// bind with port 0 lets the system choose; getsockname then reads back the port it picked.
Fd listen_loopback(int& port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  auto addr = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 64) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return s;
}

// Answers an empty Fd when either socket or connect fails; errno is left as the failure set it.
Fd connect_loopback(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s) {
    return s;
  }
  auto addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fd();
  }
  return s;
}

int free_loopback_port() {
  int port = 0;
  // The returned Fd is destroyed at the end of this statement, closing the socket.
  listen_loopback(port);  // closed again at once
  return port;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. EINTR retries, and a send of zero bytes
// counts as failure.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// At least one attempt is made before the deadline or still_starting can end the wait; each probe
// connection is closed at once.
bool wait_until_accepting(int port, std::chrono::milliseconds timeout,
                          const std::function<bool()>& still_starting) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (connect_loopback(port)) {
      return true;
    }
    if (!still_starting() || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A poll error also answers false.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// POLLHUP and POLLERR are read too, so recv returns 0 or fails and the relay ends. Each ready side
// moves at most 16384 bytes per round.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = ::poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) {
        return;
      }
    }
  }
}

void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A failed accept4 is ignored and the loop goes on. Each thread receives its own copy of serve and
// owns the accepted Fd.
void accept_until_stopped(const Fd& listener, const std::atomic<bool>& stopping,
                          std::vector<std::thread>& threads, const std::function<void(Fd)>& serve) {
  block_sigpipe_in_this_thread();
  while (!stopping) {
    if (!wait_readable(listener.get(), std::chrono::milliseconds(50))) {
      continue;
    }
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) {
      threads.emplace_back([serve, c = std::move(client)]() mutable { serve(std::move(c)); });
    }
  }
}

}  // namespace dovrin::test::peers
