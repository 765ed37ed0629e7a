#include "dovrin/http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>

#include <openssl/ssl.h>

#include "dovrin/curl_util.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"

namespace dovrin {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) {
    return {};
  }
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Replaces what is not UTF-8 with U+FFFD, so that parsers downstream only ever see valid text.
std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80               ? 1
                      : (c & 0xE0U) == 0xC0U ? 2
                      : (c & 0xF0U) == 0xE0U ? 3
                      : (c & 0xF8U) == 0xF0U ? 4
                                             : 0;
    if (len > 0 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
      out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
    }
  }
  return out;
}

// The body as text, by the character set the reply declares (ISO-8859-1 family converted),
// otherwise taken as UTF-8.
std::string decode_body(const std::string& body, const Headers& headers) {
  auto type = to_lower_ascii(headers.get("Content-Type").value_or(""));
  auto pos = type.find("charset=");
  if (pos != std::string::npos) {
    auto charset = trim(type.substr(pos + 8));
    if (!charset.empty() && charset.front() == '"') {
      charset = charset.substr(1, charset.find('"', 1) - 1);
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
        charset == "windows-1252" || charset == "us-ascii") {
      return latin1_to_utf8(body);
    }
  }
  return sanitize_utf8(body);
}

std::string body_summary(const RequestBody& body) {
  switch (body.kind) {
    case RequestBody::Kind::none:
      return "";
    case RequestBody::Kind::bytes:
      return std::to_string(body.bytes.size()) + " bytes";
    case RequestBody::Kind::file:
      return "file " + path_to_utf8(body.file.filename());
    case RequestBody::Kind::multipart: {
      std::string s = "multipart:";
      for (const auto& p : body.parts) {
        s += " " + p.name;
      }
      return s;
    }
  }
  return "";
}

std::atomic<int> g_last_security_level{-1};

CURLcode on_ssl_ctx(CURL* /*handle*/, void* ctx, void* /*user*/) {
  g_last_security_level = SSL_CTX_get_security_level(static_cast<SSL_CTX*>(ctx));
  return CURLE_OK;
}

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  long status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string chunk;  // pending piece of a streamed body
  bool truncated = false;
  bool sink_refused = false;
  // What the sink was handed, and the most it may be (set at the first piece, once the reply's
  // headers are known; 0 before).
  std::uint64_t streamed = 0;
  std::uint64_t stream_limit = 0;
  bool too_large = false;
  FilePtr upload;
  // Time without a byte either way, counted once the request goes out.
  CURL* handle = nullptr;
  std::chrono::seconds read_timeout{0};
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
  // The average rate over a sliding window: one sample of the bytes moved so far per second,
  // the oldest dropped once the window is covered without it.
  curl_off_t min_rate = 0;  // bytes per second; 0: no minimum
  std::chrono::seconds rate_window{0};
  std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> rate_samples;
  bool too_slow = false;
  int rate_phase = 0;  // 0 waiting, 1 sending the body, 2 receiving the reply's body
  bool cancelled = false;
};

thread_local std::function<void()> t_wait_hook;

// The multi handle of a thread's hooked transfers, with its connection cache; cleaned up when the
// thread ends.
struct ThreadMulti {
  CURLM* handle = curl_multi_init();
  ThreadMulti() = default;
  ThreadMulti(const ThreadMulti&) = delete;
  ThreadMulti& operator=(const ThreadMulti&) = delete;
  ~ThreadMulti() {
    if (handle != nullptr) {
      curl_multi_cleanup(handle);
    }
  }
};

// curl_easy_perform, or, with a wait hook on this thread, the same transfer driven step by step
// so the hook runs between the steps. The thread keeps one multi handle for that, whose
// connection cache then serves the thread's transfers as the easy handle's own would.
CURLcode perform(CURL* h) {
  if (!t_wait_hook) {
    return curl_easy_perform(h);
  }
  thread_local ThreadMulti thread_multi;  // kept for the life of the thread
  CURLM* multi = thread_multi.handle;
  // The outcome of every transfer of the thread's multi handle, by its easy handle. The hook may
  // start another transfer on this thread, whose loop then reads the messages of this one too:
  // a message is kept for its own transfer, never dropped.
  thread_local std::map<CURL*, CURLcode> finished;
  if (multi == nullptr || curl_multi_add_handle(multi, h) != CURLM_OK) {
    return curl_easy_perform(h);
  }
  finished.erase(h);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished[message->easy_handle] = message->data.result;
      }
    }
    if (auto it = finished.find(h); it != finished.end()) {
      result = it->second;
      finished.erase(it);
      break;
    }
    if (running == 0) {
      // Nothing runs and no outcome came: never taken for a transfer that went through.
      result = CURLE_RECV_ERROR;
      break;
    }
    t_wait_hook();
    if (curl_multi_poll(multi, nullptr, 0, 50, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, h);
  return result;
}

// Reports the counts to the thread's transfer meter (which may ask to stop: the user cancelled)
// and ends a transfer after read_timeout without a byte (libcurl's own speed limit averages over
// several seconds, so bytes that came a while ago would keep a silent peer alive longer), or one
// that moves bytes, but fewer than min_rate a second over the last rate_window.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (TransferMeter::report(dltotal, dlnow, ultotal, ulnow)) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // Zero until the request is about to go out on a connection, new or reused.
  curl_off_t sending_after = 0;
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &sending_after);
  if (sending_after == 0) {
    t->last_activity = now;
    return 0;
  }
  // The rate is measured within one phase of the exchange: while the request body goes out, and
  // from the reply body's first byte on. The wait between them is the server's to think, and
  // silence is read_timeout's: a small request answered after a long wait is not slow.
  int phase = ultotal > 0 && ulnow < ultotal ? 1 : dlnow > 0 ? 2 : 0;
  if (phase != t->rate_phase) {
    t->rate_phase = phase;
    t->rate_samples.clear();
  }
  if (phase != 0 && t->min_rate > 0 && t->rate_window.count() > 0) {
    curl_off_t moved = dlnow + ulnow;
    if (t->rate_samples.empty() || now - t->rate_samples.back().first >= std::chrono::seconds(1)) {
      t->rate_samples.emplace_back(now, moved);
    }
    while (t->rate_samples.size() > 1 && now - t->rate_samples[1].first >= t->rate_window) {
      t->rate_samples.pop_front();
    }
    const auto& [since, moved_then] = t->rate_samples.front();
    curl_off_t in_window = moved - moved_then;
    if (now - since >= t->rate_window && in_window > 0 &&
        in_window < t->min_rate * t->rate_window.count()) {
      t->too_slow = true;
      return 1;
    }
  }
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->read_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (a redirect, an interim reply or a proxy's answer came before).
    t->headers = Headers();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 != std::string_view::npos) {
      t->status = std::atol(std::string(line.substr(sp1 + 1, 3)).c_str());
      t->reason = sp2 == std::string_view::npos ? "" : trim(line.substr(sp2 + 1));
    }
    t->body.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

// The most a streamed body of the reply with `headers` may hand on: the request's limit, and for
// a body the layer decodes (a content coding other than identity) a multiple of its coded length.
std::uint64_t streamed_limit(const HttpRequest& request, const Headers& headers) {
  std::uint64_t limit = request.max_streamed_bytes == 0 ? UINT64_MAX : request.max_streamed_bytes;
  std::string coding = to_lower_ascii(trim(headers.get("Content-Encoding").value_or("")));
  if (!coding.empty() && coding != "identity") {
    std::uint64_t coded = 0;
    auto length = trim(headers.get("Content-Length").value_or(""));
    if (!length.empty() && length.size() < 19 &&
        length.find_first_not_of("0123456789") == std::string::npos) {
      coded = std::stoull(length);
    }
    limit = std::min(
        limit, std::max(HttpSession::kMinDecodedAllowance, coded * HttpSession::kMaxDecodedGrowth));
  }
  return limit;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->request->sink && t->status / 100 == 2) {
    if (t->stream_limit == 0) {
      t->stream_limit = streamed_limit(*t->request, t->headers);
    }
    if (n > t->stream_limit - t->streamed) {
      t->too_large = true;
      return 0;
    }
    t->streamed += n;
    t->chunk.append(data, n);
    if (t->chunk.size() >= HttpSession::kChunkSize) {
      if (!t->request->sink(t->chunk)) {
        t->sink_refused = true;
        return 0;
      }
      t->chunk.clear();
    }
    return n;
  }
  if (n > t->request->max_reply_bytes - t->body.size()) {
    // A reply larger than what it may carry is not read on, and what came of it is dropped:
    // parsing the first part of it would only turn a refused reply into a misread one.
    t->body.clear();
    t->body.shrink_to_fit();
    t->truncated = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = std::fread(buffer, 1, size * count, t->upload.get());
  if (n == 0 && std::ferror(t->upload.get()) != 0) {
    return CURL_READFUNC_ABORT;
  }
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  return std::fseek(t->upload.get(), static_cast<long>(offset), origin) == 0
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_CANTSEEK;
}

// No connection came about: refused, unresolved, or the connect time-out passed before one was
// made (a time-out after that is a reply that stopped, not a failed connection).
bool is_connect_failure(CURL* handle, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected_after = 0;
    return curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK &&
           connected_after == 0;
  }
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

// The first field of `headers` (and `defaults`) whose value would break the header block.
std::optional<std::string> unsendable_field(const Headers& defaults, const Headers& headers) {
  for (const Headers* fields : {&defaults, &headers}) {
    for (const auto& [name, value] : fields->fields()) {
      if (!is_header_value_sendable(value) || !is_header_value_sendable(name)) {
        return name;
      }
    }
  }
  return std::nullopt;
}

CurlSlist make_header_list(const Headers& defaults, const Headers& headers) {
  CurlSlist list;
  auto append = [&](const std::string& name, const std::string& value) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  for (const auto& [name, value] : defaults.fields()) {
    if (!headers.contains(name)) {
      append(name, value);
    }
  }
  for (const auto& [name, value] : headers.fields()) {
    append(name, value);
  }
  return list;
}

}  // namespace

void Headers::set(const std::string& name, std::string value) {
  remove(name);
  fields_.emplace_back(name, std::move(value));
}

void Headers::remove(const std::string& name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string> Headers::get(const std::string& name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) {
      values.push_back(v);
    }
  }
  return values;
}

bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
         iequals(name, "Cookie") || iequals(name, "Set-Cookie");
}

namespace {

// "a=1; b=2" -> "a=[redacted]; b=[redacted]" (Cookie); for Set-Cookie only the first pair is
// the cookie, the rest are its attributes and stay as they are.
std::string mask_cookies(std::string_view value, bool attributes_follow) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= value.size()) {
    auto end = value.find(';', start);
    if (end == std::string_view::npos) {
      end = value.size();
    }
    std::string_view pair = value.substr(start, end - start);
    if (!first) {
      out += ';';
    }
    if (first || !attributes_follow) {
      auto eq = pair.find('=');
      out += eq == std::string_view::npos ? std::string("[redacted]")
                                          : std::string(pair.substr(0, eq)) + "=[redacted]";
    } else {
      out += pair;
    }
    first = false;
    start = end + 1;
  }
  return out;
}

}  // namespace

nlohmann::json Headers::masked_json() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : fields_) {
    if (iequals(k, "Cookie") || iequals(k, "Set-Cookie")) {
      out[k] = mask_cookies(v, iequals(k, "Set-Cookie"));
    } else {
      out[k] = is_credential_header(k) ? mask_secret(v) : v;
    }
  }
  return out;
}

std::optional<nlohmann::json> HttpResponse::json() const {
  auto parsed = parse_outside_json<nlohmann::json>(body);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

struct HttpSession::Pool {
  std::mutex mutex;
  std::vector<CurlEasy> idle;

  CurlEasy acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CurlEasy h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return CurlEasy(curl_easy_init());
  }
  void release(CurlEasy h) {
    std::lock_guard lock(mutex);
    if (idle.size() < 4) {
      idle.push_back(std::move(h));
    }
  }
};

void set_transfer_wait_hook(std::function<void()> hook) {
  t_wait_hook = std::move(hook);
}

HttpSession::HttpSession(Headers default_headers, TlsOptions tls, int connect_retries)
    : default_headers_(std::move(default_headers)),
      tls_(std::move(tls)),
      connect_retries_(connect_retries),
      pool_(std::make_unique<Pool>()) {
  ensure_curl_initialised();
}

HttpSession::~HttpSession() = default;

int HttpSession::last_tls_security_level() const {
  return g_last_security_level;
}

HttpResult HttpSession::send(const HttpRequest& request) {
  HttpResult result;
  result.request = {request.method, request.url, request.headers, body_summary(request.body)};
  for (const auto& [name, value] : default_headers_.fields()) {
    if (!result.request.headers.contains(name)) {
      result.request.headers.add(name, value);
    }
  }

  std::optional<std::string> unsendable = unsendable_field(default_headers_, request.headers);
  if (!unsendable) {
    unsendable = unsendable_field({}, request.proxy_headers);
  }
  for (const auto& [name, value] : request.cookies) {
    if (!unsendable && (!is_header_value_sendable(value) || !is_header_value_sendable(name) ||
                        value.find(';') != std::string::npos)) {
      unsendable = "Cookie " + name;
    }
  }
  if (unsendable) {
    result.error = "not sent: the value of " + *unsendable + " holds a line break or NUL";
    result.refused = true;
    return result;
  }

  CurlEasy handle = pool_->acquire();
  if (!handle) {
    result.error = "cannot create an HTTP handle";
    return result;
  }
  CURL* h = handle.get();

  const Headers& headers = request.headers;
  CurlSlist header_list = make_header_list(default_headers_, headers);
  // POST, PUT and PATCH announce an empty body as one of length 0: strict servers and proxies
  // answer 411 to such a request without Content-Length.
  const bool empty_body =
      request.body.kind == RequestBody::Kind::none &&
      (request.method == "POST" || request.method == "PUT" || request.method == "PATCH");
  if ((request.body.kind == RequestBody::Kind::bytes || empty_body) &&
      !headers.contains("Content-Type")) {
    // A raw body carries no form content type of the layer's own.
    header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
  }
  header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  CurlSlist proxy_header_list = make_header_list({}, request.proxy_headers);

  // Cookies go as a header field of our own, not as libcurl's cookie option: libcurl keeps a
  // Cookie field (like Authorization) from a redirect to another host, but sends its cookie
  // option on to wherever a redirect leads.
  std::string cookie;
  for (const auto& [name, value] : request.cookies) {
    cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
  }
  if (!cookie.empty() && !headers.contains("Cookie")) {
    header_list.reset(curl_slist_append(header_list.release(), ("Cookie: " + cookie).c_str()));
  }

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);

  Transfer transfer;
  transfer.request = &request;
  CURLcode code = CURLE_OK;
  for (int attempt = 0;; ++attempt) {
    transfer = Transfer();
    transfer.request = &request;
    transfer.handle = h;
    transfer.read_timeout = std::chrono::seconds(request.read_timeout);
    transfer.min_rate = request.min_rate;
    transfer.rate_window = std::chrono::seconds(request.min_rate_window);
    transfer.last_activity = std::chrono::steady_clock::now();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.allow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // Only the web's own protocols, also where a redirect leads: a server's answer must never
    // make the agent read or write local files (file:) or speak to other services.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Replies read into memory may come compressed (the layer decodes them within the reply
    // cap). A streamed body is a document: asked for as it is, so its size is the announced
    // one; one that comes coded all the same is decoded within max_streamed_bytes and
    // kMaxDecodedGrowth.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, request.sink ? "identity" : "");
    // Larger reads than the default 16 KiB: fewer system calls on large documents.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (request.proxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, request.proxy->url.c_str());  // "" = direct
      // The bypass list was applied when the proxy was chosen; no_proxy from the environment
      // does not overrule that.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      if (proxy_header_list) {
        curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxy_header_list.get());
        curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
      }
    }
    if (tls_.ca_bundle) {
      curl_easy_setopt(h, CURLOPT_CAINFO, path_to_utf8(*tls_.ca_bundle).c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
      apply_system_trust(h);
    }
    if (tls_.cipher_list) {
      curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls_.cipher_list->c_str());
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);

    const std::string& method = request.method;
    switch (request.body.kind) {
      case RequestBody::Kind::none:
        if (method == "GET") {
          curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (empty_body) {
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
          if (method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
          }
        } else if (method == "HEAD") {
          curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        break;
      case RequestBody::Kind::bytes:
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.bytes.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.bytes.size()));
        if (method != "POST") {
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        break;
      case RequestBody::Kind::file: {
        try {
          transfer.upload = retrying_open(request.body.file, "rb");
        } catch (const std::system_error& e) {
          pool_->release(std::move(handle));
          result.error = e.what();
          result.local_file_error = true;
          return result;
        }
        std::error_code ec;
        auto size = std::filesystem::file_size(request.body.file, ec);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ec ? 0 : size));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        break;
      }
      case RequestBody::Kind::multipart: {
        mime.reset(curl_mime_init(h));
        for (const auto& part : request.body.parts) {
          curl_mimepart* p = curl_mime_addpart(mime.get());
          curl_mime_name(p, part.name.c_str());
          if (part.file) {
            curl_mime_filedata(p, path_to_utf8(*part.file).c_str());
            curl_mime_filename(p, part.filename.c_str());
            if (!part.content_type.empty()) {
              curl_mime_type(p, part.content_type.c_str());
            }
          } else {
            curl_mime_data(p, part.value.data(), part.value.size());
          }
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        if (method != "POST") {
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        break;
      }
    }

    code = perform(h);
    result.attempts = attempt + 1;
    if (!is_connect_failure(h, code) || attempt >= connect_retries_) {
      break;
    }
  }

  char* effective_url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
      effective_url != nullptr) {
    result.request.url = effective_url;
  }
  char* effective_method = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_METHOD, &effective_method) == CURLE_OK &&
      effective_method != nullptr) {
    result.request.method = effective_method;
  }

  bool kept_body_cut = code == CURLE_WRITE_ERROR && transfer.truncated;
  if (code == CURLE_OK && request.sink && transfer.status / 100 == 2 && !transfer.chunk.empty() &&
      !request.sink(transfer.chunk)) {
    transfer.sink_refused = true;
  }
  if ((code == CURLE_OK || kept_body_cut) && transfer.status > 0) {
    HttpResponse response;
    response.status = transfer.status;
    response.reason = std::move(transfer.reason);
    response.headers = std::move(transfer.headers);
    response.body = decode_body(transfer.body, response.headers);
    response.truncated = transfer.truncated;
    response.request = result.request;
    result.response = std::move(response);
    if (transfer.sink_refused) {
      result.error = "the receiver stopped the download";
    }
  } else if (transfer.too_large) {
    result.error = "the reply grew larger than " + std::to_string(transfer.stream_limit) + " bytes";
    result.too_large = true;
  } else if (transfer.sink_refused) {
    result.error = "the receiver stopped the download";
  } else if (transfer.cancelled) {
    result.error = "cancelled by the user";
    result.cancelled = true;
  } else if (transfer.stalled) {
    result.error = "no data for " + std::to_string(request.read_timeout) + " seconds";
  } else if (transfer.too_slow) {
    result.error = "fewer than " + std::to_string(request.min_rate) + " bytes a second for " +
                   std::to_string(request.min_rate_window) + " seconds";
  } else {
    result.error = curl_easy_strerror(code);
    if (code == CURLE_OK) {
      result.error = "no reply";
    }
  }
  // A handle whose connection state is unclear is not reused.
  if (code == CURLE_OK) {
    pool_->release(std::move(handle));
  }
  return result;
}

std::optional<HttpResponse> HttpSession::connect_probe(const std::string& proxy_url,
                                                       const std::string& target,
                                                       const Headers& proxy_headers, long timeout) {
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    return std::nullopt;
  }
  CURL* h = handle.get();
  HttpRequest dummy;
  Transfer transfer;
  transfer.request = &dummy;
  std::string url = "http://" + target + "/";
  CurlSlist list = make_header_list({}, proxy_headers);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (list) {
    curl_easy_setopt(h, CURLOPT_PROXYHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, default_headers_.get("User-Agent").value_or("").c_str());
  curl_easy_perform(h);
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code == 0) {
    return std::nullopt;
  }
  HttpResponse response;
  response.status = connect_code;
  response.reason = transfer.reason;
  response.headers = transfer.headers;
  response.request = {"CONNECT", target, proxy_headers, ""};
  return response;
}

}  // namespace dovrin
