// A small client of the widely used crash-report protocol: the project address (DSN) has the
// form "https://<public key>@<host>[/<path>]/<project number>", with a public key of 32
// hexadecimal digits; events are JSON documents posted to "<path>/api/<project>/store/" with
// an "X-Sentry-Auth" header naming the key.
//
// Events carry the release, the user, the tags, the log record's extra map and, as their
// trail, the info and warning records that came before. Every text is scrubbed of
// credentials and credential members of the extra map are masked before anything is queued.
//
// Threads: capture, add_breadcrumb and set_transport may be called from any thread; a worker thread
// of its own delivers the events, so a slow or absent service never holds up the caller.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrin {

struct CrashReportDsn {
  std::string store_url;   // where events are posted
  std::string public_key;  // 32 hexadecimal digits
  std::string project;     // the project number

  // Nothing when the address is not of the expected form, or when it is plain http to another
  // machine (reports carry the user's name and the documents' addresses: https only, except
  // to this machine).
  static std::optional<CrashReportDsn> parse(const std::string& dsn);
};

// Delivers one event; answers the HTTP status, or nothing when no answer arrived.
using CrashReportTransport = std::function<std::optional<long>(
    const std::string& url, const std::vector<std::string>& headers, const std::string& body)>;

struct HttpRequest;
struct HttpResult;

// Delivery through the agent's own server session (its proxies, proxy credentials and TLS
// trust), by a sender such as ServerSession::unattended_sender().
CrashReportTransport crash_report_transport_through(std::function<HttpResult(HttpRequest)> sender);

struct CrashReportEvent {
  std::string level;  // "error", "fatal"
  std::string logger;
  std::string message;
  nlohmann::json extra = nullptr;             // the record's extra map
  std::optional<std::string> exception_type;  // when an exception is attached
  std::optional<std::string> exception_value;
  std::string stack_trace;
};

class CrashReporter {
 public:
  struct Options {
    CrashReportDsn dsn;
    std::string release;
    std::string username;
    std::map<std::string, std::string> tags;
    std::size_t max_breadcrumbs = 100;
    std::size_t max_queued = 30;
  };

  // Without a transport, events wait in the queue until set_transport() gives one.
  CrashReporter(Options options, CrashReportTransport transport = {});
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  void set_transport(CrashReportTransport transport);
  void add_breadcrumb(const std::string& level, const std::string& logger,
                      const std::string& message);
  void capture(const CrashReportEvent& event);
  // Waits until the queue is empty or the time is up; true when everything was delivered.
  bool flush(std::chrono::milliseconds timeout);

  // The JSON document for an event, as it would be sent (tests, diagnostics).
  nlohmann::json build_event(const CrashReportEvent& event);

 private:
  void run();

  Options options_;
  CrashReportTransport transport_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<nlohmann::json> breadcrumbs_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Masks credential members (jwt, auth, cookie, Authorization, tokens, passwords) anywhere in a
// JSON value and scrubs every text in it.
nlohmann::json scrub_json(const nlohmann::json& value);

}  // namespace dovrin
