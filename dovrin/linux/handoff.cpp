#include "dovrin/linux/handoff.hpp"

#include <QByteArray>
#include <QLocalSocket>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dovrin/controller.hpp"
#include "dovrin/log.hpp"

namespace dovrin::linux_shell {

namespace fs = std::filesystem;

namespace {

// A directory that only the current user can reach: owned by them, no access for others.
bool private_directory(const fs::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0077) == 0;
}

QByteArray frame(const std::string& request) {
  auto size = static_cast<std::uint32_t>(request.size());
  QByteArray bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.append(static_cast<char>((size >> shift) & 0xff));
  }
  bytes.append(request.data(), static_cast<qsizetype>(request.size()));
  return bytes;
}

std::optional<uid_t> peer_uid(const QLocalSocket& socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                   &length) != 0) {
    return std::nullopt;
  }
  return cred.uid;
}

}  // namespace

fs::path runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    if (private_directory(xdg)) {
      return xdg;
    }
    main_logger()->warn("XDG_RUNTIME_DIR {} is not private to this user; using /tmp", xdg);
  }
  fs::path dir = fs::path("/tmp") / ("dovrin-" + std::to_string(::getuid()));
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
  if (colon != std::string::npos && colon > 1 && (slash == std::string::npos || colon < slash)) {
    return argument;  // a data string or URL
  }
  return fs::absolute(argument).lexically_normal().string();
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const fs::path& dir) {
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

HandoffServer::HandoffServer(Handler handler) : handler_(std::move(handler)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, [this] { accept(); });
}

HandoffServer::~HandoffServer() {
  server_.close();
}

bool HandoffServer::listen(const fs::path& socket_path) {
  QLocalServer::removeServer(QString::fromStdString(socket_path.string()));
  if (!server_.listen(QString::fromStdString(socket_path.string()))) {
    main_logger()->error("Cannot listen on {}: {}", socket_path.string(),
                         server_.errorString().toStdString());
    return false;
  }
  ::chmod(socket_path.c_str(), 0600);
  return true;
}

fs::path HandoffServer::socket_path() const {
  return server_.fullServerName().toStdString();
}

void HandoffServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto uid = peer_uid(*socket);
    if (!uid || *uid != ::getuid()) {
      main_logger()->warn("Refused a hand-off from user {}",
                          uid ? std::to_string(*uid) : "unknown");
      socket->abort();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() < 4) {
        return;
      }
      std::uint32_t size = 0;
      for (int i = 0; i < 4; ++i) {
        size = (size << 8) | static_cast<unsigned char>(buffer->at(i));
      }
      if (size > kMaxRequestSize) {
        main_logger()->warn("Refused a hand-off of {} bytes", size);
        socket->abort();
        return;
      }
      if (buffer->size() < static_cast<qsizetype>(4 + size)) {
        return;
      }
      std::string request(buffer->constData() + 4, size);
      buffer->clear();
      main_logger()->info("Hand-off received: {}", logged_data(request));
      socket->write("1", 1);
      socket->flush();
      handler_(request);
    });
  }
}

HandoffResult hand_off(const fs::path& socket_path, const std::string& request, int timeout_ms) {
  if (request.size() > kMaxRequestSize) {
    return HandoffResult::failed;
  }
  QLocalSocket socket;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The resident instance may hold the lock and still be on its way to listening.
  for (;;) {
    socket.connectToServer(QString::fromStdString(socket_path.string()));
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
