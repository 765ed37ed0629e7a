// A scripted HTTP proxy on 127.0.0.1 for the proxy-authentication cases squid cannot play
// without domain helpers: it answers with the 407 challenges it is given (NTLM only, Negotiate
// then Basic, ...), lets through requests that carry one exact Proxy-Authorization value
// (CONNECT: a tunnel; absolute-form requests: forwarded), and records every request it got.
// Destinations are loopback only; request bodies must come with Content-Length. Stopped when the
// object goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_http_server.hpp"
#include "tests/support/peers/net.hpp"

namespace dovrin::test::peers {

class FakeProxy {
 public:
  struct Reply {
    int status = 407;
    // Proxy-Authenticate values, one header each, in this order.
    std::vector<std::string> proxy_authenticate{};
    // Send "Connection: close" and close; else the connection stays open for the next request
    // (as a connection-oriented handshake such as NTLM needs).
    bool close = false;
  };
  struct Options {
    // The answers to the first requests, in order, whatever they carry.
    std::vector<Reply> script{};
    // After the script: a request whose Proxy-Authorization is exactly this value goes through;
    // every other request gets `challenge`. None: nothing goes through.
    std::optional<std::string> accepted_authorization{};
    Reply challenge{};
  };

  // Answers every request with 407 and these Proxy-Authenticate values (e.g. {"NTLM",
  // "Basic realm=\"x\""}), except those carrying `accepted_authorization`.
  explicit FakeProxy(std::vector<std::string> challenges,
                     std::optional<std::string> accepted_authorization = std::nullopt);
  explicit FakeProxy(Options options);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", for CURLOPT_PROXY.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request received, in order (a CONNECT's target is "host:port"; header names in lower
  // case).
  std::vector<ReceivedRequest> requests();
  // Waits until `count` requests have arrived; answers what arrived by then.
  std::vector<ReceivedRequest> wait_for(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void accept_loop();
  void serve(Fd client);
  // The scripted reply for the next request, if the script has one left.
  std::optional<Reply> next_scripted();

  Options options_;
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::size_t script_position_ = 0;
  OpenSockets open_sockets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace dovrin::test::peers
