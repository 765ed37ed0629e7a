// PAC files on Windows are evaluated by WinHTTP, which fetches the file itself.
#include <windows.h>

#include <winhttp.h>

#include "dovrin/http.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/pac.hpp"

namespace dovrin {

namespace {

// Converts UTF-8 text to the wide strings WinHTTP takes, through the path conversion of u8path.
std::wstring widen(const std::string& s) {
  return u8path(s).wstring();
}

// Asks WinHTTP for the proxy of each URL on a session that uses no proxy itself; WinHTTP fetches
// and evaluates the PAC file.
class WinHttpPacResolver final : public PacResolver {
 public:
  WinHttpPacResolver(std::optional<std::string> config_url, bool discovery)
      : config_url_(std::move(config_url)), discovery_(discovery) {
    // If the open fails, session_ stays null and find_proxy answers no entries, which
    // make_pac_resolver takes as no PAC file.
    session_ = WinHttpOpen(L"Dovrin", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  }
  ~WinHttpPacResolver() override {
    if (session_ != nullptr) {
      WinHttpCloseHandle(session_);
    }
  }
  // Copying is deleted because both copies would close the same session handle.
  WinHttpPacResolver(const WinHttpPacResolver&) = delete;
  WinHttpPacResolver& operator=(const WinHttpPacResolver&) = delete;

  std::vector<std::string> find_proxy(const std::string& url) override {
    if (session_ == nullptr) {
      return {};
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // The wide URL is kept in a local so that the pointer stored in options stays valid through
    // the WinHttpGetProxyForUrl call.
    std::wstring config = config_url_ ? widen(*config_url_) : std::wstring();
    if (config_url_) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = config.c_str();
    }
    if (discovery_) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      // Discovery looks for the file both through DHCP and through a DNS lookup.
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // Lets WinHTTP send the user's logon credentials when the server of the PAC file asks for
    // authentication.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(session_, widen(url).c_str(), &options, &info) == 0) {
      return {};
    }
    std::vector<std::string> entries;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
      std::wstring list(info.lpszProxy);
      std::size_t start = 0;
      while (start < list.size()) {
        // Entries in the proxy list may be separated by semicolons or spaces, and each non-empty
        // run becomes a "PROXY host:port" entry that first_pac_proxy reads. For example, "a:1;
        // b:2" gives two entries, because the empty run between ";" and the space is skipped.
        auto end = list.find_first_of(L"; ", start);
        if (end == std::wstring::npos) {
          end = list.size();
        }
        if (end > start) {
          entries.push_back("PROXY " +
                            path_to_utf8(std::filesystem::path(list.substr(start, end - start))));
        }
        start = end + 1;
      }
    } else {
      // Any other access type means no proxy, and it is reported as DIRECT.
      entries.emplace_back("DIRECT");
    }
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
    return entries;
  }

 private:
  HINTERNET session_ = nullptr;
  std::optional<std::string> config_url_;
  bool discovery_;
};

}  // namespace

// No script is evaluated here because WinHTTP fetches the file itself, so this always answers
// nothing.
std::unique_ptr<PacResolver> make_script_pac_resolver(const std::string& /*script*/) {
  return nullptr;
}

std::unique_ptr<PacResolver> make_pac_resolver(const ProxySettings& settings,
                                               HttpSession& /*session*/) {
  // With neither an address nor discovery, WinHTTP has nothing to look up.
  bool has_url = settings.auto_config_url && !settings.auto_config_url->empty();
  if (!has_url && !settings.auto_discovery) {
    return nullptr;
  }
  // The configured address is passed only when it is not empty, so an empty setting with discovery
  // on relies on discovery alone.
  auto resolver = std::make_unique<WinHttpPacResolver>(
      has_url ? settings.auto_config_url : std::nullopt, settings.auto_discovery);
  // A PAC file that cannot be had or evaluated counts as none.
  if (resolver->find_proxy("http://www.example.com/").empty()) {
    return nullptr;
  }
  return resolver;
}

}  // namespace dovrin
