// Delivery of crash reports over the program's HTTP layer, trusting the system's root
// certificates.
#include "dovrin/crash_report.hpp"
#include "dovrin/http.hpp"
#include "dovrin/version.hpp"

namespace dovrin {

CrashReportTransport default_crash_report_transport() {
  auto session = std::make_shared<HttpSession>(Headers{{"User-Agent", "Dovrin/" + version_info().version}},
                                               TlsOptions{}, 0);
  return [session](const std::string& url, const std::vector<std::string>& headers,
                   const std::string& body) -> std::optional<long> {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    for (const auto& line : headers) {
      auto colon = line.find(':');
      request.headers.add(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    request.body = RequestBody::of_bytes(body);
    request.read_timeout = 20;
    auto result = session->send(request);
    if (!result.response) {
      return std::nullopt;
    }
    return result.response->status;
  };
}

}  // namespace dovrin
