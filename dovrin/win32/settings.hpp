// TEMPORARY stand-in until the registry reader lands (not committed).
#pragma once
#include <optional>
#include <string>
#include "dovrin/osadapter.hpp"
#include "dovrin/win32/app_data.hpp"
namespace dovrin::win32 {
using Value = dovrin::Settings::Value;
class UserSystemSettings {
 public:
  explicit UserSystemSettings(std::wstring key = kSettingsKey) : key_(std::move(key)) {}
  std::optional<Value> get(const std::wstring& name, std::optional<Value> def = std::nullopt) const;
 private:
  std::wstring key_;
};
dovrin::Settings read_settings(const std::wstring& key = kSettingsKey);
void create_user_specific_settings();
}  // namespace dovrin::win32
