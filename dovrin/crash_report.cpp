/*
 * Parses crash-report project addresses, masks credentials in event data, and delivers events from
 * a background worker thread. build_event turns an event into a scrubbed JSON document carrying
 * the current breadcrumb trail. capture serialises that document into a bounded queue, and run
 * takes the payloads one at a time and hands each to the transport outside the lock. mutex_ guards
 * the queue, the breadcrumbs, the transport and the sending_ and stopping_ flags. wake_ rouses the
 * worker, and idle_ rouses flush once the queue is empty and no send is in flight.
 */
#include "dovrin/crash_report.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "dovrin/text.hpp"
#include "dovrin/version.hpp"

namespace dovrin {

namespace {

bool is_credential_key(const std::string& key) {
  static const char* const kKeys[] = {
      "jwt",      "auth",  "cookie",    "authorization", "proxy-authorization",
      "password", "token", "set-cookie"};
  // Names are lowercased before the exact comparison, so "Authorization" and "AUTH" both match.
  std::string lower = to_lower_ascii(key);
  for (const char* k : kKeys) {
    if (lower == k) {
      return true;
    }
  }
  // Suffix matches catch names such as "refresh_token" or "x-csrf-token"; "lock-token" alone is
  // exempted.
  return lower.ends_with("_token") || lower.ends_with("-token") ? lower != "lock-token" : false;
}

// "127.0.0.1:9000", "[::1]:9000", "localhost".
bool is_loopback_host(const std::string& host_and_port) {
  std::string host = to_lower_ascii(host_and_port);
  // For a bracketed IPv6 host only [::1] counts, with or without a port: "[::1]:9000" is loopback.
  if (host.starts_with("[")) {
    return host.starts_with("[::1]");
  }
  host = host.substr(0, host.find(':'));
  return host == "localhost" ||
         (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<CrashReportDsn> CrashReportDsn::parse(const std::string& dsn) {
  auto scheme_end = dsn.find("://");
  if (scheme_end == std::string::npos) {
    return std::nullopt;
  }
  std::string scheme = to_lower_ascii(dsn.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  std::string rest = dsn.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string key = rest.substr(0, at);
  if (auto colon = key.find(':'); colon != std::string::npos) {
    // "0123...cdef:secret@host/1" keeps only the 32 digits before the colon.
    key.resize(colon);  // a secret key part is obsolete and never sent
  }
  if (key.size() != 32 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  std::string host_and_path = rest.substr(at + 1);
  auto last_slash = host_and_path.rfind('/');
  // A slash at position 0 would leave no host before the project number.
  if (last_slash == std::string::npos || last_slash == 0) {
    return std::nullopt;
  }
  std::string project = host_and_path.substr(last_slash + 1);
  if (project.empty() || project.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::string base = host_and_path.substr(0, last_slash);  // host[:port][/path]
  if (base.find_first_of("?#@ ") != std::string::npos) {
    return std::nullopt;
  }
  if (scheme == "http" && !is_loopback_host(base.substr(0, base.find('/')))) {
    return std::nullopt;
  }
  return CrashReportDsn{scheme + "://" + base + "/api/" + project + "/store/", to_lower_ascii(key),
                        project};
}

nlohmann::json scrub_json(const nlohmann::json& value) {
  if (value.is_string()) {
    return scrub_secrets(value.get<std::string>());
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) {
      // A credential member is masked whole rather than searched: a string keeps mask_secret's
      // form and any other non-null value, objects included, becomes "[redacted]"; null reaches
      // the else branch and stays null.
      if (is_credential_key(k) && !v.is_null()) {
        out[k] = v.is_string() ? nlohmann::json(mask_secret(v.get<std::string>()))
                               : nlohmann::json("[redacted]");
      } else {
        out[k] = scrub_json(v);
      }
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) {
      out.push_back(scrub_json(v));
    }
    return out;
  }
  // Numbers, booleans and null pass through unchanged.
  return value;
}

CrashReporter::CrashReporter(Options options, CrashReportTransport transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  worker_ = std::thread([this] { run(); });
}

CrashReporter::~CrashReporter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The worker checks stopping_ only between sends, so join waits for any send that is under way.
  wake_.notify_all();
  worker_.join();
}

void CrashReporter::set_transport(CrashReportTransport transport) {
  {
    std::lock_guard lock(mutex_);
    transport_ = std::move(transport);
  }
  // Wakes a worker that holds queued events but was waiting for a transport.
  wake_.notify_all();
}

void CrashReporter::add_breadcrumb(const std::string& level, const std::string& logger,
                                   const std::string& message) {
  nlohmann::json crumb = {{"timestamp", now_seconds()},
                          {"level", level},
                          {"category", logger},
                          {"message", scrub_secrets(message)}};
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  // The oldest crumbs go first: with max_breadcrumbs at 100, the 101st crumb pushes out the first.
  while (breadcrumbs_.size() > options_.max_breadcrumbs) {
    breadcrumbs_.pop_front();
  }
}

nlohmann::json CrashReporter::build_event(const CrashReportEvent& event) {
  nlohmann::json body = {
      {"event_id", random_hex(16)},
      {"timestamp", now_seconds()},
      {"platform", "native"},
      {"level", event.level},
      {"logger", event.logger},
      {"release", options_.release},
      {"user", {{"username", options_.username}}},
      {"tags", options_.tags},
      {"message", {{"formatted", scrub_secrets(event.message)}}},
      {"sdk", {{"name", "dovrin.crash-report"}, {"version", version_info().version}}},
  };
  if (!event.extra.is_null()) {
    nlohmann::json extra = scrub_json(event.extra);
    // The fingerprint is taken from the scrubbed copy and also stays inside extra.
    if (extra.is_object() && extra.contains("fingerprint") && extra["fingerprint"].is_array()) {
      body["fingerprint"] = extra["fingerprint"];
    }
    body["extra"] = std::move(extra);
  }
  if (event.exception_type) {
    nlohmann::json exception = {{"type", *event.exception_type},
                                {"value", scrub_secrets(event.exception_value.value_or(""))}};
    if (!event.stack_trace.empty()) {
      exception["stacktrace_text"] = event.stack_trace;
    }
    body["exception"] = {{"values", nlohmann::json::array({exception})}};
  }
  // The lock is held only for copying the trail; everything above runs without it.
  std::lock_guard lock(mutex_);
  body["breadcrumbs"] = {{"values", nlohmann::json(breadcrumbs_)}};
  return body;
}

void CrashReporter::capture(const CrashReportEvent& event) {
  std::string payload =
      build_event(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::lock_guard lock(mutex_);
    // When the queue is full, the new report is the one dropped.
    if (queue_.size() >= options_.max_queued) {
      return;  // the service is not keeping up; older reports carry the story already
    }
    queue_.push_back(std::move(payload));
  }
  wake_.notify_all();
}

bool CrashReporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Answers false on timeout, which is also what happens while queued events have no transport.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void CrashReporter::run() {
  std::vector<std::string> headers = {
      "Content-Type: application/json",
      fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=dovrin/{}, sentry_key={}",
                  options_.release, options_.dsn.public_key)};
  std::unique_lock lock(mutex_);
  for (;;) {
    // The worker wakes for stopping_, or for a payload together with a transport to send it.
    wake_.wait(lock, [this] { return stopping_ || (!queue_.empty() && transport_); });
    if (stopping_) {
      return;  // whatever is still queued is dropped; flush() first to deliver it
    }
    std::string payload = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    // The worker sends with a copy, so set_transport may replace transport_ while a send runs.
    CrashReportTransport transport = transport_;
    lock.unlock();
    try {
      // The returned status is not looked at, and the payload is not queued again.
      transport(options_.dsn.store_url, headers, payload);
    } catch (...) {  // NOLINT(bugprone-empty-catch): delivery is best effort
    }
    lock.lock();
    sending_ = false;
    // idle_ is signalled only once the queue has drained, which is the condition flush waits for.
    if (queue_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace dovrin
