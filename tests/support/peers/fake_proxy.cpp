/*
 * Runs a scripted HTTP proxy with one thread per client connection. read_request parses each
 * request, with a body framed by Content-Length, into a ReceivedRequest, and serve() records it
 * under mutex_ and wakes wait_for(). The reply then comes from the script, else from the challenge
 * unless Proxy-Authorization matches exactly. A matching request is tunnelled or forwarded to a
 * loopback port and relayed until either side closes. requests_ and script_position_ are shared by
 * all connection threads under mutex_. stopping_ ends every polling loop, and open_sockets_ lets
 * the destructor wake threads blocked on a socket.
 */
#include "tests/support/peers/fake_proxy.hpp"

#include <cctype>
#include <stdexcept>

#include <sys/socket.h>

#include "dovrin/text.hpp"

namespace dovrin::test::peers {

namespace {

// How often the read loops wake to check stopping_.
constexpr auto kPoll = std::chrono::milliseconds(50);

// Trailing '\r' is stripped as well, so " Basic x\r" gives "Basic x"; an all-blank string gives
// "".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Any status not listed gets "Reply" as its reason phrase and body.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    default:
      return "Reply";
  }
}

// Reads more bytes into `buffer`; false when the peer closed or the proxy stops.
bool read_more(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  // A timed-out poll just loops to recheck stopping_. A recv of 0 (peer closed) or an error ends
  // the read.
  while (!stopping) {
    if (!wait_readable(fd, kPoll)) {
      continue;
    }
    char chunk[8192];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Takes one request (head and Content-Length body) off the front of `buffer`, reading as
// needed. Answers false when the connection ended first.
bool read_request(int fd, std::string& buffer, const std::atomic<bool>& stopping,
                  ReceivedRequest& request, std::string& head) {
  // The head taken off includes its closing blank line. Bytes past the body stay in buffer for the
  // next request or, after CONNECT, for the tunnel.
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer, stopping)) {
      return false;
    }
  }
  head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  auto line_end = head.find("\r\n");
  auto request_line = head.substr(0, line_end);
  // "CONNECT h:443 HTTP/1.1" gives method "CONNECT" and target "h:443"; a line without a space
  // gives an empty target.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  request.target = sp1 == std::string::npos ? "" : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Header lines stop at end, the start of the blank line. Lines without a colon are skipped, and
  // a repeated name keeps its last value.
  for (auto pos = line_end + 2; pos < end;) {
    auto next = head.find("\r\n", pos);
    auto line = head.substr(pos, next - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      request.headers[to_lower_ascii(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    pos = next + 2;
  }
  // Without Content-Length the body is empty.
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  while (buffer.size() < length) {
    if (!read_more(fd, buffer, stopping)) {
      return false;
    }
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

bool send_reply(int fd, const FakeProxy::Reply& reply) {
  // The body is the reason phrase plus a newline, and Content-Length is computed from it, so the
  // client can read the reply on a kept-open connection.
  std::string body = std::string(reason(reply.status)) + "\n";
  std::string text =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& value : reply.proxy_authenticate) {
    text += "Proxy-Authenticate: " + value + "\r\n";
  }
  text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += reply.close ? "Connection: close\r\n" : "Proxy-Connection: keep-alive\r\n";
  text += "\r\n" + body;
  return send_all(fd, text);
}

// The port of a loopback destination "host:port" (authority form), or 0 for anything else.
int loopback_port(const std::string& authority) {
  // rfind splits at the last colon, so "[::1]:8080" yields host "[::1]". "localhost:8080" gives
  // 8080, "example.com:80" gives 0, and a non-numeric port makes stoi throw, which also gives 0.
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    return 0;
  }
  auto host = to_lower_ascii(authority.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
    return 0;
  }
  try {
    int port = std::stoi(authority.substr(colon + 1));
    return port > 0 && port < 65536 ? port : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// An empty script, and a 407 challenge that keeps the connection open.
FakeProxy::FakeProxy(std::vector<std::string> challenges,
                     std::optional<std::string> accepted_authorization)
    : FakeProxy(Options{
          .script = {},
          .accepted_authorization = std::move(accepted_authorization),
          .challenge =
              Reply{.status = 407, .proxy_authenticate = std::move(challenges), .close = false}}) {}

// The listener is bound before the thread starts, so port_ is already set when the constructor
// returns.
FakeProxy::FakeProxy(Options options) : options_(std::move(options)) {
  listener_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ makes every loop exit within one poll period, and joining the
// acceptor first stops connections_ from growing. Shutting the sockets down wakes threads blocked
// in recv or send, and only then can each connection thread be joined.
FakeProxy::~FakeProxy() {
  stopping_ = true;
  acceptor_.join();
  open_sockets_.shut_down_all();
  // The acceptor is gone: nobody adds to connections_ any more.
  for (auto& connection : connections_) {
    connection.join();
  }
}

std::vector<ReceivedRequest> FakeProxy::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ReceivedRequest> FakeProxy::wait_for(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns whatever has arrived, even when the timeout passes first; callers compare the size.
  arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

std::optional<FakeProxy::Reply> FakeProxy::next_scripted() {
  std::lock_guard lock(mutex_);
  // Script entries are taken one per request in arrival order, across all connections.
  if (script_position_ < options_.script.size()) {
    return options_.script[script_position_++];
  }
  return std::nullopt;
}

void FakeProxy::accept_loop() {
  accept_until_stopped(listener_, stopping_, connections_,
                       [this](Fd client) { serve(std::move(client)); });
}

void FakeProxy::serve(Fd client) {
  block_sigpipe_in_this_thread();
  OpenSockets::Entry client_entry(open_sockets_, client.get());
  std::string buffer;
  for (;;) {
    ReceivedRequest request;
    std::string head;
    if (!read_request(client.get(), buffer, stopping_, request, head)) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Every request is recorded before it is answered, including the ones rejected below.
      requests_.push_back(request);
    }
    arrived_.notify_all();
    // Another framing would leave body bytes in buffer to be parsed as the next request, so the
    // connection is refused and closed.
    if (request.headers.contains("transfer-encoding")) {
      // Bodies are read by Content-Length only.
      send_reply(client.get(), Reply{.status = 501, .proxy_authenticate = {}, .close = true});
      return;
    }

    // A scripted reply ignores Proxy-Authorization entirely.
    if (auto scripted = next_scripted()) {
      if (!send_reply(client.get(), *scripted) || scripted->close) {
        return;
      }
      continue;
    }
    auto authorization = request.headers.find("proxy-authorization");
    // The value must match byte for byte. Without accepted_authorization no request ever passes.
    bool accepted = options_.accepted_authorization && authorization != request.headers.end() &&
                    authorization->second == *options_.accepted_authorization;
    if (!accepted) {
      if (!send_reply(client.get(), options_.challenge) || options_.challenge.close) {
        return;
      }
      continue;
    }

    // Through to the destination, which must be on this machine.
    bool tunnel = request.method == "CONNECT";
    std::string authority = request.target;
    std::string origin_target = "/";
    if (!tunnel) {
      constexpr std::string_view kScheme = "http://";
      // Any other scheme, https included, is answered with 501.
      if (!authority.starts_with(kScheme)) {
        send_reply(client.get(), Reply{.status = 501, .proxy_authenticate = {}, .close = true});
        return;
      }
      authority.erase(0, kScheme.size());
      if (auto slash = authority.find('/'); slash != std::string::npos) {
        origin_target = authority.substr(slash);
        authority.erase(slash);
      }
      if (authority.find(':') == std::string::npos) {
        authority += ":80";
      }
    }
    // A destination that is not on this machine gets 403.
    int port = loopback_port(authority);
    if (port == 0) {
      send_reply(client.get(), Reply{.status = 403, .proxy_authenticate = {}, .close = true});
      return;
    }
    // 502 when nothing accepts on that port.
    Fd destination = connect_loopback(port);
    if (!destination) {
      send_reply(client.get(), Reply{.status = 502, .proxy_authenticate = {}, .close = true});
      return;
    }
    OpenSockets::Entry destination_entry(open_sockets_, destination.get());
    if (tunnel) {
      // After this line, bytes pass through the tunnel unchanged.
      if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) {
        return;
      }
    } else {
      // The request once more, in origin form, without the proxy's headers, one per connection.
      std::string forwarded = request.method + " " + origin_target + " HTTP/1.1\r\n";
      // Rebuilds the headers from the raw head, so names keep their original case and order. pos +
      // 2 < head.size() stops before the closing blank line. Adding "Connection: close" makes the
      // destination end after one response, which ends the relay.
      auto line_end = head.find("\r\n");
      for (auto pos = line_end + 2; pos + 2 < head.size();) {
        auto next = head.find("\r\n", pos);
        auto line = head.substr(pos, next - pos);
        auto name = to_lower_ascii(trim(line.substr(0, line.find(':'))));
        if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection") {
          forwarded += line + "\r\n";
        }
        pos = next + 2;
      }
      forwarded += "Connection: close\r\n\r\n" + request.body;
      if (!send_all(destination.get(), forwarded)) {
        return;
      }
    }
    // Bytes the client sent past this request, such as a TLS hello after CONNECT, would be lost
    // without this.
    if (!buffer.empty() && !send_all(destination.get(), buffer)) {
      return;
    }
    // serve() returns after relaying, so no later request on this client connection is parsed.
    relay(client.get(), destination.get(), stopping_);
    return;
  }
}

}  // namespace dovrin::test::peers
