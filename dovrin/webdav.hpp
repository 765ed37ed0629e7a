// The one door through which the agent talks to the document-management server: WebDAV LOCK,
// refresh and UNLOCK, PUT of a local file, and plain GET, POST and PATCH. Every call answers a
// ServerReply; HTTP error statuses are ordinary replies and a missing status means that no reply
// could be obtained. Nothing here raises for the network or shows anything to the user.
//
// Threads: calls may come from the controller's thread and, on macOS, the synchronisation
// thread at the same time; the client keeps no per-call state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dovrin/document.hpp"
#include "dovrin/http.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/session.hpp"

namespace dovrin {

struct ServerReply {
  std::optional<long> status;             // absent exactly when no reply was obtained
  std::string reason;                     // reason phrase, or the HTTP layer's error text
  std::optional<std::string> text;        // the body as text (absent without a reply)
  std::optional<HttpResponse> response;   // the whole reply, with the request as sent
  std::optional<std::string> lock_token;  // LOCK and refresh with status 200 only

  bool ok() const { return status && *status / 100 == 2; }
  // A short textual form for log lines: status, reason and the start of the body.
  std::string describe() const;
};

inline constexpr const char* kWebDAVTimeout = "Infinite, Second-4100000000";
inline constexpr const char* kLockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\">\n"
    "  <D:lockscope><D:exclusive/></D:lockscope>\n"
    "  <D:locktype><D:write/></D:locktype>\n"
    "  <D:owner>\n"
    "  <D:href>Dovrin</D:href>\n"
    "  </D:owner>\n"
    "</D:lockinfo>";

class WebDAVClient {
 public:
  explicit WebDAVClient(OSAdapter& adapter, SessionOptions options = {});

  // The general request. The header map of `params` is merged into `headers` (in place); its
  // cookies are sent. A `json` body is sent as "application/json" unless the caller set a type.
  ServerReply request(const std::string& method, const WebDAVParams& params, Headers& headers,
                      const std::optional<nlohmann::json>& json = std::nullopt,
                      RequestBody data = RequestBody::none(), bool allow_redirects = true);

  // A request whose 2xx body goes to `sink` in pieces of up to 1 MiB instead of memory, at most
  // `max_bytes` of it (0: no limit; see HttpRequest::max_streamed_bytes). Answers the reply
  // (without the body); no status when no reply came or the transfer broke off.
  ServerReply streaming_request(const std::string& method, const WebDAVParams& params,
                                Headers& headers, const BodySink& sink, bool allow_redirects = true,
                                std::uint64_t max_bytes = 0);

  ServerReply lock(const WebDAVParams& params);
  ServerReply refresh_lock(const WebDAVParams& params);
  // Sends the token as stored; a server that refuses that (400) gets it in angle brackets.
  ServerReply unlock(const WebDAVParams& params);

  ServerReply get(const std::string& url, Headers headers, bool allow_redirects = true);
  ServerReply get_streaming(const std::string& url, Headers headers, const BodySink& sink,
                            bool allow_redirects = true, std::uint64_t max_bytes = 0);
  ServerReply post(const std::string& url, Headers headers,
                   const std::optional<nlohmann::json>& json = std::nullopt,
                   RequestBody data = RequestBody::none(), bool allow_redirects = true);
  ServerReply patch(const std::string& url, Headers headers, RequestBody data);
  // PUT of a local file, streamed. Nothing when the file cannot be opened.
  std::optional<ServerReply> put(const WebDAVParams& params, const std::filesystem::path& filename,
                                 const std::optional<std::string>& content_type);

  std::optional<ProxyChoice> proxies_for_url(const std::string& url) const {
    return session_.proxies_for_url(url);
  }
  ServerSession& session() { return session_; }

  static void _add_if_header(Headers& headers, const WebDAVParams& params);
  static std::optional<std::string> _extract_lock_token(const ServerReply& reply);
  void log_request_response(const SentRequest& request, const HttpResponse* reply);

 private:
  // The request for `params`: its headers merged into `headers`, its cookies attached.
  static HttpRequest prepare(const std::string& method, const WebDAVParams& params,
                             Headers& headers, bool allow_redirects);
  ServerReply finish(HttpResult result);
  static WebDAVParams params_for(const std::string& url, Headers& headers);

  OSAdapter& adapter_;
  ServerSession session_;
};

}  // namespace dovrin
