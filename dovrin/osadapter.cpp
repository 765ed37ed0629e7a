/*
 * Logs what adapters show, gives the default open-file test, and reads Settings values held as a
 * map from key to a variant of text or 64-bit number. text, as_text and is_set each look the key
 * up themselves and answer nothing or false for a missing key, while text_equals is built on text,
 * so it inherits its refusal to match numbers.
 */
#include "dovrin/osadapter.hpp"

#include <system_error>

#include "dovrin/file_time.hpp"
#include "dovrin/log.hpp"

namespace dovrin {

void log_shown(std::string_view kind, const std::string& title, const std::string& message,
               std::string_view answer) {
  // An empty answer picks the shorter format, so a blank answer is logged as if there were none.
  if (answer.empty()) {
    main_logger()->info("OSAdapter.{}() -> [title={}, message={}]", kind, title, message);
  } else {
    main_logger()->info("OSAdapter.{}() -> [title={}, message={}, answer={}]", kind, title, message,
                        answer);
  }
}

// The holder is never read or set here, and a missing path or one that is not a regular file
// answers false, its error swallowed.
bool OSAdapter::file_held_open(const std::filesystem::path& path, std::optional<long>* holder) {
  (void)holder;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return false;
  }
  // The exclusive open fails (and reads 0.0) while another program holds the file.
  auto time = ExclusiveFileTime::system().read(path);
  // An empty result from the read answers false, so only a read that returns exactly 0.0 counts as
  // held.
  return time && *time == 0.0;
}

std::optional<std::string> Settings::text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    return *s;
  }
  return std::nullopt;
}

std::optional<std::string> Settings::as_text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    return *s;
  }
  // A stored number is written by std::to_string, for example 42 as "42" and -7 as "-7".
  return std::to_string(std::get<std::int64_t>(it->second));
}

bool Settings::text_equals(const std::string& key, std::string_view expected) const {
  auto value = text(key);
  return value && *value == expected;
}

bool Settings::is_set(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    return false;
  }
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    return !s->empty();
  }
  // The number 0 is off here while the text "0" is on.
  return std::get<std::int64_t>(it->second) != 0;
}

}  // namespace dovrin
