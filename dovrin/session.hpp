// How the one HTTP session reaches the server: the proxy for each request (a PAC file, or fixed
// proxies with a bypass list), Basic authentication to proxies for TLS tunnels (stored
// credentials first, then a prompt, optionally saved), and the TLS trust (the system's store,
// or the built-in root certificates) with an optional OpenSSL security level. Everything is
// decided when the session is built.
//
// Threads: send() may be called from several threads; the proxy-header cache is guarded. The
// credential prompt runs on the calling thread (the controller's).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dovrin/http.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/pac.hpp"

namespace dovrin {

struct SessionOptions {
  // Stands in for the operating system's trust store (tests); nothing: the real store.
  std::optional<std::filesystem::path> system_ca_bundle;
  // The built-in root certificates; nothing: the bundle shipped beside the program.
  std::optional<std::filesystem::path> builtin_ca_bundle;
  // A PAC resolver to use instead of the platform's (tests).
  std::shared_ptr<PacResolver> pac;
  // How long a connection may take to open, and how long a reply may stay without a byte.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{120};
};

// The OpenSSL security level of the "SSLSecurityLevel" setting: an integer from 0 to 5, as a
// number or as text. Nothing when the setting is absent or holds anything else.
std::optional<int> ssl_security_level(const Settings& settings);

// The bundle of root certificates shipped with the program.
std::filesystem::path builtin_ca_bundle_path();

// True when `host` (with `port`) matches a comma-separated bypass list: host names, domain
// suffixes (".example.com", "*.example.com", "example.com"), optional ports, "*" for all.
// "<local>" is not handled here.
bool bypass_list_matches(const std::string& no_proxy, const std::string& host, int port);

struct UrlParts {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;  // lower case, without brackets
  int port = 0;
  std::string netloc;  // host and port as written (no credentials)
};
std::optional<UrlParts> parse_url(const std::string& url);

// The proxy for one request by the fixed proxy settings (no PAC file): nothing when no proxy is
// configured for the URL's scheme, a direct choice when the bypass list matches (or "<local>"
// and a host without a dot), otherwise the configured proxy.
std::optional<ProxyChoice> fixed_proxy_for_url(const ProxySettings& settings,
                                               const std::string& url);

// "Basic " and the Base64 of user ":" password in ISO-8859-1.
std::string basic_credentials(const std::string& user, const std::string& password);

// Answers a proxy's 407 to a tunnel probe: picks the Basic challenge, asks for credentials and
// verifies them with the proxy.
class ProxyAuth {
 public:
  ProxyAuth(OSAdapter& adapter, HttpSession& http) : adapter_(adapter), http_(http) {}
  // The Proxy-Authorization value to send, or nothing.
  std::optional<std::string> handle_407(const HttpResponse& reply, const std::string& proxy_url,
                                        const std::string& target);
  std::optional<std::string> handle_basic_auth(const std::string& proxy_url,
                                               const std::string& target,
                                               bool try_stored_credentials = true);

 private:
  OSAdapter& adapter_;
  HttpSession& http_;
};

class ServerSession {
 public:
  ServerSession(OSAdapter& adapter, SessionOptions options);

  // Sends a request with the proxy chosen for its URL and, for a tunnel, the proxy's credentials.
  HttpResult send(HttpRequest request);

  // Sends requests the way send() does, from any thread and for as long as it is kept (the
  // session may go first), but never probes a proxy or prompts: a tunnel carries only the proxy
  // credentials already found. Crash reports travel this way.
  std::function<HttpResult(HttpRequest)> unattended_sender() const;

  // Nothing: no explicit proxies (a PAC file decides, or the layer's default lookup applies);
  // a direct choice; or the configured proxy for the URL's scheme.
  std::optional<ProxyChoice> proxies_for_url(const std::string& url) const {
    return pac_ ? std::nullopt : fixed_proxy_for_url(proxy_settings_, url);
  }
  bool uses_pac() const { return pac_ != nullptr; }
  std::vector<std::string> pac_proxies(const std::string& url) const;
  HttpSession& http() { return *http_; }

 private:
  // The proxy headers found so far, per proxy URL (each found once).
  struct ProxyHeaderCache {
    std::mutex mutex;
    std::map<std::string, Headers> headers;
  };

  Headers proxy_headers(const std::string& proxy_url, const std::string& target);

  OSAdapter& adapter_;
  ProxySettings proxy_settings_;
  std::shared_ptr<PacResolver> pac_;
  std::shared_ptr<HttpSession> http_;
  std::shared_ptr<ProxyHeaderCache> proxy_headers_ = std::make_shared<ProxyHeaderCache>();
  long connect_timeout_;
  long read_timeout_;
};

}  // namespace dovrin
