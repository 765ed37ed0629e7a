#include "dovrin/session.hpp"

#include <algorithm>

#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/text.hpp"
#include "dovrin/version.hpp"
#include "dovrin/version_config.hpp"

namespace dovrin {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    return {};
  }
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Latin-1 bytes of UTF-8 text; characters beyond it become "?".
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0U) == 0xC0U && i + 1 < utf8.size()) {
      unsigned cp = ((c & 0x1FU) << 6U) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3FU);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0U) == 0x80U) {
        ++i;
      }
    }
  }
  return out;
}

// The proxy for the request's URL and the session's time limits (a request may ask for less).
void prepare_request(HttpRequest& request, const ProxySettings& settings, PacResolver* pac,
                     long connect_timeout, long read_timeout) {
  request.proxy = pac != nullptr ? std::nullopt : fixed_proxy_for_url(settings, request.url);
  if (pac != nullptr) {
    if (auto proxy = first_pac_proxy(pac->find_proxy(request.url))) {
      request.proxy = ProxyChoice{*proxy};
    }
  }
  request.connect_timeout = std::min(request.connect_timeout, connect_timeout);
  request.read_timeout = std::min(request.read_timeout, read_timeout);
}

}  // namespace

std::filesystem::path builtin_ca_bundle_path() {
  auto beside = executable_dir() / "certs" / "cacert.pem";
  if (std::filesystem::exists(beside)) {
    return beside;
  }
  return u8path(kBuildLocalesDir).parent_path() / "certs" / "cacert.pem";
}

std::optional<UrlParts> parse_url(const std::string& url) {
  UrlParts parts;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    return std::nullopt;
  }
  parts.scheme = to_lower_ascii(url.substr(0, scheme_end));
  std::string rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authority_end);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    parts.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string::npos) {
      parts.password = percent_decode(userinfo.substr(colon + 1));
    }
  }
  parts.netloc = authority;
  std::string host = authority;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) {
      return std::nullopt;
    }
    port = close + 1 < host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "";
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) {
    return std::nullopt;
  }
  parts.host = to_lower_ascii(host);
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
      return std::nullopt;
    }
    parts.port = std::stoi(port);
  } else {
    parts.port = parts.scheme == "https" ? 443 : 80;
  }
  return parts;
}

std::string basic_credentials(const std::string& user, const std::string& password) {
  return "Basic " + base64_encode(to_latin1(user + ":" + password));
}

bool bypass_list_matches(const std::string& no_proxy, const std::string& host, int port) {
  std::string lower_host = to_lower_ascii(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find_first_of(",;", start);
    if (end == std::string::npos) {
      end = no_proxy.size();
    }
    std::string entry = to_lower_ascii(trim(no_proxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty() || entry == "<local>") {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // An entry may carry a port; then the port must match as well.
    if (auto colon = entry.rfind(':'); colon != std::string::npos &&
                                       entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      std::string entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
      if (entry_port != std::to_string(port)) {
        continue;
      }
    }
    if (entry.starts_with("*.")) {
      entry = entry.substr(1);
    }
    if (entry.starts_with(".")) {
      if (lower_host.ends_with(entry) || lower_host == entry.substr(1)) {
        return true;
      }
    } else if (lower_host == entry || lower_host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

std::optional<ProxyChoice> fixed_proxy_for_url(const ProxySettings& settings,
                                               const std::string& url) {
  auto parts = parse_url(url);
  if (!parts) {
    return std::nullopt;
  }
  std::string no_proxy = settings.no_proxy.value_or("");
  if (!no_proxy.empty() && bypass_list_matches(no_proxy, parts->host, parts->port)) {
    return ProxyChoice::direct();
  }
  // "<local>" bypasses host names without a dot; every other host takes the configured proxy
  // like any host the list does not name.
  if (to_lower_ascii(no_proxy).find("<local>") != std::string::npos &&
      parts->host.find('.') == std::string::npos) {
    return ProxyChoice::direct();
  }
  auto it = settings.proxies.find(parts->scheme);
  if (it == settings.proxies.end()) {
    return std::nullopt;
  }
  return ProxyChoice{it->second};
}

std::optional<int> ssl_security_level(const Settings& settings) {
  auto it = settings.values().find("SSLSecurityLevel");
  if (it == settings.values().end()) {
    return std::nullopt;
  }
  if (const auto* number = std::get_if<std::int64_t>(&it->second)) {
    return *number >= 0 && *number <= 5 ? std::optional<int>(static_cast<int>(*number))
                                        : std::nullopt;
  }
  std::string text = trim(std::get<std::string>(it->second));
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return text[0] - '0';
  }
  return std::nullopt;
}

std::optional<std::string> ProxyAuth::handle_407(const HttpResponse& reply,
                                                 const std::string& proxy_url,
                                                 const std::string& target) {
  if (reply.status != 407) {
    main_logger()->info("No proxy authentication required.");
    return std::nullopt;
  }
  main_logger()->info("Proxy requires authentication.");
  for (const auto& challenge : reply.headers.get_all("Proxy-Authenticate")) {
    if (starts_with_icase(challenge, "basic")) {
      return handle_basic_auth(proxy_url, target);
    }
    main_logger()->warn("Unsupported proxy authentication scheme: {}", challenge);
  }
  return std::nullopt;
}

std::optional<std::string> ProxyAuth::handle_basic_auth(const std::string& proxy_url,
                                                        const std::string& target,
                                                        bool try_stored_credentials) {
  auto parts = parse_url(proxy_url);
  std::string proxy_host = parts ? parts->netloc : proxy_url;
  for (;;) {
    std::optional<ProxyCredentials> credentials;
    bool save = false;
    if (try_stored_credentials) {
      credentials = adapter_.load_proxy_credentials(proxy_host);
    }
    if (!credentials) {
      auto answer = adapter_.prompt_for_credentials(
          _("Proxy authentication"),
          fill_placeholders(_("The proxy server {proxy} requires credentials."),
                            {{"proxy", proxy_host}}));
      if (!answer) {
        return std::nullopt;
      }
      credentials = ProxyCredentials{answer->username, answer->password};
      save = answer->save;
    }
    std::string header = basic_credentials(credentials->username, credentials->password);
    auto verification =
        http_.connect_probe(proxy_url, target, Headers{{"Proxy-Authorization", header}}, 5);
    if (!verification) {
      main_logger()->error("Proxy authentication failed.");
    } else if (verification->status == 407) {
      main_logger()->info("Proxy authentication failed. Invalid credentials.");
      try_stored_credentials = false;
      continue;
    }
    if (save) {
      adapter_.store_proxy_credentials(proxy_host, credentials->username, credentials->password);
    }
    return header;
  }
}

ServerSession::ServerSession(OSAdapter& adapter, SessionOptions options)
    : adapter_(adapter),
      connect_timeout_(static_cast<long>(options.connect_timeout.count())),
      read_timeout_(static_cast<long>(options.read_timeout.count())) {
  proxy_settings_ = adapter.proxy_settings();
  const auto& info = version_info();
  Headers defaults{{"User-Agent", "Dovrin/" + info.version + " (" + info.osinfo + ")"}};

  // TLS trust.
  TlsOptions tls;
  Settings settings = adapter.settings();
  if (settings.is_set("SSLDisableCertStore")) {
    tls.ca_bundle = options.builtin_ca_bundle.value_or(builtin_ca_bundle_path());
    main_logger()->info("Using built-in root certificates ({}).", path_to_utf8(*tls.ca_bundle));
  } else {
    tls.ca_bundle = options.system_ca_bundle;
    main_logger()->info("Using system certifcate store.");
  }
  if (auto level = ssl_security_level(settings)) {
    tls.cipher_list = "DEFAULT@SECLEVEL=" + std::to_string(*level);
    main_logger()->info("Set SSL security level {}.", *level);
  } else if (auto given = settings.as_text("SSLSecurityLevel")) {
    // Anything else would reach OpenSSL as part of the cipher string and break every connection.
    main_logger()->warn("Ignoring SSL security level {}: not an integer from 0 to 5.", *given);
  }
  http_ = std::make_shared<HttpSession>(std::move(defaults), std::move(tls));

  // Proxies.
  pac_ = options.pac ? options.pac
                     : std::shared_ptr<PacResolver>(make_pac_resolver(proxy_settings_, *http_));
  if (pac_) {
    main_logger()->info("Created PAC session. auto_config_url={}, auto_discovery={}",
                        proxy_settings_.auto_config_url.value_or("None"),
                        proxy_settings_.auto_discovery ? "True" : "False");
  } else {
    nlohmann::json proxies = proxy_settings_.proxies;
    if (proxy_settings_.no_proxy) {
      proxies["no_proxy"] = *proxy_settings_.no_proxy;
    }
    main_logger()->info("Created Session. auto_config_url={}, auto_discovery={}, proxies={}",
                        proxy_settings_.auto_config_url.value_or("None"),
                        proxy_settings_.auto_discovery ? "True" : "False",
                        scrub_secrets(proxies.dump()));
  }
}

std::vector<std::string> ServerSession::pac_proxies(const std::string& url) const {
  return pac_ ? pac_->find_proxy(url) : std::vector<std::string>{};
}

Headers ServerSession::proxy_headers(const std::string& proxy_url, const std::string& target) {
  {
    std::lock_guard lock(proxy_headers_->mutex);
    if (auto it = proxy_headers_->headers.find(proxy_url); it != proxy_headers_->headers.end()) {
      return it->second;
    }
  }
  main_logger()->info("Setting up proxy authentication for proxy {}", scrub_secrets(proxy_url));
  Headers headers;
  auto parts = parse_url(proxy_url);
  if (parts && !parts->user.empty()) {
    // Credentials written into the proxy URL: the HTTP layer sends them as Basic credentials
    // on every request through that proxy, tunnels included.
  } else if (auto probe = http_->connect_probe(proxy_url, target, {}, 5)) {
    ProxyAuth auth(adapter_, *http_);
    if (auto header = auth.handle_407(*probe, proxy_url, target)) {
      headers.set("Proxy-Authorization", *header);
    }
  }
  std::lock_guard lock(proxy_headers_->mutex);
  proxy_headers_->headers[proxy_url] = headers;
  return headers;
}

HttpResult ServerSession::send(HttpRequest request) {
  prepare_request(request, proxy_settings_, pac_.get(), connect_timeout_, read_timeout_);
  auto parts = parse_url(request.url);
  if (request.proxy && !request.proxy->url.empty() && parts && parts->scheme == "https") {
    request.proxy_headers =
        proxy_headers(request.proxy->url, parts->host + ":" + std::to_string(parts->port));
  }
  return http_->send(request);
}

std::function<HttpResult(HttpRequest)> ServerSession::unattended_sender() const {
  return [http = http_, pac = pac_, settings = proxy_settings_, cache = proxy_headers_,
          connect_timeout = connect_timeout_,
          read_timeout = read_timeout_](HttpRequest request) -> HttpResult {
    prepare_request(request, settings, pac.get(), connect_timeout, read_timeout);
    if (request.proxy && !request.proxy->url.empty()) {
      std::lock_guard lock(cache->mutex);
      if (auto it = cache->headers.find(request.proxy->url); it != cache->headers.end()) {
        request.proxy_headers = it->second;
      }
    }
    return http->send(request);
  };
}

}  // namespace dovrin
