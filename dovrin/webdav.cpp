/*
 * Wraps an HTTP session with WebDAV's LOCK and UNLOCK and the plain GET, POST, PATCH and PUT the
 * agent uses. Public methods move an Authorization header into the params through params_for().
 * prepare() then merges the params' headers and sendable cookies into an HttpRequest, the session
 * sends it, and finish() turns the result into a ServerReply, logging failed or non-2xx exchanges.
 * LOCK replies are parsed with libxml2 to find the lock token, which later requests send back in
 * the Lock-Token and If headers. Streaming requests and PUT have their own paths for a receiver
 * that stops and a local file that cannot be read.
 */
#include "dovrin/webdav.hpp"

#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "dovrin/log.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/text.hpp"

namespace dovrin {

namespace {

// Elements match by namespace URI, whatever prefix the reply gives them.
constexpr const char* kDavNamespace = "DAV:";
constexpr std::size_t kLoggedBodyExcerpt = 80;

// Deleter for unique_ptr, so the parsed document is freed on every return path.
struct XmlDocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};

bool is_dav_element(const xmlNode* node, const char* name) {
  // Compares the local name and the namespace URI; an element without a namespace never matches.
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0 && node->ns != nullptr &&
         node->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), kDavNamespace) == 0;
}

// Searches direct children only and answers the first match, or null.
const xmlNode* first_child(const xmlNode* parent, const char* name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (is_dav_element(child, name)) {
      return child;
    }
  }
  return nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the search text is not
  // replaced again.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Runs of whitespace become one space and leading or trailing whitespace is dropped, e.g. a
// newline, a, tab, b, newline gives a b.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      space = true;
    } else {
      if (space && !out.empty()) {
        out.push_back(' ');
      }
      space = false;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ServerReply::describe() const {
  std::string body = text.value_or("");
  // Bodies over 200 bytes are cut to 200 and marked with three dots.
  if (body.size() > 200) {
    body = body.substr(0, 200) + "...";
  }
  return fmt::format("<ServerReply status={}, reason={}, text={}>",
                     status ? std::to_string(*status) : "None", reason, collapse_whitespace(body));
}

namespace {
// Called in the member initializer list, so the message is logged before session_ is built.
OSAdapter& announce_client(OSAdapter& adapter) {
  main_logger()->info("Initalizing WebDAV client.");
  return adapter;
}
}  // namespace

WebDAVClient::WebDAVClient(OSAdapter& adapter, SessionOptions options)
    : adapter_(adapter), session_(announce_client(adapter), std::move(options)) {}

ServerReply WebDAVClient::finish(HttpResult result) {
  ServerReply reply;
  // No response at all: the reply has no status or text, and reason carries the transport error.
  if (!result.response) {
    log_request_response(result.request, nullptr);
    reply.reason = result.error;
    return reply;
  }
  // Only non-2xx responses are logged; a 2xx passes silently.
  if (result.response->status / 100 != 2) {
    log_request_response(result.response->request, &*result.response);
  }
  reply.status = result.response->status;
  reply.reason = result.response->reason;
  reply.text = result.response->body;
  reply.response = std::move(result.response);
  return reply;
}

HttpRequest WebDAVClient::prepare(const std::string& method, const WebDAVParams& params,
                                  Headers& headers, bool allow_redirects) {
  for (const auto& [name, value] : params.headers()) {
    headers.set(name, value);
  }
  HttpRequest req;
  req.method = method;
  req.url = params.url;
  req.allow_redirects = allow_redirects;
  // What the agent asks for as JSON (metadata, lock, status and check-in answers) is kilobytes.
  if (to_lower_ascii(headers.get("Accept").value_or("")).find("json") != std::string::npos) {
    req.max_reply_bytes = HttpRequest::kMaxJsonReplyBytes;
  }
  for (const auto& [name, value] : params.cookies()) {
    // A value that cannot go into the Cookie header is left out with a warning; the other cookies
    // are still sent.
    if (!is_cookie_value_sendable(value)) {
      main_logger()->warn("Not sending the cookie {}: its value would break the Cookie header.",
                          name);
      continue;
    }
    req.cookies.emplace_back(name, value);
  }
  return req;
}

ServerReply WebDAVClient::request(const std::string& method, const WebDAVParams& params,
                                  Headers& headers, const std::optional<nlohmann::json>& json,
                                  RequestBody data, bool allow_redirects) {
  HttpRequest req = prepare(method, params, headers, allow_redirects);
  // A JSON body wins and data is dropped; a Content-Type given by the caller is kept. Invalid
  // UTF-8 in strings is replaced rather than making dump() throw.
  if (json) {
    if (!headers.contains("Content-Type")) {
      headers.set("Content-Type", "application/json");
    }
    req.body =
        RequestBody::of_bytes(json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    req.body = std::move(data);
  }
  // Copied after Content-Type may have been added; the caller's headers see that addition too, as
  // they are passed by reference.
  req.headers = headers;
  return finish(session_.send(std::move(req)));
}

ServerReply WebDAVClient::streaming_request(const std::string& method, const WebDAVParams& params,
                                            Headers& headers, const BodySink& sink,
                                            bool allow_redirects, std::uint64_t max_bytes) {
  HttpRequest req = prepare(method, params, headers, allow_redirects);
  req.headers = headers;
  req.sink = sink;
  req.max_streamed_bytes = max_bytes;
  auto result = session_.send(std::move(req));
  // The partly received response does not reach finish(); the reply carries only the error as its
  // reason.
  if (result.response && !result.error.empty()) {
    // The receiver stopped the transfer: no usable reply.
    log_request_response(result.request, nullptr);
    ServerReply reply;
    reply.reason = result.error;
    return reply;
  }
  return finish(std::move(result));
}

ServerReply WebDAVClient::lock(const WebDAVParams& params) {
  Headers headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""}, {"Timeout", kWebDAVTimeout}, {"Depth", "0"}};
  auto reply = request("LOCK", params, headers, std::nullopt, RequestBody::of_bytes(kLockBody));
  // The token is looked for only in a 200 reply; other statuses leave lock_token empty.
  if (reply.status == 200) {
    reply.lock_token = _extract_lock_token(reply);
  }
  return reply;
}

ServerReply WebDAVClient::refresh_lock(const WebDAVParams& params) {
  Headers headers{{"Timeout", kWebDAVTimeout}, {"Depth", "0"}};
  // A refresh sends no body; the current token travels in the If header.
  _add_if_header(headers, params);
  auto reply = request("LOCK", params, headers);
  if (reply.status == 200) {
    reply.lock_token = _extract_lock_token(reply);
  }
  return reply;
}

ServerReply WebDAVClient::unlock(const WebDAVParams& params) {
  std::string token = params.lock_token.value_or("");
  Headers headers{{"Lock-Token", token}};
  auto reply = request("UNLOCK", params, headers);
  if (reply.status == 400 && !token.starts_with("<")) {
    // Servers that insist on the standard's form ("<token>") refuse the bare token; a lock left
    // behind is worse than a second request.
    main_logger()->info(
        "WebDAVClient#unlock() -> 400, trying again with the token in angle brackets");
    // Retried once and only for a bare token; the second reply replaces the first.
    Headers bracketed{{"Lock-Token", "<" + token + ">"}};
    reply = request("UNLOCK", params, bracketed);
  }
  return reply;
}

// The caller's headers lose Authorization here, so it is sent only as auth_header.
WebDAVParams WebDAVClient::params_for(const std::string& url, Headers& headers) {
  WebDAVParams params{url, std::nullopt, std::nullopt, std::nullopt};
  if (auto auth = headers.get("Authorization")) {
    params.auth_header = *auth;
    headers.remove("Authorization");
  }
  return params;
}

ServerReply WebDAVClient::get(const std::string& url, Headers headers, bool allow_redirects) {
  auto params = params_for(url, headers);
  return request("GET", params, headers, std::nullopt, RequestBody::none(), allow_redirects);
}

ServerReply WebDAVClient::get_streaming(const std::string& url, Headers headers,
                                        const BodySink& sink, bool allow_redirects,
                                        std::uint64_t max_bytes) {
  auto params = params_for(url, headers);
  return streaming_request("GET", params, headers, sink, allow_redirects, max_bytes);
}

ServerReply WebDAVClient::post(const std::string& url, Headers headers,
                               const std::optional<nlohmann::json>& json, RequestBody data,
                               bool allow_redirects) {
  auto params = params_for(url, headers);
  return request("POST", params, headers, json, std::move(data), allow_redirects);
}

ServerReply WebDAVClient::patch(const std::string& url, Headers headers, RequestBody data) {
  auto params = params_for(url, headers);
  return request("PATCH", params, headers, std::nullopt, std::move(data));
}

// Answers nothing when the local file could not be read, which keeps that case apart from a server
// or network failure, which still yields a ServerReply.
std::optional<ServerReply> WebDAVClient::put(const WebDAVParams& params,
                                             const std::filesystem::path& filename,
                                             const std::optional<std::string>& content_type) {
  Headers headers;
  if (content_type) {
    headers.set("Content-Type", *content_type);
  }
  // If is added only when a lock token exists; redirects are always followed for PUT.
  if (params.lock_token) {
    _add_if_header(headers, params);
  }
  HttpRequest req = prepare("PUT", params, headers, true);
  req.headers = headers;
  req.body = RequestBody::of_file(filename);
  auto result = session_.send(std::move(req));
  if (result.local_file_error) {
    return std::nullopt;
  }
  return finish(std::move(result));
}

void WebDAVClient::_add_if_header(Headers& headers, const WebDAVParams& params) {
  // Example: a token opaquelocktoken:abc gives (<opaquelocktoken:abc>).
  headers.set("If", "(<" + params.lock_token.value_or("") + ">)");
}

std::optional<std::string> WebDAVClient::_extract_lock_token(const ServerReply& reply) {
  std::string text = reply.text.value_or("");
  // Only for replies that bind the d prefix to DAV:: there, href tags written with D are
  // lowercased so they land in the DAV: namespace that first_child() checks.
  if (text.find("xmlns:d=\"DAV:\"") != std::string::npos) {
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    // Leading whitespace would put text before an XML declaration, which the parser rejects.
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    replace_all(text, "<D:href>", "<d:href>");
    replace_all(text, "</D:href>", "</d:href>");
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // No network access, no entity expansion, no DTD loading.
  std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    return std::nullopt;
  }
  const xmlNode* node = xmlDocGetRootElement(doc.get());
  // Walks root, lockdiscovery, activelock, locktoken, href, each the first DAV: child of that
  // name; the root element's own name is not checked.
  for (const char* name : {"lockdiscovery", "activelock", "locktoken", "href"}) {
    if (node == nullptr) {
      return std::nullopt;
    }
    node = first_child(node, name);
  }
  if (node == nullptr) {
    return std::nullopt;
  }
  xmlChar* content = xmlNodeGetContent(node);
  // Content gathers the text of the element and its descendants; null content counts as an empty
  // token.
  std::string token = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  auto b = token.find_first_not_of(" \t\r\n");
  auto e = token.find_last_not_of(" \t\r\n");
  // Surrounding whitespace is trimmed; a token of only whitespace becomes empty.
  token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
  // The token goes back in the Lock-Token and If fields: one that would break them is no token.
  if (!is_header_value_sendable(token)) {
    main_logger()->warn("The lock reply names a token that cannot be sent back; it is ignored.");
    return std::nullopt;
  }
  return token;
}

void WebDAVClient::log_request_response(const SentRequest& request, const HttpResponse* reply) {
  auto logger = main_logger();
  // A request with an empty method is not logged; headers are masked before they are written.
  if (!request.method.empty()) {
    logger->debug("Request with non-20x status. Method={}, URL={}, headers={}", request.method,
                  request.url, request.headers.masked_json().dump());
    // With a PAC configuration, the proxies it picks for this URL are logged too.
    if (session_.uses_pac()) {
      logger->debug("PAC proxies for {}: {}", request.url,
                    nlohmann::json(session_.pac_proxies(request.url)).dump());
    }
  }
  if (reply != nullptr) {
    // An excerpt of 80 bytes, marked with three dots when longer, with its whitespace collapsed.
    std::string excerpt = reply->body.substr(0, kLoggedBodyExcerpt);
    if (reply->body.size() > kLoggedBodyExcerpt) {
      excerpt += "...";
    }
    logger->debug("Response: status={}, reason={}, text={}, headers={}", reply->status,
                  reply->reason, collapse_whitespace(excerpt), reply->headers.masked_json().dump());
  }
}

}  // namespace dovrin
