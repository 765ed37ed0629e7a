/*
 * Implements the client's test controls. Each control goes through `send`, which puts "/__test__/"
 * before the path, sends directly without a proxy, and throws on a transport error or any status
 * outside 2xx, so callers only ever see successful answers. `connect` must run before any control,
 * because `send` uses the session it creates. The protected default constructor leaves that call
 * to a subclass.
 */
#include "tests/support/devserver_client.hpp"

#include <stdexcept>
#include <utility>

namespace dovrin::test {

DevServerClient::DevServerClient() = default;

DevServerClient::DevServerClient(std::string base_url) { connect(std::move(base_url)); }

DevServerClient::~DevServerClient() = default;

void DevServerClient::connect(std::string base_url) {
  base_url_ = std::move(base_url);
  // Each call makes a new session and drops the previous one.
  http_ = std::make_unique<HttpSession>(Headers{}, TlsOptions{});
}

HttpResult DevServerClient::send(const std::string& method, const std::string& path,
                                 const nlohmann::json& body) {
  HttpRequest request;
  request.method = method;
  request.url = base_url_ + "/__test__/" + path;
  request.proxy = ProxyChoice::direct();
  // A null body, the default `nullptr`, sends neither a body nor a content type. Any other JSON
  // value is serialized.
  if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = RequestBody::of_bytes(body.dump());
  }
  auto result = http_->send(request);
  // Only 2xx passes: 204 succeeds, while 302 or 404 throw. The message carries the response body,
  // or the transport error when there was no response.
  if (!result.response || result.response->status / 100 != 2) {
    throw std::runtime_error("test control " + method + " " + path + " failed: " +
                             (result.response ? result.response->body : result.error));
  }
  return result;
}

nlohmann::json DevServerClient::control(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) {
  auto json = send(method, path, body).response->json();
  // When the answer yields no JSON, the caller gets a null JSON value instead of an exception.
  return json ? *json : nlohmann::json();
}

std::string DevServerClient::control_text(const std::string& path) {
  return send("GET", path, nullptr).response->body;
}

nlohmann::json DevServerClient::issue_token(const std::string& document, const std::string& action,
                                            const std::string& user) {
  return control("POST", "tokens", {{"document", document}, {"action", action}, {"user", user}});
}

std::string DevServerClient::create_document(const std::string& id, const std::string& filename,
                                             const std::string& content, const std::string& kind) {
  auto created = control("POST", "documents",
                         {{"id", id},
                          {"filename", filename},
                          {"title", filename},
                          {"content", content},
                          {"kind", kind}});
  // Falls back to the requested id when the answer carries no "id".
  return created.value("id", id);
}

std::vector<std::string> DevServerClient::journal_of(const std::string& id) {
  std::vector<std::string> seen;
  for (const auto& entry : journal()) {
    std::string path = entry["path"].get<std::string>();
    // Matching is by substring: id "7" also matches a path containing "17". Every path containing
    // "metadata" is kept, whichever document it concerns.
    if (path.find(id) != std::string::npos || path.find("metadata") != std::string::npos) {
      seen.push_back(entry["method"].get<std::string>() + " " + path);
    }
  }
  return seen;
}

int DevServerClient::count_in_journal(const std::string& id, const std::string& fragment) {
  int n = 0;
  for (const auto& line : journal_of(id)) {
    // Counts lines, not occurrences: a line holding the fragment twice counts once.
    n += line.find(fragment) != std::string::npos ? 1 : 0;
  }
  return n;
}

}  // namespace dovrin::test
