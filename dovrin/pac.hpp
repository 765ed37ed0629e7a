// Proxy auto-configuration: the file is found once, when the client is built (at the configured
// address, or through WPAD discovery), and evaluated for every request's URL.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dovrin/osadapter.hpp"

namespace dovrin {

class HttpSession;

class PacResolver {
 public:
  virtual ~PacResolver() = default;
  // The entries the PAC file gives for a URL, in order: "DIRECT", "PROXY host:port", ...
  virtual std::vector<std::string> find_proxy(const std::string& url) = 0;
};

// Content types a PAC file may be served with.
inline constexpr const char* kPacContentTypes[] = {"text/html", "text/plain",
                                                   "application/x-javascript-config",
                                                   "application/x-ns-proxy-autoconfig"};

// The platform's resolver for these settings; nothing when there is no PAC file or it is
// malformed. Defined in the platform's own file.
std::unique_ptr<PacResolver> make_pac_resolver(const ProxySettings& settings, HttpSession& session);

// A resolver for a PAC script already fetched; nothing when it cannot be evaluated.
std::unique_ptr<PacResolver> make_script_pac_resolver(const std::string& script);

// Fetches a PAC file (directly, without a proxy); nothing when it cannot be had or is served
// with a content type a PAC file does not have.
std::optional<std::string> fetch_pac_script(HttpSession& session, const std::string& url);

// "PROXY a:1; DIRECT" -> the proxy URL of the first usable entry ("http://a:1"), or "" for
// DIRECT; nothing when no entry is usable.
std::optional<std::string> first_pac_proxy(const std::vector<std::string>& entries);

}  // namespace dovrin
