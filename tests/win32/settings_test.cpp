// Registry settings: the user's values over the machine's, value types as the core sees them,
// the start-up value, and the translation of the system proxy configuration. Runs against the
// test prefix's registry, under a key of its own (the start-up value and the connection settings
// have fixed places: they are put back as they were).
#include "dovrin/win32/settings.hpp"
#include "dovrin/win32/application.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace dovrin::win32 {
namespace {

// A key of its own, deleted from both hives before and after each SettingsTest, so values left by
// an earlier or crashed run never reach a case.
const std::wstring kTestKey = L"Software\\Tolvaro AG\\Dovrin\\SettingsTest";

using Bytes = std::vector<unsigned char>;

// Creates the key when it is missing and writes the bytes unchanged under the given type.
// KEY_WOW64_64KEY puts the value in the 64-bit view whatever the test process's bitness.
void write_raw(HKEY hive, const std::wstring& key, const std::wstring& name, DWORD type,
               const void* data, std::size_t size) {
  HKEY handle = nullptr;
  // A fatal assertion here returns only from this helper; the caller goes on with its next write.
  ASSERT_EQ(RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                           static_cast<DWORD>(size)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void write_text(HKEY hive, const std::wstring& name, const std::wstring& text,
                DWORD type = REG_SZ) {
  // The size counts the terminating NUL: L"user" is 4 characters plus 1, times 2 bytes, so 10
  // bytes.
  write_raw(hive, kTestKey, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

void write_dword(HKEY hive, const std::wstring& name, DWORD value) {
  // Four bytes in the machine's order, little-endian on Windows, so 1 is stored as 01 00 00 00.
  write_raw(hive, kTestKey, name, REG_DWORD, &value, sizeof value);
}

// Both hives share kTestKey, so each case can put the user's and the machine's value of one name
// side by side.
class SettingsTest : public ::testing::Test {
 protected:
  // Clearing first as well lets a case start from absent keys even when a previous run ended
  // before its TearDown.
  void SetUp() override { TearDown(); }
  void TearDown() override {
    // Deleting a key that does not exist only returns an error code, which is ignored.
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestKey.c_str());
  }

  // The machine sets defaults; the user overrides some of them.
  void write_fixture() {
    write_text(HKEY_LOCAL_MACHINE, L"Both", L"machine");
    write_text(HKEY_CURRENT_USER, L"Both", L"user");
    write_text(HKEY_LOCAL_MACHINE, L"AlwaysMoveToTrash", L"1");
    // An empty text still counts as set, so the user's empty value hides the machine's value
    // rather than falling through to it.
    write_text(HKEY_CURRENT_USER, L"AlwaysMoveToTrash", L"");  // shadows the machine's "1"
    write_text(HKEY_LOCAL_MACHINE, L"DebugLog", L"1");         // for every user
    // A number for the user and a text for the machine: the user's value wins together with its
    // type, so the read gives the integer 1.
    write_dword(HKEY_CURRENT_USER, L"SSLDisableCertStore", 1);
    write_text(HKEY_LOCAL_MACHINE, L"SSLDisableCertStore", L"0");
    // 5'000'000'000 is above the 32-bit maximum of 4'294'967'295, so it can only come back intact
    // through the 64-bit path.
    std::uint64_t big = 5'000'000'000;
    write_raw(HKEY_CURRENT_USER, kTestKey, L"Quad", REG_QWORD, &big, sizeof big);
    // Expected back as written, with %TEMP% not expanded.
    write_text(HKEY_CURRENT_USER, L"Expand", L"%TEMP%\\x", REG_EXPAND_SZ);
    // Stored as UTF-16; the cases expect the same text as UTF-8 bytes.
    write_text(HKEY_CURRENT_USER, L"Umlaut", L"Gr\u00fc\u00dfe");
    const unsigned char blob[] = {1, 2, 3};
    write_raw(HKEY_CURRENT_USER, kTestKey, L"Binary", REG_BINARY, blob, sizeof blob);
    // Written without its terminator, as some tools do.
    write_raw(HKEY_LOCAL_MACHINE, kTestKey, L"Unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
  }
};

TEST_F(SettingsTest, UserValuesOverMachineValues) {
  write_fixture();
  UserSystemSettings settings(kTestKey);
  // Binary has no Value form: get gives nothing for it, and its bytes are read through get_binary
  // instead.
  const std::pair<const wchar_t*, std::optional<Value>> kCases[] = {
      {L"Both", Value("user")},
      {L"AlwaysMoveToTrash", Value("")},
      {L"alwaysmovetotrash", Value("")},  // registry names ignore case
      {L"DebugLog", Value("1")},
      {L"SSLDisableCertStore", Value(std::int64_t{1})},
      {L"Quad", Value(std::int64_t{5'000'000'000})},
      {L"Expand", Value("%TEMP%\\x")},
      {L"Umlaut", Value("Gr\xc3\xbc\xc3\x9f"
                        "e")},
      {L"Unterminated", Value("abc")},
      {L"Binary", std::nullopt},
      {L"Missing", std::nullopt},
  };
  for (const auto& [name, expected] : kCases) {
    // SCOPED_TRACE takes narrow text; the path converts the wide name.
    SCOPED_TRACE(std::filesystem::path(name).string());
    EXPECT_EQ(settings.get(name), expected);
  }
  // The default applies only to an absent name. An empty value is present and is returned instead
  // of the default.
  EXPECT_EQ(settings.get(L"Missing", Value("0")), Value("0"));
  EXPECT_EQ(settings.get(L"AlwaysMoveToTrash", Value("0")), Value(""));
  // With true, the handle does not create the key; see UserKeyCreatedOnlyWhenWritable.
  EXPECT_EQ(UserSettings(kTestKey, true).get_binary(L"Binary"), (Bytes{1, 2, 3}));
}

TEST_F(SettingsTest, ValuesAreReadAfreshOnEveryGet) {
  UserSystemSettings settings(kTestKey);
  // Reading from keys that do not exist gives nothing rather than failing.
  EXPECT_EQ(settings.get(L"DebugLog"), std::nullopt);  // neither key exists yet
  write_text(HKEY_LOCAL_MACHINE, L"DebugLog", L"1");
  // The same object sees each later write, so nothing is cached between calls.
  EXPECT_EQ(settings.get(L"DebugLog"), Value("1"));
  write_text(HKEY_CURRENT_USER, L"DebugLog", L"0");
  EXPECT_EQ(settings.get(L"DebugLog"), Value("0"));
}

TEST_F(SettingsTest, ReadSettingsMergesBothKeys) {
  write_fixture();
  // The same name in two spellings, one per hive. Registry names ignore case, so they name one
  // setting.
  write_text(HKEY_CURRENT_USER, L"SSLSECURITYLEVEL", L"1");
  write_dword(HKEY_LOCAL_MACHINE, L"SSLSecurityLevel", 2);
  write_text(HKEY_CURRENT_USER, L"Custom", L"x");

  Settings settings = read_settings(kTestKey);
  EXPECT_EQ(settings.text("Both"), "user");
  EXPECT_FALSE(settings.text_equals("AlwaysMoveToTrash", "1"));  // the user's "" shadows it
  EXPECT_TRUE(settings.text_equals("DebugLog", "1"));
  EXPECT_TRUE(settings.is_set("SSLDisableCertStore"));
  // One entry per registry name, the user's, under the spelling the core asks for.
  EXPECT_EQ(settings.text("SSLSecurityLevel"), "1");
  EXPECT_FALSE(settings.contains("SSLSECURITYLEVEL"));
  EXPECT_EQ(settings.text("Custom"), "x");
  EXPECT_FALSE(settings.contains("Binary"));
  // The fixture names nine values. Binary is dropped, leaving eight, and SSLSecurityLevel and
  // Custom make ten.
  EXPECT_EQ(settings.values().size(), 10u);

  // With the user's key gone, only the machine's values remain: its "1" for AlwaysMoveToTrash and
  // its DWORD 2 are visible now.
  RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey.c_str());
  settings = read_settings(kTestKey);
  EXPECT_TRUE(settings.text_equals("AlwaysMoveToTrash", "1"));
  EXPECT_EQ(settings.values().at("SSLSecurityLevel"), Value(std::int64_t{2}));
}

// A DWORD 1 is an integer Value. text_equals matches only text values, while as_text renders the
// number as "1".
TEST_F(SettingsTest, ANumberNeverEqualsAText) {
  write_dword(HKEY_CURRENT_USER, L"DebugLog", 1);
  Settings settings = read_settings(kTestKey);
  EXPECT_FALSE(settings.text_equals("DebugLog", "1"));
  EXPECT_EQ(settings.as_text("DebugLog"), "1");
}

TEST_F(SettingsTest, UserKeyCreatedOnlyWhenWritable) {
  // Opening with true leaves a missing key missing, and writing through such a handle throws.
  EXPECT_FALSE(UserSettings(kTestKey, true).exists());
  EXPECT_FALSE(SystemSettings(kTestKey).exists());
  EXPECT_EQ(SystemSettings(kTestKey).get(L"DebugLog"), std::nullopt);
  EXPECT_THROW(UserSettings(kTestKey, true).set(L"DebugLog", "1"), std::system_error);

  // Without the flag the key is created on construction.
  UserSettings writable(kTestKey);
  ASSERT_TRUE(writable.exists());
  // UTF-8 with an umlaut, ß and CRLF must come back byte for byte.
  writable.set(L"Comment",
               "Gr\xc3\xbc\xc3\x9f"
               "e\r\nzwei");
  EXPECT_EQ(UserSettings(kTestKey, true).get(L"Comment"), Value("Gr\xc3\xbc\xc3\x9f"
                                                                "e\r\nzwei"));
}

// The value lives under a fixed system key, so the test removes only the value itself, before and
// after, never the key.
TEST(StartUpValueTest, WrittenOnceAndNeverChanged) {
  auto remove = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kAttachmentExecuteKey, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueW(key, kAttachmentExecuteValue);
      RegCloseKey(key);
    }
  };
  remove();
  // On a missing value this writes a REG_DWORD 0. The type is checked apart from the bytes because
  // get_binary shows only the bytes.
  create_user_specific_settings();
  auto value = [] {
    return UserSettings(kAttachmentExecuteKey, true).get_binary(kAttachmentExecuteValue);
  };
  DWORD type = 0;
  // Null buffers make RegGetValueW report only the type.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kAttachmentExecuteKey, kAttachmentExecuteValue,
                         RRF_RT_ANY, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value(), (Bytes{0, 0, 0, 0}));

  // A value already present, here the user's 1, must survive a second call unchanged.
  DWORD one = 1;
  write_raw(HKEY_CURRENT_USER, kAttachmentExecuteKey, kAttachmentExecuteValue, REG_DWORD, &one,
            sizeof one);
  create_user_specific_settings();
  EXPECT_EQ(value(), (Bytes{1, 0, 0, 0}));  // the user's choice stays
  remove();
}

// DefaultConnectionSettings with the given connection flags in its byte 8.
Bytes connection_blob(unsigned char flags) {
  // A 12-byte head followed by three zero length fields of 4 bytes each, so proxy, bypass list and
  // script are all empty. Only byte 8, the flags, varies.
  Bytes blob(12 + 12, 0);
  blob[0] = 0x46;
  blob[8] = flags;
  return blob;
}

// Each row feeds proxy_settings_from directly, with no registry involved, and checks the four
// fields of the result.
TEST(ProxySettingsFromTest, Table) {
  using Proxies = std::map<std::string, std::string>;
  using Text = std::optional<std::string>;
  struct Case {
    const char* what;
    bool auto_detect;
    Text auto_config_url;
    Text proxy_list;
    Text bypass_list;
    std::optional<Bytes> blob;
    // Expected.
    bool auto_discovery;
    Text expected_url;
    Proxies proxies;
    Text no_proxy;
  };
  // The blob's 0x08 bit overrides the auto_detect argument both ways: 0x09 turns detection on
  // although auto_detect is false, and 0x01 turns it off. An 8-byte blob ends before the flags
  // byte, so auto_detect is used as passed.
  const Case kCases[] = {
      {"nothing configured", false, {}, {}, {}, {}, false, {}, {}, {}},
      {"one proxy for both schemes",
       false,
       {},
       "proxy:8080",
       {},
       {},
       false,
       {},
       {{"http", "http://proxy:8080"}, {"https", "http://proxy:8080"}},
       {}},
      {"a proxy with its scheme keeps it",
       false,
       {},
       "http://proxy:8080",
       {},
       {},
       false,
       {},
       {{"http", "http://proxy:8080"}, {"https", "http://proxy:8080"}},
       {}},
      {"per scheme, other schemes dropped",
       false,
       {},
       "http=p1:80;https=p2:443;ftp=p3:21",
       {},
       {},
       false,
       {},
       {{"http", "http://p1:80"}, {"https", "http://p2:443"}},
       {}},
      {"per scheme, one entry without a separator",
       false,
       {},
       "https=p2:443",
       {},
       {},
       false,
       {},
       {{"https", "http://p2:443"}},
       {}},
      {"a single per-scheme entry is that scheme's only",
       false,
       {},
       "http=proxy:3128",
       {},
       {},
       false,
       {},
       {{"http", "http://proxy:3128"}},
       {}},
      {"a bare entry for the schemes without their own",
       false,
       {},
       "p0:3128;https=p2:443;p9:1",
       {},
       {},
       false,
       {},
       {{"http", "http://p0:3128"}, {"https", "http://p2:443"}},
       {}},
      {"per scheme, blanks as separators and upper-case schemes",
       false,
       {},
       "HTTP=p1:80 https=p2:443",
       {},
       {},
       false,
       {},
       {{"http", "http://p1:80"}, {"https", "http://p2:443"}},
       {}},
      {"a later entry wins, text after a second = is cut",
       false,
       {},
       "http=p1:80;http=p4:81=junk",
       {},
       {},
       false,
       {},
       {{"http", "http://p4:81"}},
       {}},
      {"an empty entry is no proxy",
       false,
       {},
       "http=;https=p2:443;",
       {},
       {},
       false,
       {},
       {{"https", "http://p2:443"}},
       {}},
      {"empty texts are not configured", true, "", "", "", {}, true, {}, {}, {}},
      {"bypass list with <local>",
       false,
       {},
       {},
       "*.example.org;<local>",
       {},
       false,
       {},
       {},
       "*.example.org,<local>"},
      {"auto-config URL as it is",
       false,
       "http://wpad/proxy.pac",
       {},
       {},
       {},
       false,
       "http://wpad/proxy.pac",
       {},
       {}},
      {"detect flag of the blob wins when on",
       false,
       {},
       {},
       {},
       connection_blob(0x09),
       true,
       {},
       {},
       {}},
      {"detect flag of the blob wins when off",
       true,
       {},
       {},
       {},
       connection_blob(0x01),
       false,
       {},
       {},
       {}},
      {"a blob too short counts as missing", true, {}, {}, {}, Bytes(8, 0xff), true, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto settings =
        proxy_settings_from(c.auto_detect, c.auto_config_url, c.proxy_list, c.bypass_list, c.blob);
    EXPECT_EQ(settings.auto_discovery, c.auto_discovery);
    EXPECT_EQ(settings.auto_config_url, c.expected_url);
    EXPECT_EQ(settings.proxies, c.proxies);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
  }
}

// The whole path through WinHTTP's query, with blobs as the connection settings dialog writes
// them: version, counter, flags, then the proxy, the bypass list and the auto-config URL, each
// with its length in front.
Bytes connection_settings(unsigned char flags, const std::string& proxy,
                          const std::string& bypass, const std::string& config_url) {
  // Each text is written as a 4-byte little-endian length, then its bytes: "proxy:3128" becomes 0A
  // 00 00 00 followed by 10 characters.
  auto put = [](Bytes& blob, const std::string& text) {
    auto size = static_cast<std::uint32_t>(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&size);
    blob.insert(blob.end(), bytes, bytes + 4);
    blob.insert(blob.end(), text.begin(), text.end());
  };
  Bytes blob = {0x46, 0, 0, 0, 1, 0, 0, 0, flags, 0, 0, 0};
  put(blob, proxy);
  put(blob, bypass);
  put(blob, config_url);
  // 32 zero bytes follow the three texts, as in blobs the dialog writes.
  blob.resize(blob.size() + 32, 0);
  return blob;
}

// Writes the user's real connection settings and reads them back through get_proxy_settings, so
// each row shows the flags taking effect.
TEST(ProxySettingsTest, ReadFromTheConnectionSettings) {
  using Proxies = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Bytes blob;
    bool auto_discovery;
    std::optional<std::string> config_url;
    Proxies proxies;
    std::optional<std::string> no_proxy;
  };
  // Flags: 0x01 direct, 0x02 fixed proxy, 0x04 configuration script, 0x08 detect.
  const Case kCases[] = {
      {"direct", connection_settings(0x01, "", "", ""), false, {}, {}, {}},
      {"fixed proxy with a bypass list",
       connection_settings(0x03, "proxy.example.org:3128", "*.example.org;<local>", ""),
       false,
       {},
       {{"http", "http://proxy.example.org:3128"}, {"https", "http://proxy.example.org:3128"}},
       "*.example.org,<local>"},
      {"per-scheme entries",
       connection_settings(0x03, "http=p1:80;https=p2:443;ftp=p3:21", "", ""),
       false,
       {},
       {{"http", "http://p1:80"}, {"https", "http://p2:443"}},
       {}},
      {"one per-scheme entry", connection_settings(0x03, "http=proxy:3128", "", ""), false, {},
       {{"http", "http://proxy:3128"}}, {}},
      {"a configured proxy that is switched off",
       connection_settings(0x01, "proxy:3128", "", ""), false, {}, {}, {}},
      {"configuration script", connection_settings(0x05, "", "", "http://wpad/proxy.pac"), false,
       "http://wpad/proxy.pac", {}, {}},
      {"auto-detect", connection_settings(0x09, "", "", ""), true, {}, {}, {}},
  };
  // The user's blob is saved so it can be put back afterwards. If there was none, the last row's
  // blob stays in place.
  auto original = UserSettings(kConnectionsKey, true).get_binary(L"DefaultConnectionSettings");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // "switched off" uses 0x01 without the 0x02 bit, so the proxy text in the blob is ignored.
    write_raw(HKEY_CURRENT_USER, kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY,
              c.blob.data(), c.blob.size());
    auto settings = get_proxy_settings();
    EXPECT_EQ(settings.auto_discovery, c.auto_discovery);
    EXPECT_EQ(settings.auto_config_url, c.config_url);
    EXPECT_EQ(settings.proxies, c.proxies);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
  }
  if (original) {
    write_raw(HKEY_CURRENT_USER, kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY,
              original->data(), original->size());
  }
}

// The agent takes its proxies from the system only, whatever the environment says.
TEST(ProxyEnvironmentTest, PrepareEnvironmentRemovesTheProxyVariables) {
  // Windows matches environment names without regard to case, so Https_Proxy is the variable later
  // queried as https_proxy.
  SetEnvironmentVariableW(L"http_proxy", L"http://env-proxy:1");
  SetEnvironmentVariableW(L"Https_Proxy", L"http://env-proxy:2");
  // _wputenv sets the C runtime's copy of the environment, which the getenv checks read; the Win32
  // checks read the process block.
  _wputenv(L"HTTP_PROXY=http://env-proxy:1");
  SetEnvironmentVariableW(L"NO_PROXY", L"kept");
  prepare_environment();
  EXPECT_EQ(GetEnvironmentVariableW(L"HTTP_PROXY", nullptr, 0), 0u);
  EXPECT_EQ(GetEnvironmentVariableW(L"https_proxy", nullptr, 0), 0u);
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);
  EXPECT_EQ(std::getenv("https_proxy"), nullptr);
  // Only proxy variables are removed; NO_PROXY must stay, and the test removes it itself
  // afterwards.
  EXPECT_NE(GetEnvironmentVariableW(L"NO_PROXY", nullptr, 0), 0u);
  SetEnvironmentVariableW(L"NO_PROXY", nullptr);
}

}  // namespace
}  // namespace dovrin::win32
