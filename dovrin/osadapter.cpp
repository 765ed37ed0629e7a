#include "dovrin/osadapter.hpp"

namespace dovrin {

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
  return std::get<std::int64_t>(it->second) != 0;
}

}  // namespace dovrin
