/*
 * Fetches a PAC script over a direct connection and turns a resolver's list of entries into a
 * single proxy URL. fetch_pac_script accepts only a 200 reply whose media type, without case or
 * parameters, appears in kPacContentTypes. first_pac_proxy takes the first DIRECT, PROXY or HTTP
 * entry and skips any other kind.
 */
#include "dovrin/pac.hpp"

#include "dovrin/http.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"

namespace dovrin {

std::optional<std::string> fetch_pac_script(HttpSession& session, const std::string& url) {
  HttpRequest request;
  request.url = url;
  // The fetch is direct so that it does not depend on a proxy the file itself may choose.
  request.proxy = ProxyChoice::direct();
  request.read_timeout = 30;
  auto result = session.send(request);
  if (!result.response || result.response->status != 200) {
    return std::nullopt;
  }
  auto type = to_lower_ascii(result.response->headers.get("Content-Type").value_or(""));
  // Parameters are cut off and trailing spaces trimmed, so "Text/Plain; charset=utf-8" becomes
  // "text/plain". A missing header gives an empty type, which matches no accepted type.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') {
    type.pop_back();
  }
  for (const char* accepted : kPacContentTypes) {
    if (type == accepted) {
      return result.response->body;
    }
  }
  main_logger()->warn("PAC file {} has the content type {}, which a PAC file does not have", url,
                      type);
  return std::nullopt;
}

std::optional<std::string> first_pac_proxy(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string entry = raw;
    // Leading spaces are stripped before the keyword test and the host; an entry made only of
    // spaces is skipped.
    auto b = entry.find_first_not_of(' ');
    if (b == std::string::npos) {
      continue;
    }
    entry = entry.substr(b);
    auto upper = to_lower_ascii(entry);
    // An empty string, unlike nullopt, means connect directly.
    if (upper == "direct") {
      return std::string();
    }
    for (std::string_view scheme : {"proxy ", "http "}) {
      if (upper.starts_with(scheme)) {
        std::string host = entry.substr(scheme.size());
        while (!host.empty() && host.back() == ' ') {
          host.pop_back();
        }
        if (!host.empty()) {
          return "http://" + host;
        }
      }
    }
    // SOCKS and HTTPS proxies are not offered by the HTTP layer here; try the next entry.
  }
  return std::nullopt;
}

}  // namespace dovrin
