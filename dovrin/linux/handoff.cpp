/*
 * Implements the per-user hand-off. runtime_dir picks a private directory, InstanceLock decides
 * which start becomes the resident instance, HandoffServer accepts framed requests on a thread of
 * its own, and hand_off is the sending side used by later starts. A request travels as a 4-byte
 * big-endian length followed by its bytes. take() checks the peer's user, reads until the frame is
 * complete or five seconds pass, posts the request to receiver_ so the handler runs on the
 * creating thread, then answers "1". listen() starts the serving thread, and the destructor wakes
 * it through the pipe before closing anything it polls.
 */
#include "dovrin/linux/handoff.hpp"

#include <QByteArray>
#include <QLocalSocket>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "dovrin/controller.hpp"
#include "dovrin/log.hpp"

namespace dovrin::linux_shell {

namespace fs = std::filesystem;

namespace {

// A directory that only the current user can reach: owned by them, no access for others.
bool private_directory(const fs::path& dir) {
  // lstat does not follow symbolic links, so a link to a directory fails S_ISDIR and is rejected
  // rather than judged by its target.
  struct stat info {};
  // Any group or other permission bit fails the mask test; 0700 passes, 0750 or 0701 fails.
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0077) == 0;
}

// Most significant byte first: a 300-byte request gives the bytes 00 00 01 2C, then the request.
QByteArray frame(const std::string& request) {
  auto size = static_cast<std::uint32_t>(request.size());
  QByteArray bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.append(static_cast<char>((size >> shift) & 0xff));
  }
  bytes.append(request.data(), static_cast<qsizetype>(request.size()));
  return bytes;
}

// The kernel reports the credentials of the process at the other end of the Unix socket; a failed
// query gives nothing, which take() treats as a refusal.
std::optional<uid_t> peer_uid(int socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::nullopt;
  }
  return cred.uid;
}

}  // namespace

fs::path runtime_dir() {
  // Only an absolute value is considered; an empty or relative XDG_RUNTIME_DIR falls through to
  // /tmp without a warning.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    if (private_directory(xdg)) {
      return xdg;
    }
    main_logger()->warn("XDG_RUNTIME_DIR {} is not private to this user; using /tmp", xdg);
  }
  fs::path dir = fs::path("/tmp") / ("dovrin-" + std::to_string(::getuid()));
  // An existing directory is accepted here; the private_directory check that follows rejects one
  // owned by another user or open to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
  }
  if (!private_directory(dir)) {
    throw std::runtime_error(dir.string() + " is not a private directory of this user");
  }
  return dir;
}

std::string absolute_argument(const std::string& argument) {
  // A desktop entry's %u passes local files as file: URLs.
  if (argument.starts_with("file:")) {
    QString local = QUrl(QString::fromStdString(argument)).toLocalFile();
    if (!local.isEmpty()) {
      return fs::path(local.toStdString()).lexically_normal().string();
    }
  }
  auto colon = argument.find(':');
  auto slash = argument.find('/');
  // A scheme needs at least two characters before the first colon and no slash before it: "dv:abc"
  // is returned unchanged, "./a:b" has its slash first and is made absolute, and "a:b" (colon at
  // index 1) is taken as a path.
  if (colon != std::string::npos && colon > 1 && (slash == std::string::npos || colon < slash)) {
    return argument;  // a data string or URL
  }
  return fs::absolute(argument).lexically_normal().string();
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const fs::path& dir) {
  // The flock is held through the descriptor kept in the returned object, so it lasts exactly as
  // long as that object or the process; LOCK_NB makes a second start get nullptr at once instead
  // of waiting.
  int fd = ::open((dir / "dovrin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open instance lock");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  ::close(fd_);
}

HandoffServer::HandoffServer(Handler handler) : handler_(std::move(handler)) {}

HandoffServer::~HandoffServer() {
  if (thread_.joinable()) {
    // One byte on the wake pipe makes serve()'s poll return; the write is repeated on EINTR, and
    // the join comes before closing the descriptors the thread polls.
    char stop = 0;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // listener_ is still non-negative here only when listen() got through, because every failure in
  // listen() resets it to -1; only then is the socket file removed.
  if (listener_ >= 0) {
    ::unlink(path_.c_str());
  }
}

bool HandoffServer::listen(const fs::path& socket_path) {
  auto refuse = [&](const std::string& what) {
    main_logger()->error("Cannot listen on {}: {}: {}", socket_path.string(), what,
                         std::strerror(errno));
    if (listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
    return false;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
  // longer is refused, with ENAMETOOLONG set for the log line.
  if (socket_path.string().size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return refuse("path");
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    return refuse("socket");
  }
  // The instance lock is ours: a socket still there was left by a resident instance that died.
  ::unlink(socket_path.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return refuse("bind");
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener_, 64) != 0) {
    return refuse("listen");
  }
  // The wake pipe must exist before the thread starts, since serve() polls its read end from its
  // first iteration.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    return refuse("pipe");
  }
  path_ = socket_path;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// One connection at a time: take() finishes (five seconds at most) before the next accept, so
// requests are queued in the order they were accepted.
void HandoffServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      main_logger()->error("Hand-off socket: poll: {}", std::strerror(errno));
      return;
    }
    // Any event on the wake pipe ends the loop, and it is checked before the listener, so shutdown
    // wins over pending connections.
    if (fds[1].revents != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    take(connection);
    ::close(connection);
  }
}

// Reads one request from `connection`, queues it for the handler and confirms it. A client that
// stops sending is given up after a while, so it cannot hold up the ones after it.
void HandoffServer::take(int connection) {
  auto uid = peer_uid(connection);
  if (!uid || *uid != ::getuid()) {
    main_logger()->warn("Refused a hand-off from user {}", uid ? std::to_string(*uid) : "unknown");
    return;
  }
  // The five seconds cover the whole request, not each chunk, so a client trickling bytes is still
  // cut off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string buffer;
  std::uint32_t size = 0;
  bool sized = false;
  for (;;) {
    // Complete once the four length bytes and `size` payload bytes are in; bytes beyond that are
    // dropped by the substr below.
    if (sized && buffer.size() >= 4 + std::size_t{size}) {
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{connection, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      main_logger()->warn("A hand-off did not arrive in time");
      return;
    }
    char chunk[4096];
    ssize_t n = ::read(connection, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the client went away
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    // The length is decoded once, as soon as four bytes are in; bytes 00 00 01 2C give size 300.
    if (!sized && buffer.size() >= 4) {
      for (int i = 0; i < 4; ++i) {
        size = (size << 8) | static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
      }
      sized = true;
      // Checked before any more is read, so an oversized request is dropped after its first chunk.
      if (size > kMaxRequestSize) {
        main_logger()->warn("Refused a hand-off of {} bytes", size);
        return;
      }
    }
  }
  std::string request = buffer.substr(4, size);
  // The lambda holds its own copy of the request; the queued connection runs it later on
  // receiver_'s thread, in posting order.
  QMetaObject::invokeMethod(
      &receiver_,
      [this, request] {
        main_logger()->info("Hand-off received: {}", logged_data(request));
        handler_(request);
      },
      Qt::QueuedConnection);
  ::send(connection, "1", 1, MSG_NOSIGNAL);
}

// Refused before connecting when the request exceeds what the server accepts; the deadline covers
// connecting, writing and the reply.
HandoffResult hand_off(const fs::path& socket_path, const std::string& request, int timeout_ms) {
  if (request.size() > kMaxRequestSize) {
    return HandoffResult::failed;
  }
  QLocalSocket socket;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The resident instance may hold the lock and still be on its way to listening.
  for (;;) {
    socket.connectToServer(QString::fromStdString(socket_path.string()));
    // Each attempt waits up to one second, with a 100 ms pause between attempts, until the overall
    // deadline passes.
    if (socket.waitForConnected(1000)) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return HandoffResult::failed;
    }
    ::usleep(100 * 1000);
  }
  socket.write(frame(request));
  if (!socket.waitForBytesWritten(timeout_ms)) {
    return HandoffResult::failed;
  }
  // If the deadline passes while still connected, the request is in the socket and counts as sent;
  // a dropped connection counts as failed.
  while (socket.bytesAvailable() < 1) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left))) {
      return socket.state() == QLocalSocket::ConnectedState ? HandoffResult::sent
                                                            : HandoffResult::failed;
    }
  }
  return socket.read(1) == "1" ? HandoffResult::confirmed : HandoffResult::failed;
}

}  // namespace dovrin::linux_shell
