// The agent's settings on Windows: values of the registry key kSettingsKey (and of its subkeys
// Editors\<extension>), the current user's over the machine's, so that an administrator can set a
// value for everyone and a user can still override it. Every reader opens the keys afresh, so a
// changed value is seen at the next read without a restart. All keys are opened in the 64-bit view.
//
// Also here: the shell value written once at start-up, and the system proxy configuration.
//
// Threads: main thread only (the registry itself is safe, but nothing here needs more).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "dovrin/osadapter.hpp"

namespace dovrin::win32 {

inline constexpr const wchar_t* kSettingsKey = L"Software\\Tolvaro AG\\Dovrin\\Settings";
// Program types that the Internet Explorer application object may open without the attachment
// prompt: our documents are one of them.
inline constexpr const wchar_t* kAttachmentExecuteKey =
    L"Software\\Microsoft\\Windows\\Shell\\AttachmentExecute\\"
    L"{0002DF01-0000-0000-C000-000000000046}";
inline constexpr const wchar_t* kAttachmentExecuteValue = L"Dovrin.Document.1";
inline constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A registry value as the core sees it: REG_SZ and REG_EXPAND_SZ (unexpanded) as UTF-8 text,
// REG_DWORD and REG_QWORD as a number. Values of other types read as missing through `get`.
using Value = dovrin::Settings::Value;

// DPAPI for the current user, with 16 random letters and digits as entropy stored in front:
// entropy (16 ASCII bytes), then CryptProtectData's output over the UTF-8 text.
std::vector<unsigned char> protect_text(const std::string& text);
// The text again; throws std::system_error when the value is too short or DPAPI refuses it.
std::string unprotect_text(const std::vector<unsigned char>& value);

// One open registry key, or none when it does not exist.
class RegistrySettings {
 public:
  RegistrySettings(const RegistrySettings&) = delete;
  RegistrySettings& operator=(const RegistrySettings&) = delete;
  RegistrySettings(RegistrySettings&& other) noexcept;
  RegistrySettings& operator=(RegistrySettings&& other) noexcept;
  virtual ~RegistrySettings();

  bool exists() const { return key_ != nullptr; }

  // The value's data; nothing when the key or the value is missing or the value is neither
  // text nor a number.
  std::optional<Value> get(const std::wstring& name) const;
  // The raw data of a binary (or any) value; nothing when the key or the value is missing.
  std::optional<std::vector<unsigned char>> get_binary(const std::wstring& name) const;
  // Every text and number value of the key, in the registry's order.
  std::vector<std::pair<std::wstring, Value>> values() const;
  // Writes a REG_SZ value (UTF-8 text). Throws std::system_error when the key is missing or not
  // open for writing.
  void set(const std::wstring& name, const std::string& text);
  // Writes a REG_BINARY value; throws as `set` does.
  void set_binary(const std::wstring& name, const std::vector<unsigned char>& data);
  // Removes a value; a missing one is no error. Throws as `set` does.
  void remove(const std::wstring& name);
  // A secret, encrypted for the current Windows user (protect_text), as a binary value.
  void set_encrypted(const std::wstring& name, const std::string& text);
  // The secret again; nothing when the key or the value is missing. Throws std::system_error
  // when it cannot be decrypted (another user's value, or a damaged one).
  std::optional<std::string> get_decrypted(const std::wstring& name) const;

 protected:
  RegistrySettings() = default;
  // Opens `path` under `hive` for reading; stays empty when the key does not exist.
  void open(HKEY hive, const std::wstring& path);
  // Creates `path` under `hive` when missing and opens it for reading and writing; throws
  // std::system_error when that fails.
  void create(HKEY hive, const std::wstring& path);

 private:
  HKEY key_ = nullptr;
};

// The machine's key, read-only.
class SystemSettings : public RegistrySettings {
 public:
  explicit SystemSettings(const std::wstring& key = kSettingsKey);
};

// The current user's key: read-only (empty when missing), or created when missing and writable.
class UserSettings : public RegistrySettings {
 public:
  explicit UserSettings(const std::wstring& key = kSettingsKey, bool read_only = false);
};

// The user's value when it exists (an empty text included: it shadows the machine's), else the
// machine's, else the default.
class UserSystemSettings {
 public:
  explicit UserSystemSettings(std::wstring key = kSettingsKey);
  std::optional<Value> get(const std::wstring& name, std::optional<Value> def = std::nullopt) const;

 private:
  std::wstring key_;
};

// Every text and number value of the key, the machine's first and the user's over them: what the
// adapter's settings() answers to the core. Registry names are case-insensitive, so a user value
// replaces a machine value of the same name in any case, and the names the core reads are
// answered in their usual spelling ("debuglog" as "DebugLog").
dovrin::Settings read_settings(const std::wstring& key = kSettingsKey);

// Writes kAttachmentExecuteValue (REG_DWORD 0) under kAttachmentExecuteKey of the current user,
// only when missing: a value set there already is left as it is. Throws std::system_error when
// the key cannot be created or the value not written.
void create_user_specific_settings();

// The system proxy configuration: WinHttpGetIEProxyConfigForCurrentUser, with auto-discovery
// taken from the DefaultConnectionSettings blob of the current user when it exists.
dovrin::ProxySettings get_proxy_settings();

// The pure part of get_proxy_settings: the answers of the WinHTTP query (texts nothing when not
// configured) and the DefaultConnectionSettings blob (nothing when missing).
//
// The proxy list holds entries separated by ";" or blanks, each classified by its "=":
// "http=host:port" and "https=host:port" name one scheme's proxy (other schemes are ignored, a
// later entry for a scheme replaces an earlier one); a bare "host:port" is the proxy of both
// schemes unless they have entries of their own. A proxy without "scheme://" gets "http://".
// The bypass list's ";" become ",".
dovrin::ProxySettings proxy_settings_from(
    bool auto_detect, const std::optional<std::string>& auto_config_url,
    const std::optional<std::string>& proxy_list, const std::optional<std::string>& bypass_list,
    const std::optional<std::vector<unsigned char>>& default_connection_settings);

}  // namespace dovrin::win32
