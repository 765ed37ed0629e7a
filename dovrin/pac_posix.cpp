// PAC files on Linux: fetched by the session and evaluated with pacparser. pacparser keeps one
// global script engine, so evaluations are serialised and the engine reloads when another
// script is asked for.
#include <cstdlib>
#include <map>
#include <mutex>

#include <pacparser.h>

#include "dovrin/http.hpp"
#include "dovrin/log.hpp"
#include "dovrin/pac.hpp"

namespace dovrin {

namespace {

std::mutex g_engine_mutex;
std::string g_loaded_script;
bool g_engine_ready = false;

int quiet_errors(const char* /*fmt*/, va_list /*args*/) {
  return 0;
}

bool load_script(const std::string& script) {
  if (g_engine_ready && g_loaded_script == script) {
    return true;
  }
  if (g_engine_ready) {
    pacparser_cleanup();
    g_engine_ready = false;
  }
  pacparser_set_error_printer(quiet_errors);
  if (pacparser_init() == 0) {
    return false;
  }
  if (pacparser_parse_pac_string(script.c_str()) == 0) {
    pacparser_cleanup();
    return false;
  }
  g_loaded_script = script;
  g_engine_ready = true;
  return true;
}

std::vector<std::string> split_entries(const std::string& result) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= result.size()) {
    auto end = result.find(';', start);
    if (end == std::string::npos) {
      end = result.size();
    }
    entries.push_back(result.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Answers are remembered per URL: the synchronisation pass asks about the same addresses again
// and again, and pacparser leaks a few bytes with every answer (the string it returns can be
// the engine's own, so it cannot be freed).
class PacparserResolver final : public PacResolver {
 public:
  explicit PacparserResolver(std::string script) : script_(std::move(script)) {}

  std::vector<std::string> find_proxy(const std::string& url) override {
    std::lock_guard lock(g_engine_mutex);
    if (auto it = answers_.find(url); it != answers_.end()) {
      return it->second;
    }
    if (!load_script(script_)) {
      return {};
    }
    std::string host = host_of(url);
    const char* result = pacparser_find_proxy(url.c_str(), host.c_str());
    if (result == nullptr) {
      return {};
    }
    if (answers_.size() >= kMaxRemembered) {
      answers_.clear();
    }
    return answers_[url] = split_entries(result);
  }

 private:
  static constexpr std::size_t kMaxRemembered = 1024;
  std::string script_;
  std::map<std::string, std::vector<std::string>> answers_;
};

}  // namespace

std::unique_ptr<PacResolver> make_script_pac_resolver(const std::string& script) {
  {
    std::lock_guard lock(g_engine_mutex);
    if (!load_script(script)) {
      return nullptr;  // malformed: counts as no PAC file
    }
  }
  return std::make_unique<PacparserResolver>(script);
}

std::unique_ptr<PacResolver> make_pac_resolver(const ProxySettings& settings,
                                               HttpSession& session) {
  std::vector<std::string> candidates;
  if (settings.auto_config_url && !settings.auto_config_url->empty()) {
    candidates.push_back(*settings.auto_config_url);
  }
  if (settings.auto_discovery) {
    candidates.emplace_back("http://wpad/wpad.dat");
  }
  for (const auto& url : candidates) {
    if (auto script = fetch_pac_script(session, url)) {
      if (auto resolver = make_script_pac_resolver(*script)) {
        return resolver;
      }
      main_logger()->warn("PAC file {} is malformed; it is not used", url);
    }
  }
  return nullptr;
}

}  // namespace dovrin
