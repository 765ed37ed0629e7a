// Delivery of crash reports through the agent's own server session.
#include "dovrin/crash_report.hpp"
#include "dovrin/http.hpp"

namespace dovrin {

// Adapts an HttpRequest sender into a CrashReportTransport: each call POSTs the body with the
// given headers and answers the response status, or nothing when the sender returned no response.
CrashReportTransport crash_report_transport_through(std::function<HttpResult(HttpRequest)> sender) {
  return
      [sender = std::move(sender)](const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body) -> std::optional<long> {
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        for (const auto& line : headers) {
          auto colon = line.find(':');
          // A header line is split at its first colon, and the value starts two characters later,
          // on the assumption of one space: "Content-Type: application/json" gives
          // "application/json". A line without a colon gives a name with an empty value.
          request.headers.add(line.substr(0, colon),
                              colon == std::string::npos ? "" : line.substr(colon + 2));
        }
        request.body = RequestBody::of_bytes(body);
        request.read_timeout = 20;
        auto result = sender(std::move(request));
        if (!result.response) {
          return std::nullopt;
        }
        return result.response->status;
      };
}

}  // namespace dovrin
