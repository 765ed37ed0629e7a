// squid as the HTTP proxy of integration tests: a generated squid.conf in a directory of its
// own, 127.0.0.1 on a free port, no cache, HTTP Basic authentication (or none), and only
// loopback destinations (CONNECT to any port of them). Runs as nobody when the tests run as
// root. Stopped when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/peers/credentials.hpp"
#include "tests/support/peers/process.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::test::peers {

class SquidProxy {
 public:
  struct Options {
    // Require these credentials (Basic, checked by basic_ncsa_auth); none: an open proxy.
    std::optional<Credentials> basic_auth{};
    std::string realm = "Dovrin test proxy";
    std::chrono::milliseconds start_timeout{15000};
  };

  static constexpr const char* kProgram = "/usr/sbin/squid";
  static constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";
  // Empty when squid and its Basic helper are installed, else why not (for GTEST_SKIP).
  static std::string unavailable();

  // An open proxy.
  SquidProxy() : SquidProxy(Options{}) {}
  // A proxy that wants `user` and `password`.
  SquidProxy(std::string user, std::string password)
      : SquidProxy(Options{.basic_auth = Credentials{std::move(user), std::move(password)}}) {}
  explicit SquidProxy(Options options);
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", for CURLOPT_PROXY.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::optional<Credentials>& credentials() const { return options_.basic_auth; }

  // One line per request (squid's native format: ... TCP_TUNNEL/200 ... CONNECT host:port user).
  const std::filesystem::path& access_log() const { return access_log_; }
  // Squid writes a request's line only after the reply has gone out, so a client can have its
  // answer before the line is there: waits (up to `timeout`) for a line containing `fragment`.
  bool wait_for_access(const std::string& fragment,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  std::string diagnostics() const;

  // Stops squid at once (its orderly shutdown takes seconds); the destructor does this too.
  void stop();

 private:
  std::string config(int port) const;

  Options options_;
  TempDir dir_;
  std::filesystem::path console_log_;
  std::filesystem::path cache_log_;
  std::filesystem::path access_log_;
  std::filesystem::path htpasswd_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
};

}  // namespace dovrin::test::peers
