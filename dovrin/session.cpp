#include "dovrin/session.hpp"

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

ServerSession::ServerSession(OSAdapter& adapter, SessionOptions options) : adapter_(adapter) {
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
  if (auto level = settings.as_text("SSLSecurityLevel")) {
    tls.cipher_list = "DEFAULT@SECLEVEL=" + *level;
    main_logger()->info("Set SSL security level {}.", *level);
  }
  http_ = std::make_unique<HttpSession>(std::move(defaults), std::move(tls));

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

std::optional<ProxyChoice> ServerSession::proxies_for_url(const std::string& url) const {
  if (pac_) {
    return std::nullopt;
  }
  auto parts = parse_url(url);
  std::string no_proxy = proxy_settings_.no_proxy.value_or("");
  if (parts && !no_proxy.empty() && bypass_list_matches(no_proxy, parts->host, parts->port)) {
    return ProxyChoice::direct();
  }
  if (no_proxy.find("<local>") != std::string::npos) {
    if (parts && parts->host.find('.') == std::string::npos) {
      return ProxyChoice::direct();
    }
    return std::nullopt;
  }
  if (!parts) {
    return std::nullopt;
  }
  auto it = proxy_settings_.proxies.find(parts->scheme);
  if (it == proxy_settings_.proxies.end()) {
    return std::nullopt;
  }
  return ProxyChoice{it->second};
}

std::vector<std::string> ServerSession::pac_proxies(const std::string& url) const {
  return pac_ ? pac_->find_proxy(url) : std::vector<std::string>{};
}

Headers ServerSession::proxy_headers(const std::string& proxy_url, const std::string& target) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = proxy_headers_.find(proxy_url); it != proxy_headers_.end()) {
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
  std::lock_guard lock(mutex_);
  proxy_headers_[proxy_url] = headers;
  return headers;
}

HttpResult ServerSession::send(HttpRequest request) {
  request.proxy = proxies_for_url(request.url);
  if (pac_) {
    if (auto proxy = first_pac_proxy(pac_->find_proxy(request.url))) {
      request.proxy = ProxyChoice{*proxy};
    }
  }
  auto parts = parse_url(request.url);
  if (request.proxy && !request.proxy->url.empty() && parts && parts->scheme == "https") {
    request.proxy_headers =
        proxy_headers(request.proxy->url, parts->host + ":" + std::to_string(parts->port));
  }
  return http_->send(request);
}

}  // namespace dovrin
