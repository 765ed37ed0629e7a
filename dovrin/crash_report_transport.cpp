// Delivery of crash reports over HTTPS with libcurl.
#include "dovrin/crash_report.hpp"
#include "dovrin/curl_util.hpp"
#include "dovrin/version.hpp"

namespace dovrin {

namespace {

std::size_t discard_body(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

}  // namespace

CrashReportTransport default_crash_report_transport() {
  return [](const std::string& url, const std::vector<std::string>& headers,
            const std::string& body) -> std::optional<long> {
    ensure_curl_initialised();
    CurlEasy handle(curl_easy_init());
    if (!handle) {
      return std::nullopt;
    }
    CurlSlist list;
    for (const auto& h : headers) {
      list.reset(curl_slist_append(list.release(), h.c_str()));
    }
    std::string agent = "Dovrin/" + version_info().version;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
    apply_system_trust(h);
    if (curl_easy_perform(h) != CURLE_OK) {
      return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  };
}

}  // namespace dovrin
