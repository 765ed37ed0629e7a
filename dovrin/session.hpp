// How the one HTTP session reaches the server: the proxy for each request (a PAC file, or fixed
// proxies with a bypass list), Basic authentication to proxies for TLS tunnels (stored
// credentials first, then a prompt, optionally saved), and the TLS trust (the system's store,
// or the built-in root certificates) with an optional OpenSSL security level. Everything is
// decided when the session is built.
//
// Threads: send() may be called from several threads; the proxy-header cache is guarded. The
// credential prompt runs on the calling thread (the controller's).
#pragma once

#include <filesystem>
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
};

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

  // Nothing: no explicit proxies (a PAC file decides, or the layer's default lookup applies);
  // a direct choice; or the configured proxy for the URL's scheme.
  std::optional<ProxyChoice> proxies_for_url(const std::string& url) const;
  bool uses_pac() const { return pac_ != nullptr; }
  std::vector<std::string> pac_proxies(const std::string& url) const;
  HttpSession& http() { return *http_; }

 private:
  Headers proxy_headers(const std::string& proxy_url, const std::string& target);

  OSAdapter& adapter_;
  ProxySettings proxy_settings_;
  std::shared_ptr<PacResolver> pac_;
  std::unique_ptr<HttpSession> http_;
  std::mutex mutex_;
  std::map<std::string, Headers> proxy_headers_;  // per proxy URL, found once
};

}  // namespace dovrin
