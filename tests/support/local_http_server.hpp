// A tiny HTTP/1.1 server on 127.0.0.1 for tests that need a peer to receive requests (crash
// reports, for one). It answers every request with a fixed status and records what it got.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrin::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LocalHttpServer {
 public:
  explicit LocalHttpServer(int status = 200);

  // What every later request is answered with.
  void set_reply(int status, std::string content_type, std::string body);
  // Header lines ("Name: value\r\n" each) added to every later reply.
  void set_extra_headers(std::string lines);
  // Connections accepted so far, whether or not a request came on them.
  int connections() const { return connections_; }
  // Decides the status of each later request instead (from the server's thread); the content
  // type and body stay as set.
  void set_status_for(std::function<int(const ReceivedRequest&)> decide);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `count` requests have arrived; answers what arrived by then.
  std::vector<ReceivedRequest> wait_for(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<ReceivedRequest> requests();

 private:
  void serve();
  void handle(std::intptr_t client);

  int status_;
  std::string content_type_ = "application/json";
  std::string body_ = "{}";
  std::string extra_headers_;
  std::atomic<int> connections_{0};
  std::function<int(const ReceivedRequest&)> decide_;
  std::intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace dovrin::test
