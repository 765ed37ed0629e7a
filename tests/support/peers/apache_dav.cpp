/*
 * Starts Apache httpd as a WebDAV peer inside a private directory. The constructor checks that the
 * binary and the base modules exist. It lays out the document root, logs, run directory and, when
 * the options ask for them, an htpasswd file and TLS copies. It then has launch_on_free_port write
 * a configuration for a candidate port and start apache2, treating the pid file as the sign that
 * startup finished. config() builds that configuration from the options and from paths the
 * constructor has already set, so those paths must be assigned before launching. put_file and
 * file_content map request paths onto the document root, and stop() or the destructor ends the
 * process.
 */
#include "tests/support/peers/apache_dav.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace dovrin::test::peers {

namespace {

// Truncates before writing. A failed flush throws, so a half-written configuration or document
// surfaces as an exception instead of as a file the server would read.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// The modules every configuration loads, then those for Basic authentication and for TLS.
// Debian builds core, unixd and log_config into the binary.
constexpr const char* kBaseModules[] = {"mpm_event", "authz_core", "dav", "dav_fs", "mime"};
// Loaded only when basic_auth is set, just as kTlsModules are loaded only when tls is set.
constexpr const char* kAuthModules[] = {"authn_core", "authn_file", "authz_user", "auth_basic"};
constexpr const char* kTlsModules[] = {"ssl"};

}  // namespace

// Answers a message naming the first missing piece. Only kBaseModules are checked, not the auth or
// ssl modules that the options may add.
std::string ApacheDav::unavailable() {
  if (auto missing = missing_program(kProgram, "apache2"); !missing.empty()) {
    return missing;
  }
  for (const char* module : kBaseModules) {
    auto path = std::filesystem::path(kModules) / (std::string("mod_") + module + ".so");
    if (!std::filesystem::exists(path)) {
      return path.string() + " is missing (Debian package apache2)";
    }
  }
  return {};
}

// Throws with the unavailable() message, so a test that wants to skip instead of fail should call
// unavailable() first.
ApacheDav::ApacheDav(Options options) : options_(std::move(options)) {
  if (auto missing = unavailable(); !missing.empty()) {
    throw std::runtime_error(missing);
  }
  // These must be set before launching, because config() and diagnostics() read them from inside
  // the launch callbacks.
  docroot_ = dir_ / "docs";
  console_log_ = dir_ / "console.log";
  error_log_ = dir_ / "error.log";
  access_log_ = dir_ / "access.log";
  std::filesystem::create_directories(docroot_);
  // This directory becomes DefaultRuntimeDir in the generated configuration.
  std::filesystem::create_directories(dir_ / "run");
  if (options_.basic_auth) {
    htpasswd_ = dir_ / "htpasswd";
    // htpasswd_ stays empty without basic_auth; config() refers to it only under the same
    // condition.
    write_htpasswd(htpasswd_, *options_.basic_auth);
  }
  if (options_.tls) {
    // Apache reads them after giving up root: copies it may read.
    tls_files_ = {dir_ / "server.pem", dir_ / "server.key"};
    std::filesystem::copy_file(options_.tls->certificate, tls_files_.certificate);
    std::filesystem::copy_file(options_.tls->key, tls_files_.key);
  }
  auto launched = launch_on_free_port(
      "apache2",
      [this](int port) {
        // Removing what an earlier start left behind keeps a stale pid file from passing the
        // readiness check and keeps old output out of diagnostics().
        std::filesystem::remove(console_log_);
        std::filesystem::remove(error_log_);
        std::filesystem::remove(pid_file());
        auto config_path = dir_ / "httpd.conf";
        write_text(config_path, config(port));
        hand_to_peer(dir_.path());
        // -DFOREGROUND keeps apache2 from detaching, so the process started here is the server
        // itself.
        return std::make_unique<PeerProcess>(
            std::vector<std::string>{kProgram, "-f", config_path.string(), "-DFOREGROUND"},
            console_log_);
      },
      // Apache listens before it checks certificates and keys; it writes its pid file after.
      [this] { return std::filesystem::exists(pid_file()); }, [this] { return diagnostics(); },
      options_.start_timeout);
  process_ = std::move(launched.process);
  port_ = launched.port;
}

ApacheDav::~ApacheDav() {
  stop();
}

// Does nothing when no process was launched.
void ApacheDav::stop() {
  if (process_) {
    process_->stop(std::chrono::seconds(5));
  }
}

std::string ApacheDav::base_url() const {
  // With TLS the host is the name localhost, which is also the configured ServerName; plain http
  // uses the numeric address.
  return (options_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string ApacheDav::url(const std::string& path) const {
  // url("a/b") and url("/a/b") both give base_url() + "/a/b".
  return base_url() + (path.starts_with('/') ? "" : "/") + path;
}

std::filesystem::path ApacheDav::put_file(const std::string& path,
                                          const std::string& content) const {
  // relative_path() drops a leading root, so "/dir/f" lands at docroot/dir/f rather than at
  // /dir/f, which operator/ would otherwise give.
  auto relative = std::filesystem::path(path).relative_path();
  auto file = docroot_ / relative;
  // Directories that are new must belong to the server as well.
  auto first_new = docroot_;
  // With docroot/a existing and path "a/b/c/f", first_new stops at docroot/a/b, the topmost
  // missing directory. When nothing is missing it ends at the file's own directory; it equals
  // docroot_ only for a file directly below the document root, and then the file itself is handed
  // over.
  for (const auto& component : relative.parent_path()) {
    first_new /= component;
    if (!std::filesystem::exists(first_new)) {
      break;
    }
  }
  std::filesystem::create_directories(file.parent_path());
  write_text(file, content);
  // Called after the file is written, so the file already exists when it is handed over.
  hand_to_peer(first_new == docroot_ ? file : first_new);
  return file;
}

std::string ApacheDav::file_content(const std::string& path) const {
  // Uses the same path mapping as put_file.
  return read_file(docroot_ / std::filesystem::path(path).relative_path());
}

std::string ApacheDav::diagnostics() const {
  return "--- apache2 console (" + console_log_.string() + ") ---\n" + log_tail(console_log_) +
         "--- apache2 error log (" + error_log_.string() + ") ---\n" + log_tail(error_log_);
}

std::string ApacheDav::config(int port) const {
  auto dir = dir_.path().string();
  std::string text =
      "# Generated for one test run.\n"
      "ServerRoot \"" +
      dir +
      "\"\n"
      "Listen 127.0.0.1:" +
      std::to_string(port) +
      "\n"
      "ServerName localhost\n"
      "PidFile \"" +
      pid_file().string() +
      "\"\n"
      "DefaultRuntimeDir \"" +
      dir +
      "/run\"\n"
      "ErrorLog \"" +
      error_log_.string() +
      "\"\n"
      "LogLevel warn\n";
  // load("dav") appends "LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so".
  auto load = [&](const char* module) {
    text +=
        std::string("LoadModule ") + module + "_module " + kModules + "/mod_" + module + ".so\n";
  };
  for (const char* module : kBaseModules) {
    load(module);
  }
  if (options_.basic_auth) {
    for (const char* module : kAuthModules) {
      load(module);
    }
  }
  if (options_.tls) {
    for (const char* module : kTlsModules) {
      load(module);
    }
  }
  // Each access line holds the client address, request line, final status, response size and the
  // quoted Lock-Token and If request headers. The root Directory block denies everything outside
  // the document root.
  text +=
      "LogFormat \"%h \\\"%r\\\" %>s %b lock-token=\\\"%{Lock-Token}i\\\" if=\\\"%{If}i\\\"\" "
      "dovrin\n"
      "CustomLog \"" +
      access_log_.string() +
      "\" dovrin\n"
      "TypesConfig /etc/mime.types\n"
      // One child with a few threads: quick to start, plenty for a test.
      "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nThreadLimit 16\n"
      "MaxRequestWorkers 16\nMinSpareThreads 1\nMaxSpareThreads 16\n"
      "Timeout 30\nKeepAliveTimeout 5\n"
      "DavLockDB \"" +
      dir +
      "/davlock\"\n"
      "DocumentRoot \"" +
      docroot_.string() +
      "\"\n"
      "<Directory />\n  Require all denied\n  AllowOverride None\n</Directory>\n"
      "<Directory \"" +
      docroot_.string() +
      "\">\n"
      "  Dav On\n"
      "  AllowOverride None\n";
  // Inside the document root, access is limited to valid Basic users when credentials are
  // configured, and open to everyone otherwise.
  if (options_.basic_auth) {
    text +=
        "  AuthType Basic\n"
        "  AuthName \"Dovrin test server\"\n"
        "  AuthBasicProvider file\n"
        "  AuthUserFile \"" +
        htpasswd_.string() +
        "\"\n"
        "  Require valid-user\n";
  } else {
    text += "  Require all granted\n";
  }
  text += "</Directory>\n";
  // SSLEngine is set at server level, so the single listener speaks only https.
  if (options_.tls) {
    text +=
        "SSLEngine on\n"
        "SSLSessionCache none\n"
        "SSLCertificateFile \"" +
        tls_files_.certificate.string() +
        "\"\n"
        "SSLCertificateKeyFile \"" +
        tls_files_.key.string() + "\"\n";
  }
  return text;
}

}  // namespace dovrin::test::peers
