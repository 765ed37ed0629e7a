/*
 * Reads each proxy variable in lower case first, then in upper case, treating an empty value as
 * unset, and fills in the http and https proxies and no_proxy only from variables that are set.
 */
#include "dovrin/proxy_environment.hpp"

#include <cstdlib>

namespace dovrin {

ProxySettings proxy_settings_from_environment() {
  auto env = [](const char* lower, const char* upper) -> std::optional<std::string> {
    for (const char* name : {lower, upper}) {
      // A set but empty lower-case variable does not hide the upper-case one: with http_proxy=""
      // and HTTP_PROXY="p:1", the answer is "p:1".
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        return std::string(value);
      }
    }
    return std::nullopt;
  };
  ProxySettings proxy;
  if (auto http = env("http_proxy", "HTTP_PROXY")) {
    proxy.proxies["http"] = *http;
  }
  if (auto https = env("https_proxy", "HTTPS_PROXY")) {
    proxy.proxies["https"] = *https;
  }
  proxy.no_proxy = env("no_proxy", "NO_PROXY");
  return proxy;
}

}  // namespace dovrin
