/*
 * Reads and writes the agent's registry settings and the current user's proxy configuration.
 * RegistrySettings owns one open key handle, which passes on through moves and is closed on
 * destruction; it turns raw value data into the core's text and number values and keeps secrets as
 * DPAPI-protected blobs led by random entropy. SystemSettings opens its key in the machine hive
 * and UserSettings in the user's. UserSystemSettings looks a name up in the user key first, then
 * the machine key, then the default. read_settings merges both hives with user values winning, and
 * get_proxy_settings combines WinHTTP's view of the proxy configuration with the
 * connection-settings blob, parsed by proxy_settings_from into one proxy per scheme.
 */
#include "dovrin/win32/settings.hpp"

#include <windows.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include <bcrypt.h>
#include <dpapi.h>
#include <winhttp.h>

#include "dovrin/connect_xml.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// The names the core asks read_settings for, in the spelling it uses.
constexpr const char* kKnownNames[] = {
    "AlwaysMoveToTrash",   "AppDataDirFolderId", "CrashReportEndpoint",    "DebugLog",
    "SSLDisableCertStore", "SSLSecurityLevel",   kDeferredTokenKeySetting,
};

// protect_text writes this many entropy characters before the DPAPI output, and unprotect_text
// splits a value at the same offset, so both must agree on it.
constexpr DWORD kEntropySize = 16;

[[noreturn]] void throw_registry_error(LSTATUS status, const std::string& what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

// The raw data of a value with its type; nothing when it is missing.
std::optional<std::pair<DWORD, std::vector<unsigned char>>> query(HKEY key,
                                                                  const std::wstring& name) {
  // A RegistrySettings whose key could not be opened holds a null handle, and every read through
  // it gives nothing instead of an error.
  if (key == nullptr) {
    return std::nullopt;
  }
  std::vector<unsigned char> data(256);
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    // On ERROR_MORE_DATA, size holds the bytes needed: a 600-byte value read into 256 bytes grows
    // the buffer to 600, and a need below double the buffer grows it to double.
    if (status == ERROR_MORE_DATA) {
      data.resize(std::max<std::size_t>(size, data.size() * 2));
      continue;  // the value may have grown meanwhile: ask again
    }
    if (status != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // After success, size is the number of bytes actually written, so the unused tail of the
    // buffer is dropped.
    data.resize(size);
    return std::make_pair(type, std::move(data));
  }
}

// Text and numbers as the core sees them; other types nothing.
std::optional<Value> to_value(DWORD type, const std::vector<unsigned char>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The byte count is divided by the character size, so an odd trailing byte is ignored: 11
      // bytes give 5 characters and 10 copied bytes.
      std::wstring text(data.size() / sizeof(wchar_t), L'\0');
      std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(text.size() * 2),
                reinterpret_cast<unsigned char*>(text.data()));
      // Stored with or without its terminator (or several): the text ends at the first one.
      text.resize(std::wcslen(text.c_str()));
      return Value(narrow(text));
    }
    case REG_DWORD:
      // Data shorter than its type's size gives nothing rather than reading past its end.
      if (data.size() >= sizeof(DWORD)) {
        DWORD number = 0;
        std::copy_n(data.begin(), sizeof number, reinterpret_cast<unsigned char*>(&number));
        return Value(static_cast<std::int64_t>(number));
      }
      return std::nullopt;
    case REG_QWORD:
      if (data.size() >= sizeof(std::uint64_t)) {
        std::uint64_t number = 0;
        std::copy_n(data.begin(), sizeof number, reinterpret_cast<unsigned char*>(&number));
        return Value(static_cast<std::int64_t>(number));
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string with_scheme(const std::string& proxy) {
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

std::vector<std::string> split_proxy_list(const std::string& list) {
  std::vector<std::string> entries;
  std::string current;
  for (char c : list) {
    // Semicolons and whitespace both separate, and runs of them yield no empty entries: "a;; b"
    // gives "a" and "b".
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) {
        entries.push_back(std::move(current));
        current.clear();
      }
    } else {
      current += c;
    }
  }
  if (!current.empty()) {
    entries.push_back(std::move(current));
  }
  return entries;
}

std::optional<std::string> take_global(LPWSTR text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string result = narrow(text);
  // WinHTTP allocates these strings with GlobalAlloc, so each is freed with GlobalFree once it has
  // been converted.
  GlobalFree(text);
  return result;
}

}  // namespace

// The source is left with a null handle, so only one destructor closes the key.
RegistrySettings::RegistrySettings(RegistrySettings&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}

RegistrySettings& RegistrySettings::operator=(RegistrySettings&& other) noexcept {
  // A self-move leaves the handle alone; otherwise the key this object held is closed before it
  // takes the other's.
  if (this != &other) {
    if (key_ != nullptr) {
      RegCloseKey(key_);
    }
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

RegistrySettings::~RegistrySettings() {
  if (key_ != nullptr) {
    RegCloseKey(key_);
  }
}

void RegistrySettings::open(HKEY hive, const std::wstring& path) {
  HKEY key = nullptr;
  // Failure is not reported: key_ keeps its value, null for a new object, and reads then answer
  // nothing. KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process.
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    key_ = key;
  }
}

void RegistrySettings::create(HKEY hive, const std::wstring& path) {
  HKEY key = nullptr;
  // Unlike open, this creates the key when it is missing and throws when neither is possible.
  LSTATUS status = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0,
                                   KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    throw_registry_error(status, "Cannot create the registry key " + narrow(path));
  }
  key_ = key;
}

std::optional<Value> RegistrySettings::get(const std::wstring& name) const {
  auto raw = query(key_, name);
  return raw ? to_value(raw->first, raw->second) : std::nullopt;
}

std::optional<std::vector<unsigned char>> RegistrySettings::get_binary(
    const std::wstring& name) const {
  // Returns the raw bytes of any value type, not only REG_BINARY.
  auto raw = query(key_, name);
  if (!raw) {
    return std::nullopt;
  }
  return std::move(raw->second);
}

std::vector<std::pair<std::wstring, Value>> RegistrySettings::values() const {
  std::vector<std::pair<std::wstring, Value>> result;
  if (key_ == nullptr) {
    return result;
  }
  DWORD max_name = 0;
  DWORD max_data = 0;
  if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &max_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return result;
  }
  // The name length RegQueryInfoKeyW reports excludes the terminator, hence the one extra
  // character; the data buffer gets room for one more wide character.
  std::wstring name(max_name + 1, L'\0');
  std::vector<unsigned char> data(max_data + sizeof(wchar_t));
  for (DWORD index = 0;;) {
    auto name_size = static_cast<DWORD>(name.size());
    auto data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LSTATUS status = RegEnumValueW(key_, index, name.data(), &name_size, nullptr, &type,
                                   data.data(), &data_size);
    // The index is advanced only after a successful read, so the retry reads the same value again.
    if (status == ERROR_MORE_DATA) {
      // A value grew since the sizes were asked for: make room and read the same index again.
      name.resize(name.size() * 2 + 256);
      data.resize(std::max<std::size_t>(data_size, data.size() * 2));
      continue;
    }
    if (status != ERROR_SUCCESS) {
      // Any other error also ends the enumeration, and the values read so far are returned.
      break;  // ERROR_NO_MORE_ITEMS
    }
    ++index;
    std::vector<unsigned char> bytes(data.begin(), data.begin() + data_size);
    // Values of types to_value does not convert, such as binary data, are left out of the list.
    if (auto value = to_value(type, bytes)) {
      result.emplace_back(name.substr(0, name_size), std::move(*value));
    }
  }
  return result;
}

void RegistrySettings::set(const std::wstring& name, const std::string& text) {
  if (key_ == nullptr) {
    throw_registry_error(ERROR_FILE_NOT_FOUND, "Cannot write " + narrow(name));
  }
  std::wstring wide = widen(text);
  LSTATUS status =
      RegSetValueExW(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                     static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    throw_registry_error(status, "Cannot write " + narrow(name));
  }
}

void RegistrySettings::set_binary(const std::wstring& name, const std::vector<unsigned char>& data) {
  if (key_ == nullptr) {
    throw_registry_error(ERROR_FILE_NOT_FOUND, "Cannot write " + narrow(name));
  }
  LSTATUS status = RegSetValueExW(key_, name.c_str(), 0, REG_BINARY, data.data(),
                                  static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS) {
    throw_registry_error(status, "Cannot write " + narrow(name));
  }
}

void RegistrySettings::remove(const std::wstring& name) {
  if (key_ == nullptr) {
    throw_registry_error(ERROR_FILE_NOT_FOUND, "Cannot remove " + narrow(name));
  }
  LSTATUS status = RegDeleteValueW(key_, name.c_str());
  // Removing a value that does not exist is not an error.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    throw_registry_error(status, "Cannot remove " + narrow(name));
  }
}

void RegistrySettings::set_encrypted(const std::wstring& name, const std::string& text) {
  set_binary(name, protect_text(text));
}

std::optional<std::string> RegistrySettings::get_decrypted(const std::wstring& name) const {
  auto data = get_binary(name);
  if (!data) {
    return std::nullopt;
  }
  // A missing value gives nothing, while a value too short or one DPAPI cannot decrypt throws from
  // unprotect_text.
  return unprotect_text(*data);
}

std::vector<unsigned char> protect_text(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
  // New entropy for every write: 16 characters, each uniformly drawn (bytes from 248 up are
  // dropped, so that the remainder by 62 has no bias).
  std::vector<unsigned char> value;
  // 256 / 62 * 62 is 248, so bytes 0 to 247 map four each onto the 62 characters: byte 70 gives 70
  // % 62 = 8, which is 'I'. Batches of 32 bytes are drawn until 16 characters are kept.
  while (value.size() < kEntropySize) {
    unsigned char random[32];
    NTSTATUS status = BCryptGenRandom(nullptr, random, sizeof random,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      throw std::system_error(static_cast<int>(status), std::system_category(),
                              "No random numbers for the entropy");
    }
    for (unsigned char byte : random) {
      if (byte < 256 / kAlphabetSize * kAlphabetSize && value.size() < kEntropySize) {
        value.push_back(static_cast<unsigned char>(kAlphabet[byte % kAlphabetSize]));
      }
    }
  }
  DATA_BLOB in{static_cast<DWORD>(text.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB entropy{kEntropySize, value.data()};
  DATA_BLOB out{};
  // Without CRYPTPROTECT_LOCAL_MACHINE the blob is bound to the current Windows user, so only that
  // user can decrypt it, and only with the same entropy.
  if (!CryptProtectData(&in, L"", &entropy, nullptr, nullptr, 0, &out)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CryptProtectData");
  }
  // The stored value is the 16 entropy characters followed by the DPAPI blob, whose buffer DPAPI
  // allocated and LocalFree releases.
  value.insert(value.end(), out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return value;
}

std::string unprotect_text(const std::vector<unsigned char>& value) {
  // At least one byte must follow the entropy: a value of exactly 16 bytes is rejected.
  if (value.size() <= kEntropySize) {
    throw std::system_error(ERROR_INVALID_DATA, std::system_category(),
                            "CryptUnprotectData: the value is too short");
  }
  // The copy exists because DATA_BLOB takes non-const pointers.
  std::vector<unsigned char> copy(value);
  DATA_BLOB entropy{kEntropySize, copy.data()};
  DATA_BLOB in{static_cast<DWORD>(copy.size() - kEntropySize), copy.data() + kEntropySize};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &out)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CryptUnprotectData");
  }
  std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The plain text is wiped from DPAPI's buffer before it is freed; only the returned string still
  // holds it.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return text;
}

SystemSettings::SystemSettings(const std::wstring& key) {
  open(HKEY_LOCAL_MACHINE, key);
}

UserSettings::UserSettings(const std::wstring& key, bool read_only) {
  if (read_only) {
    // Read-only access only opens the user key, so reading a setting never creates a key.
    open(HKEY_CURRENT_USER, key);
  } else {
    create(HKEY_CURRENT_USER, key);
  }
}

UserSystemSettings::UserSystemSettings(std::wstring key) : key_(std::move(key)) {}

std::optional<Value> UserSystemSettings::get(const std::wstring& name,
                                             std::optional<Value> def) const {
  // For example, an Editor set in both hives comes from the user's; the default is used only when
  // neither hive has the name.
  std::optional<Value> value = UserSettings(key_, true).get(name);
  if (!value) {
    value = SystemSettings(key_).get(name);
  }
  if (!value) {
    value = std::move(def);
  }
  // Values may be secrets: only whether one was found is logged.
  main_logger()->debug("UserSystemSettings#get() -> {} [name={}]", value ? "found" : "None",
                       narrow(name));
  return value;
}

// Machine "debuglog"=1 and user "DebugLog"=0 both fold to "debuglog", and the user's insert comes
// later, so the result is "DebugLog"=0. A name outside kKnownNames keeps the spelling of the hive
// written last.
dovrin::Settings read_settings(const std::wstring& key) {
  // Keyed by the lower-case name; the answer carries the spelling the core reads.
  std::map<std::string, std::pair<std::string, Value>> merged;
  auto add_all = [&merged](const RegistrySettings& settings) {
    for (auto& [wide_name, value] : settings.values()) {
      std::string name = narrow(wide_name);
      std::string folded = to_lower_ascii(name);
      for (const char* known : kKnownNames) {
        if (to_lower_ascii(known) == folded) {
          name = known;
          break;
        }
      }
      merged.insert_or_assign(folded, std::make_pair(std::move(name), std::move(value)));
    }
  };
  // The order matters: the machine hive first and the user's second, so insert_or_assign lets user
  // values win.
  add_all(SystemSettings(key));
  add_all(UserSettings(key, true));
  dovrin::Settings settings;
  for (auto& [folded, entry] : merged) {
    settings.set(entry.first, std::move(entry.second));
  }
  return settings;
}

void create_user_specific_settings() {
  // Opening the settings writable creates the key if it is missing, which the RegOpenKeyExW call
  // below needs in order to succeed.
  UserSettings settings(kAttachmentExecuteKey);
  // get_binary answers for a value of any type, so an existing DWORD counts as set and is left
  // alone.
  if (settings.get_binary(kAttachmentExecuteValue)) {
    return;  // whatever was set there stays
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kAttachmentExecuteKey, 0,
                                 KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (status == ERROR_SUCCESS) {
    DWORD zero = 0;
    status = RegSetValueExW(key, kAttachmentExecuteValue, 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&zero), sizeof zero);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    throw_registry_error(status, "Cannot write the attachment-execute value");
  }
  main_logger()->debug("create_user_specific_settings() -> wrote {}",
                       narrow(kAttachmentExecuteValue));
}

dovrin::ProxySettings proxy_settings_from(
    bool auto_detect, const std::optional<std::string>& auto_config_url,
    const std::optional<std::string>& proxy_list, const std::optional<std::string>& bypass_list,
    const std::optional<std::vector<unsigned char>>& default_connection_settings) {
  dovrin::ProxySettings settings;
  // Byte 8 is the low byte of the connection flags; 0x08 is "detect settings automatically".
  // It is what the user sees in the connection settings, so it wins over the query's flag.
  if (default_connection_settings && default_connection_settings->size() >= 9) {
    settings.auto_discovery = ((*default_connection_settings)[8] & 0x08) != 0;
  } else {
    settings.auto_discovery = auto_detect;
  }
  if (auto_config_url && !auto_config_url->empty()) {
    settings.auto_config_url = auto_config_url;
  }
  if (proxy_list && !proxy_list->empty()) {
    // Each entry on its own: "scheme=host:port" names the proxy of one scheme, a bare
    // "host:port" the proxy of every scheme that has no entry of its own (the first one counts:
    // the others are fallbacks). Other schemes are ignored.
    std::optional<std::string> for_all;
    for (const auto& entry : split_proxy_list(*proxy_list)) {
      auto equals = entry.find('=');
      if (equals == std::string::npos) {
        if (!for_all) {
          for_all = with_scheme(entry);
        }
        continue;
      }
      std::string scheme = to_lower_ascii(entry.substr(0, equals));
      std::string proxy = entry.substr(equals + 1);
      // Anything after a second "=" is cut: "http=a=b" names the proxy "a".
      proxy = proxy.substr(0, proxy.find('='));
      if ((scheme == "http" || scheme == "https") && !proxy.empty()) {
        settings.proxies[scheme] = with_scheme(proxy);
      }
    }
    if (for_all) {
      settings.proxies.try_emplace("http", *for_all);
      settings.proxies.try_emplace("https", *for_all);
    }
  }
  if (bypass_list && !bypass_list->empty()) {
    std::string no_proxy = *bypass_list;
    // "localhost;*.local" becomes "localhost,*.local".
    std::replace(no_proxy.begin(), no_proxy.end(), ';', ',');
    settings.no_proxy = std::move(no_proxy);
  }
  return settings;
}

dovrin::ProxySettings get_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;
  std::optional<std::string> proxy_list;
  std::optional<std::string> bypass_list;
  // When the call fails, every value stays empty or false, so only the connection-settings blob
  // can still turn on auto discovery.
  if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    auto_detect = config.fAutoDetect != FALSE;
    auto_config_url = take_global(config.lpszAutoConfigUrl);
    proxy_list = take_global(config.lpszProxy);
    bypass_list = take_global(config.lpszProxyBypass);
  } else {
    main_logger()->warn("WinHttpGetIEProxyConfigForCurrentUser failed with error {}.",
                        GetLastError());
  }
  auto blob = UserSettings(kConnectionsKey, true).get_binary(L"DefaultConnectionSettings");
  auto settings = proxy_settings_from(auto_detect, auto_config_url, proxy_list, bypass_list, blob);
  // The proxy list is logged through scrub_secrets; the other fields are logged as they are.
  main_logger()->debug(
      "get_proxy_settings() -> [auto_detect={}, auto_config_url={}, proxy={}, bypass={}, "
      "connection_settings={}]",
      auto_detect, auto_config_url.value_or("None"), scrub_secrets(proxy_list.value_or("None")),
      bypass_list.value_or("None"), blob ? "present" : "missing");
  return settings;
}

}  // namespace dovrin::win32
