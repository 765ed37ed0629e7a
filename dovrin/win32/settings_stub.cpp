/*
 * Reads single registry values by name, the current user's before the machine's, each read opening
 * and closing the key in the 64-bit view. read_settings asks for four fixed names and copies the
 * ones found into the settings the core gets.
 */
#include "dovrin/win32/settings.hpp"
#include <windows.h>
#include "dovrin/win32/wide.hpp"
namespace dovrin::win32 {
namespace {
std::optional<Value> read_value(HKEY root, const std::wstring& key, const std::wstring& name) {
  HKEY h;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<Value> out;
  if (RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    // The size is in bytes; halving it gives wide characters, and the extra zeroed one ends text
    // stored without a terminator, so c_str stops there.
    std::wstring buf(size / 2 + 1, L'\0');
    if (RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS) {
      if (type == REG_SZ) out = narrow(std::wstring(buf.c_str()));
      else if (type == REG_DWORD) out = static_cast<std::int64_t>(*reinterpret_cast<DWORD*>(buf.data()));
    }
  }
  RegCloseKey(h);
  return out;
}
}  // namespace
std::optional<Value> UserSystemSettings::get(const std::wstring& name, std::optional<Value> def) const {
  // Any user value that reads, an empty text included, hides the machine's.
  if (auto v = read_value(HKEY_CURRENT_USER, key_, name)) return v;
  if (auto v = read_value(HKEY_LOCAL_MACHINE, key_, name)) return v;
  return def;
}
dovrin::Settings read_settings(const std::wstring& key) {
  dovrin::Settings s;
  for (const wchar_t* n : {L"DebugLog", L"AlwaysMoveToTrash", L"SSLDisableCertStore", L"SSLSecurityLevel"}) {
    if (auto v = UserSystemSettings(key).get(n)) s.set(narrow(n), *v);
  }
  return s;
}
void create_user_specific_settings() {}
}  // namespace dovrin::win32
