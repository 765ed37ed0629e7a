// The HTTP layer under the WebDAV client: one libcurl-based session that sends requests with
// per-request proxies, cookies, time-outs and connection retries, reads replies into memory
// (capped) or streams them to a sink, and streams request bodies from files.
//
// Threads: a session may carry calls from several threads at once; each call borrows its own
// curl handle from a small pool, so connections are reused across calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrin {

// Header fields in the order given; names compared without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // Replaces every field of that name (or appends).
  void set(const std::string& name, std::string value);
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void remove(const std::string& name);
  bool contains(const std::string& name) const { return get(name).has_value(); }
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> get_all(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // The fields as a JSON object, credential values masked (diagnostics).
  nlohmann::json masked_json() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool is_credential_header(std::string_view name);

// One part of a multipart form: a field, or a file streamed from disk.
struct FormPart {
  std::string name;
  std::string value;                          // a field's value
  std::optional<std::filesystem::path> file;  // a file part's content
  std::string filename;                       // the file name sent for a file part
  std::string content_type;                   // a file part's content type
};

struct RequestBody {
  enum class Kind { none, bytes, file, multipart };
  Kind kind = Kind::none;
  std::string bytes;
  std::filesystem::path file;
  std::vector<FormPart> parts;

  static RequestBody none() { return {}; }
  static RequestBody of_bytes(std::string data) { return {Kind::bytes, std::move(data), {}, {}}; }
  static RequestBody of_file(std::filesystem::path path) {
    return {Kind::file, {}, std::move(path), {}};
  }
  static RequestBody of_parts(std::vector<FormPart> parts) {
    return {Kind::multipart, {}, {}, std::move(parts)};
  }
};

// Which proxy carries one request: nothing decided (the layer's default lookup applies), a
// direct connection, or a proxy URL.
struct ProxyChoice {
  std::string url;  // empty: direct
  static ProxyChoice direct() { return {}; }
};

// The request as it was finally sent (for diagnostics).
struct SentRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body_summary;  // "12 bytes", "file report.docx", "multipart: name, file"
};

struct HttpResponse {
  long status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // decoded to UTF-8 text (empty for a streamed body)
  // The body was longer than the request's max_reply_bytes: it was not read on, and `body` is
  // empty, so nothing parses a part of it.
  bool truncated = false;
  SentRequest request;

  // The body as JSON; nothing when it is not JSON.
  std::optional<nlohmann::json> json() const;
};

// Receives a streamed body in pieces; answering false aborts the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::vector<std::pair<std::string, std::string>> cookies;
  RequestBody body;
  bool allow_redirects = true;
  std::optional<ProxyChoice> proxy;
  Headers proxy_headers;      // sent only on the CONNECT that opens a tunnel
  long connect_timeout = 10;  // seconds
  long read_timeout = 120;    // seconds without a byte of the reply
  // A transfer that moves some bytes, but fewer than min_rate bytes per second on average over
  // the last min_rate_window seconds, ends as one that went silent: a peer that drips its reply
  // would otherwise be waited for without end. Measured while the request body goes out and once
  // the reply body comes; silence (and the server's time to answer) is read_timeout's.
  long min_rate = 1024;       // bytes per second, both directions counted
  long min_rate_window = 60;  // seconds
  // For a streamed reply: receives a 2xx body; other bodies are kept in memory as usual.
  BodySink sink;
  // The most of a streamed body the sink is handed (0: no limit); a longer one ends the transfer
  // ("too_large"). A reply whose content coding the layer decodes is held to less, see
  // kMaxDecodedGrowth.
  std::uint64_t max_streamed_bytes = 0;
  // The most of a reply body kept in memory; a longer reply is refused unread (see
  // HttpResponse::truncated).
  std::size_t max_reply_bytes = kDefaultMaxReplyBytes;

  static constexpr std::size_t kDefaultMaxReplyBytes = 8 * 1024 * 1024;
  // For replies that carry JSON (metadata, lock answers, status answers): kilobytes in practice.
  static constexpr std::size_t kMaxJsonReplyBytes = 1024 * 1024;
};

// The outcome of one exchange: a reply, or the layer's error text.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;              // set when no reply was obtained
  bool local_file_error = false;  // the body's file could not be opened
  bool refused = false;           // the layer would not send the request as asked (see send)
  bool too_large = false;         // a streamed body passed max_streamed_bytes
  int attempts = 0;               // connections tried (1 + the retries after failed ones)
  bool cancelled = false;         // the user cancelled the transfer (see TransferMeter)
  SentRequest request;
};

// TLS trust and options of a session.
struct TlsOptions {
  // A CA bundle to trust instead of the operating system's store (the built-in roots, or a
  // test CA); nothing: the system store.
  std::optional<std::filesystem::path> ca_bundle;
  std::optional<std::string> cipher_list;  // "DEFAULT@SECLEVEL=1"
};

// Runs on the calling thread at least every 50 ms while one of its transfers waits on the
// network (nothing: transfers simply block). The Windows shell answers the messages other
// processes send to its window there, so a later start is never kept waiting by a transfer. The
// hook must not run the controller or throw.
void set_transfer_wait_hook(std::function<void()> hook);

class HttpSession {
 public:
  HttpSession(Headers default_headers, TlsOptions tls, int connect_retries = 3);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends `request` and reads its reply. Only http and https are spoken, for the request and
  // every redirect it follows. A request whose header values, proxy header values or cookies
  // hold a line break or NUL is refused unsent (`refused`, with the error naming the field):
  // such a value would end its field and add others.
  HttpResult send(const HttpRequest& request);

  // Opens a tunnel through `proxy_url` to `target` ("host:port") and answers the proxy's reply
  // to the CONNECT (status and headers); nothing when the proxy could not be reached.
  std::optional<HttpResponse> connect_probe(const std::string& proxy_url, const std::string& target,
                                            const Headers& proxy_headers, long timeout);

  // A streamed body in a content coding the layer decodes (a server that did not keep to the
  // identity coding asked for) may grow to this many times its coded length, and at least to
  // kMinDecodedAllowance, before it counts as too large.
  static constexpr std::uint64_t kMaxDecodedGrowth = 50;
  static constexpr std::uint64_t kMinDecodedAllowance = 16 * 1024 * 1024;
  // Streamed bodies are handed on in pieces of this size.
  static constexpr std::size_t kChunkSize = 1024 * 1024;

  // The OpenSSL security level the last TLS connection was set up with (diagnostics, tests).
  int last_tls_security_level() const;

 private:
  struct Pool;
  Headers default_headers_;
  TlsOptions tls_;
  int connect_retries_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace dovrin
