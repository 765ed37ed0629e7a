// Apache httpd with mod_dav as a second WebDAV server for integration tests: a generated
// configuration in a directory of its own, a document root with DAV on, 127.0.0.1 on a free
// port. Runs as nobody when the tests run as root. Stopped when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/peers/credentials.hpp"
#include "tests/support/peers/process.hpp"
#include "tests/support/peers/test_ca.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::test::peers {

class ApacheDav {
 public:
  struct Options {
    // Require these credentials (HTTP Basic) for everything below the document root.
    std::optional<Credentials> basic_auth{};
    // Serve https (mod_ssl) with this certificate instead of http.
    std::optional<CertifiedKey> tls{};
    std::chrono::milliseconds start_timeout{10000};
  };

  static constexpr const char* kProgram = "/usr/sbin/apache2";
  static constexpr const char* kModules = "/usr/lib/apache2/modules";
  // Empty when Apache and the modules are installed, else why not (for GTEST_SKIP).
  static std::string unavailable();

  ApacheDav() : ApacheDav(Options{}) {}
  explicit ApacheDav(Options options);
  ~ApacheDav();
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS; no trailing slash.
  std::string base_url() const;
  // base_url() + "/" + path (path as given: percent-encode it yourself).
  std::string url(const std::string& path) const;
  const std::filesystem::path& docroot() const { return docroot_; }

  // Writes a file below the document root (creating directories) that the server may replace,
  // lock and delete; answers its path.
  std::filesystem::path put_file(const std::string& path, const std::string& content) const;
  // The file's content as the server left it.
  std::string file_content(const std::string& path) const;

  const std::filesystem::path& error_log() const { return error_log_; }
  // One line per request: method and target, status, Lock-Token and If headers.
  const std::filesystem::path& access_log() const { return access_log_; }
  // The tails of the console output and the error log.
  std::string diagnostics() const;

  // Stops the server (SIGTERM, then SIGKILL); the destructor does this too.
  void stop();

 private:
  std::string config(int port) const;
  std::filesystem::path pid_file() const { return dir_ / "httpd.pid"; }

  Options options_;
  TempDir dir_;
  std::filesystem::path docroot_;
  std::filesystem::path console_log_;
  std::filesystem::path error_log_;
  std::filesystem::path access_log_;
  std::filesystem::path htpasswd_;
  CertifiedKey tls_files_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
};

}  // namespace dovrin::test::peers
