/*
 * Serves HTTP on a free loopback port from one background thread, one connection at a time. For
 * each connection it reads until the headers and Content-Length bytes of body are in, records the
 * request, and writes a reply built from the current status, content type, body and extra headers,
 * then closes the connection. The reply settings and the request list share one mutex with the
 * test's thread. A condition variable wakes `wait_for` whenever a request is recorded. The
 * destructor sets a stop flag and connects to the server itself so the blocked `accept` returns,
 * then joins the thread.
 */
#include "tests/support/local_http_server.hpp"

#include "dovrin/text.hpp"

#if defined(_WIN32)
#include <winsock2.h>

#include <ws2tcpip.h>
using socket_t = SOCKET;
namespace {
int close_socket(socket_t s) {
  return closesocket(s);
}
struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
}  // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
namespace {
int close_socket(socket_t s) {
  return ::close(s);
}
}  // namespace
#endif

#include <cctype>
#include <stdexcept>

namespace dovrin::test {

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  // Leading spaces and tabs and trailing spaces, tabs and \r are removed: "  x \r" gives "x". An
  // all-blank string gives "".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

LocalHttpServer::LocalHttpServer(int status) : status_(status) {
#if defined(_WIN32)
  // A function-local static, so `WSAStartup` runs once per process, at the first construction.
  static WinsockInit winsock;
#endif
  socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; `getsockname` reads it back.
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    close_socket(s);
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = static_cast<std::intptr_t>(s);
  // Started last, once `listener_` and `port_` are set, because `serve` reads them.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // Set before the self-connection, so the `accept` it wakes sees the flag and returns without
  // handling that connection.
  stopping_ = true;
  // Wake the accept loop with a connection of our own.
  socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port_));
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close_socket(s);
  // Joined before the listener is closed, so `serve` is never blocked on a closed socket.
  thread_.join();
  close_socket(static_cast<socket_t>(listener_));
}

void LocalHttpServer::serve() {
  while (!stopping_) {
    socket_t client = ::accept(static_cast<socket_t>(listener_), nullptr, nullptr);
    if (stopping_) {
      close_socket(client);
      return;
    }
    // Counted before any data is read, so connections that send nothing still count.
    ++connections_;
    handle(static_cast<std::intptr_t>(client));
  }
}

void LocalHttpServer::handle(std::intptr_t raw) {
  auto client = static_cast<socket_t>(raw);
  std::string data;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  ReceivedRequest request;
  for (;;) {
    int n = static_cast<int>(::recv(client, buffer, sizeof buffer, 0));
    // Ends when the peer closes or fails, or below once the full request is in.
    if (n <= 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        // Parsed once, when the blank line first appears. The request line splits at its first two
        // spaces: "GET /x HTTP/1.1" gives method "GET" and target "/x".
        std::size_t line_end = data.find("\r\n");
        std::string request_line = data.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.find(' ', sp1 + 1);
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
          std::size_t end = data.find("\r\n", pos);
          std::string line = data.substr(pos, end - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            // Names are trimmed and lower-cased. A repeated header keeps its last value.
            request.headers[to_lower_ascii(trim(line.substr(0, colon)))] =
                trim(line.substr(colon + 1));
          }
          pos = end + 2;
        }
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
          content_length = std::stoul(it->second);
        }
      }
    }
    // With headers ending at offset 100 and Content-Length 5, the request is complete at 100 + 4 +
    // 5 = 109 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) {
      break;
    }
  }
  // A connection closed before a blank line gets no reply and is not recorded.
  if (header_end != std::string::npos) {
    // If the peer closed early, the body is shorter than Content-Length.
    request.body = data.substr(header_end + 4, content_length);
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      // `decide_` runs while the mutex is held, so it must not call `set_reply`, `requests` or
      // `wait_for` on this server, or the thread blocks on its own lock.
      int status = decide_ ? decide_(request) : status_;
      // The reason phrase is always "Reply", whatever the status. Each line of `extra_headers_`
      // must end in "\r\n" for the reply to stay well formed.
      reply = "HTTP/1.1 " + std::to_string(status) + " Reply\r\nContent-Type: " + content_type_ +
              "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n" + extra_headers_ +
              "Connection: close\r\n\r\n" + body_;
    }
    // Recorded before the reply goes out: a client that has its answer finds its request here.
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
  }
  close_socket(client);
}

std::vector<ReceivedRequest> LocalHttpServer::wait_for(std::size_t count,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On timeout this answers whatever arrived, possibly fewer than `count`, so the caller checks
  // the size.
  arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

void LocalHttpServer::set_reply(int status, std::string content_type, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  content_type_ = std::move(content_type);
  // The content type and body are used even while a `set_status_for` function decides the status.
  body_ = std::move(body);
}

void LocalHttpServer::set_extra_headers(std::string lines) {
  std::lock_guard lock(mutex_);
  extra_headers_ = std::move(lines);
}

void LocalHttpServer::set_status_for(std::function<int(const ReceivedRequest&)> decide) {
  std::lock_guard lock(mutex_);
  decide_ = std::move(decide);
}

std::vector<ReceivedRequest> LocalHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace dovrin::test
