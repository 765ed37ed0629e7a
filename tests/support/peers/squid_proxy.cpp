/*
 * Runs squid as a test proxy. The constructor checks the programs and the realm and writes the
 * htpasswd file. It then lets launch_on_free_port try ports, rewriting squid.conf for each one,
 * and keeps the surviving process and port. access_log_, console_log_ and cache_log_ are fixed
 * paths in the private directory, which diagnostics() and wait_for_access() read.
 */
#include "tests/support/peers/squid_proxy.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dovrin::test::peers {

// squid is checked first; its message wins when both programs are absent.
std::string SquidProxy::unavailable() {
  if (auto missing = missing_program(kProgram, "squid"); !missing.empty()) {
    return missing;
  }
  return missing_program(kBasicAuthHelper, "squid");
}

SquidProxy::SquidProxy(Options options) : options_(std::move(options)) {
  if (auto missing = unavailable(); !missing.empty()) {
    throw std::runtime_error(missing);
  }
  // The realm is copied verbatim into squid.conf, where a line break would begin a new directive.
  if (options_.realm.find_first_of("\"\r\n") != std::string::npos) {
    throw std::invalid_argument("the proxy realm cannot contain quotes or line breaks");
  }
  console_log_ = dir_ / "console.log";
  cache_log_ = dir_ / "cache.log";
  access_log_ = dir_ / "access.log";
  if (options_.basic_auth) {
    htpasswd_ = dir_ / "htpasswd";
    write_htpasswd(htpasswd_, *options_.basic_auth);
  }
  auto launched = launch_on_free_port(
      "squid",
      [this](int port) {
        // Each attempt clears the previous attempt's logs, so the diagnostics show only this
        // attempt.
        std::filesystem::remove(console_log_);
        std::filesystem::remove(cache_log_);
        auto config_path = dir_ / "squid.conf";
        std::ofstream(config_path, std::ios::binary | std::ios::trunc) << config(port);
        // Handed over after the config is written, so squid running as nobody can write its logs
        // and pid file there.
        hand_to_peer(dir_.path());
        // -N: in the foreground, one process (no master and kid).
        return std::make_unique<PeerProcess>(
            std::vector<std::string>{kProgram, "-N", "-f", config_path.string()}, console_log_);
      },
      [] { return true; }, [this] { return diagnostics(); }, options_.start_timeout);
  process_ = std::move(launched.process);
  port_ = launched.port;
}

SquidProxy::~SquidProxy() {
  stop();
}

void SquidProxy::stop() {
  if (process_) {
    // SIGKILL to squid and its helpers: nothing of it is worth keeping.
    process_->stop(std::chrono::milliseconds(0));
  }
}

// The file is checked before the deadline, so a zero timeout still checks once; it is reread whole
// every 20 ms.
bool SquidProxy::wait_for_access(const std::string& fragment,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read_file(access_log_).find(fragment) != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string SquidProxy::diagnostics() const {
  return "--- squid console (" + console_log_.string() + ") ---\n" + log_tail(console_log_) +
         "--- squid cache.log (" + cache_log_.string() + ") ---\n" + log_tail(cache_log_);
}

std::string SquidProxy::config(int port) const {
  auto dir = dir_.path().string();
  std::string text =
      "# Generated for one test run.\n"
      "http_port 127.0.0.1:" +
      std::to_string(port) +
      "\n"
      "visible_hostname dovrin-test-proxy\n"
      "pid_filename " +
      dir +
      "/squid.pid\n"
      "cache_log " +
      cache_log_.string() +
      "\n"
      "access_log stdio:" +
      access_log_.string() +
      "\n"
      "cache_store_log none\n"
      "coredump_dir " +
      dir +
      "\n"
      "netdb_filename none\n"
      "icp_port 0\n"
      "htcp_port 0\n"
      "pinger_enable off\n"
      "max_filedescriptors 1024\n"
      // Names are looked up in /etc/hosts; no DNS query ever leaves the machine.
      "dns_nameservers 127.0.0.1\n"
      "shutdown_lifetime 0 seconds\n"
      "cache deny all\n"
      "cache_mem 0 MB\n"
      "via on\n"
      "acl loopback_destination dst 127.0.0.0/8 ::1\n";
  // This block comes before the allow line, so authentication is checked before the destination.
  if (options_.basic_auth) {
    text += std::string("auth_param basic program ") + kBasicAuthHelper + " " + htpasswd_.string() +
            "\n"
            "auth_param basic children 2 startup=1 idle=1\n"
            "auth_param basic realm " +
            options_.realm +
            "\n"
            "auth_param basic credentialsttl 1 minute\n"
            "acl authenticated proxy_auth REQUIRED\n"
            // Credentials first: a request without them gets 407 whatever its destination.
            "http_access deny !authenticated\n";
  }
  text +=
      "http_access allow loopback_destination\n"
      "http_access deny all\n";
  return text;
}

}  // namespace dovrin::test::peers
