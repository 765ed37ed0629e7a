// The development server's test controls (/__test__/...), reached over HTTP from a test. Portable:
// the native tests use it through DevServer, which starts the server itself; the Wine tests use it
// directly with the address of a server that ctest started on the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/http.hpp"

namespace dovrin::test {

class DevServerClient {
 public:
  // `base_url` as "http://127.0.0.1:<port>".
  explicit DevServerClient(std::string base_url);
  virtual ~DevServerClient();
  DevServerClient(const DevServerClient&) = delete;
  DevServerClient& operator=(const DevServerClient&) = delete;

  std::string base_url() const { return base_url_; }
  std::string document_url(const std::string& id) const { return base_url_ + "/docs/" + id; }

  // A test control: method and path below /__test__/, an optional JSON body; answers the JSON.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  // The raw answer of a test control that is not JSON (a document's content, a .zem file).
  std::string control_text(const std::string& path);
  // A token for one document: {"token", "dataString", "fingerprint", "claims"}.
  nlohmann::json issue_token(const std::string& document, const std::string& action = "checkout",
                             const std::string& user = "jdoe");
  std::vector<nlohmann::json> journal() {
    return control("GET", "journal")["entries"].get<std::vector<nlohmann::json>>();
  }
  void clear_journal() { control("DELETE", "journal"); }
  // "METHOD path" of every request of the journal that concerns document `id` (its own paths
  // and the metadata calls).
  std::vector<std::string> journal_of(const std::string& id);
  // How many of those contain `fragment`.
  int count_in_journal(const std::string& id, const std::string& fragment);
  void add_fault(const nlohmann::json& rule) { control("POST", "faults", rule); }
  nlohmann::json document(const std::string& id) { return control("GET", "documents/" + id); }
  std::string content(const std::string& id) { return control_text("documents/" + id + "/content"); }
  void set_kind(const std::string& id, const std::string& kind) {
    control("PATCH", "documents/" + id, {{"kind", kind}});
  }
  // Creates a document; answers its id.
  std::string create_document(const std::string& id, const std::string& filename,
                              const std::string& content, const std::string& kind);

 protected:
  DevServerClient();
  void connect(std::string base_url);

 private:
  HttpResult send(const std::string& method, const std::string& path, const nlohmann::json& body);

  std::string base_url_;
  std::unique_ptr<HttpSession> http_;
};

}  // namespace dovrin::test
