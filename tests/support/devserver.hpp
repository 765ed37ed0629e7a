// The development server, started by a test on a free loopback port with a fresh state
// directory, and stopped with the test. Its test controls (/__test__/...) are reached directly.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/http.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::test {

class DevServer {
 public:
  DevServer();
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string document_url(const std::string& id) const { return base_url() + "/docs/" + id; }

  // A test control: method and path below /__test__/, an optional JSON body; answers the JSON.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  // A token for one document: {"token", "dataString", "fingerprint", "claims"}.
  nlohmann::json issue_token(const std::string& document, const std::string& action = "checkout",
                             const std::string& user = "jdoe");
  std::vector<nlohmann::json> journal() {
    return control("GET", "journal")["entries"].get<std::vector<nlohmann::json>>();
  }
  void clear_journal() { control("DELETE", "journal"); }
  void add_fault(const nlohmann::json& rule) { control("POST", "faults", rule); }
  nlohmann::json document(const std::string& id) { return control("GET", "documents/" + id); }
  void set_kind(const std::string& id, const std::string& kind) {
    control("PATCH", "documents/" + id, {{"kind", kind}});
  }
  // Creates a document; answers its id.
  std::string create_document(const std::string& id, const std::string& filename,
                              const std::string& content, const std::string& kind);

 private:
  TempDir state_;
  int pid_ = -1;
  int port_ = 0;
  std::unique_ptr<HttpSession> http_;
};

}  // namespace dovrin::test
