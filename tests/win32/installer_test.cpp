// The Windows installer as a user runs it: silently, then everything it registers read back (Wine
// does not merge HKCU's classes into HKCR, so nothing is started through them), the installed
// program started as a browser starts its host, and the uninstaller, which leaves nothing but the
// data directory with the documents stored there.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dovrin/nmh/nmh_config.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/version.hpp"
#include "dovrin/version_config.hpp"
#include "dovrin/win32/app_data.hpp"
#include "dovrin/win32/settings.hpp"
#include "dovrin/win32/wide.hpp"
#include "tests/nmh/child_process.hpp"
#include "tests/support/build_paths.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::wstring kClasses = L"Software\\Classes\\";
const std::wstring kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dovrin";
const std::wstring kAgentKey = L"Software\\Tolvaro AG\\Dovrin";
const std::wstring kAgentKeyBackup = L"Software\\Tolvaro AG\\DovrinInstallerTestBackup";

// Turns a build path into one the Windows side can open: a Unix absolute path goes onto Wine's Z:
// drive and every slash becomes a backslash, so "/build/setup.exe" becomes "Z:\build\setup.exe",
// while "C:/x" only becomes "C:\x".
std::wstring host_path(const std::string& path) {
  std::wstring out = widen(path);
  if (out.starts_with(L"/")) {
    out = L"Z:" + out;
  }
  for (auto& c : out) {
    c = c == L'/' ? L'\\' : c;
  }
  return out;
}

// Reads a string value below HKEY_CURRENT_USER, where a null name reads the key's default value. A
// missing value, a value that is not REG_SZ, or one longer than the 2048-character buffer all give
// nullopt, while a present empty string gives L"", which the "URL Protocol" check below depends
// on.
std::optional<std::wstring> read_text(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[2048];
  // RegGetValueW takes the size in bytes, so this is 4096 bytes, not 2048.
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

bool key_exists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

// Runs a command line and answers its exit code, or -1 when it could not start or overran.
int run(const std::wstring& command_line, DWORD timeout_ms = 120000) {
  // CreateProcessW may write into the command line buffer, so it gets a mutable copy rather than
  // the const argument.
  std::wstring command = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  // Stays all ones when the wait times out, which the cast below turns into -1.
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  }
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Polls the predicate every 200 ms and answers true as soon as it holds, or false once the limit
// (90 s unless given) has passed.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Builds one native-messaging message: a 4-byte length in the machine's byte order, then the body.
// The 33-byte request sent below gets the prefix 21 00 00 00.
std::string frame(const std::string& body) {
  std::string out(4, '\0');
  auto length = static_cast<std::uint32_t>(body.size());
  std::memcpy(out.data(), &length, 4);
  return out + body;
}

// Reads the first message a host writes back and parses only its body. Fewer than 4 bytes gives
// null, and unparsable text gives a discarded value instead of an exception; neither is an object,
// so the caller's is_object check fails on both.
Json first_frame(const std::string& out) {
  if (out.size() < 4) {
    return nullptr;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, out.data(), 4);
  return Json::parse(out.substr(4, length), nullptr, false);
}

class InstallerTest : public ::testing::Test {
 protected:
  // The stale backup goes first, so the copy below holds only the agent key as it is now.
  void SetUp() override {
    // The uninstaller removes the agent's registry key; other tests' values come back after.
    RegDeleteTreeW(HKEY_CURRENT_USER, kAgentKeyBackup.c_str());
    HKEY backup = nullptr;
    // backed_up_ is set only when the key existed and its copy target could be created, so
    // TearDown restores nothing that was not there before.
    if (key_exists(kAgentKey) &&
        RegCreateKeyExW(HKEY_CURRENT_USER, kAgentKeyBackup.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &backup, nullptr) == ERROR_SUCCESS) {
      RegCopyTreeW(HKEY_CURRENT_USER, kAgentKey.c_str(), backup);
      RegCloseKey(backup);
      backed_up_ = true;
    }
    auto local = known_folder(L"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}");  // local app data
    ASSERT_TRUE(local.has_value());
    install_dir_ = *local / L"Programs" / L"Dovrin";
    exe_ = install_dir_ / L"dovrin.exe";
    // The test uninstalls whatever it finds at this place, so an existing installation stops it
    // here.
    ASSERT_FALSE(fs::exists(install_dir_)) << "an earlier installation is in the way";
    // Lies in the agent's data directory, which the uninstaller must keep.
    stored_document_ = app_data_dir() / L"Documents" / L"installer-test-document";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(stored_document_, ec);
    // uninstall.exe is still present only when the test stopped before its own uninstall; the
    // uninstaller returns at once, so the folder's removal is awaited.
    if (fs::exists(install_dir_ / L"uninstall.exe")) {
      run(L"\"" + (install_dir_ / L"uninstall.exe").wstring() + L"\" /S");
      eventually([&] { return !fs::exists(install_dir_); });
    }
    if (backed_up_) {
      HKEY agent = nullptr;
      // Recreates the agent key the uninstaller removed, then copies the saved values and subkeys
      // back into it.
      if (RegCreateKeyExW(HKEY_CURRENT_USER, kAgentKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &agent, nullptr) == ERROR_SUCCESS) {
        RegCopyTreeW(HKEY_CURRENT_USER, kAgentKeyBackup.c_str(), agent);
        RegCloseKey(agent);
      }
      RegDeleteTreeW(HKEY_CURRENT_USER, kAgentKeyBackup.c_str());
      RegDeleteKeyW(HKEY_CURRENT_USER, kAgentKeyBackup.c_str());
    }
  }

  fs::path install_dir_;
  fs::path exe_;
  fs::path stored_document_;
  bool backed_up_ = false;
};

TEST_F(InstallerTest, InstallRegisterAnswerAndUninstallKeepingTheData) {
  // A document the agent has not finished: the uninstaller must leave it where it is.
  fs::create_directories(stored_document_);
  std::ofstream(stored_document_ / L"metadata.json") << "{\"title\": \"Bericht\"}\n";
  std::ofstream(stored_document_ / L"Bericht.odt") << "edits not yet uploaded";
  // The agent's own settings, which an uninstall takes away.
  HKEY settings = nullptr;
  // Creating the Settings subkey makes sure the agent key exists, so its removal by the
  // uninstaller is really checked further down.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (kAgentKey + L"\\Settings").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &settings, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(settings);

  // /S runs the installer without any window, and only exit code 0 counts as success.
  ASSERT_EQ(run(L"\"" + host_path(dovrin::test::build_paths::setup_exe) + L"\" /S"), 0);

  for (const auto& file : {L"dovrin.exe", L"uninstall.exe", L"certs\\cacert.pem",
                           L"locales\\de\\LC_MESSAGES\\dovrin.mo"}) {
    EXPECT_TRUE(fs::is_regular_file(install_dir_ / file)) << path_to_utf8(install_dir_ / file);
  }

  const std::wstring exe = exe_.wstring();
  // Both the dv protocol and the .zem file type open with the quoted program and the link or file
  // in place of %1.
  const std::wstring open = L"\"" + exe + L"\" \"%1\"";
  const std::wstring host = widen(nmh::kNmhName);
  const std::wstring chromium_manifest = (install_dir_ / L"nmh\\chromium" / (host + L".json")).wstring();
  const std::wstring firefox_manifest = (install_dir_ / L"nmh\\firefox" / (host + L".json")).wstring();
  struct Value {
    std::wstring key;
    const wchar_t* name;
    std::wstring expected;
  };
  // URL Protocol must exist with an empty value, and read_text tells that apart from a missing
  // value.
  const std::vector<Value> kValues = {
      {kClasses + L"dv", L"URL Protocol", L""},
      {kClasses + L"dv\\shell\\open\\command", nullptr, open},
      {kClasses + L".zem", nullptr, L"Dovrin.zem"},
      {kClasses + L"Dovrin.zem\\shell\\open\\command", nullptr, open},
      {L"Software\\Google\\Chrome\\NativeMessagingHosts\\" + host, nullptr, chromium_manifest},
      {L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + host, nullptr, chromium_manifest},
      {L"Software\\Mozilla\\NativeMessagingHosts\\" + host, nullptr, firefox_manifest},
      {kRunKey, L"Dovrin", L"\"" + exe + L"\""},
      {kUninstallKey, L"DisplayName", L"Dovrin"},
      {kUninstallKey, L"DisplayVersion", widen(kBuildVersion)},
      {kUninstallKey, L"InstallLocation", install_dir_.wstring()},
      {kUninstallKey, L"UninstallString", L"\"" + (install_dir_ / L"uninstall.exe").wstring() + L"\""},
  };
  for (const auto& value : kValues) {
    SCOPED_TRACE(narrow(value.key + L" " + (value.name ? value.name : L"(default)")));
    EXPECT_EQ(read_text(value.key, value.name), value.expected);
  }

  // Each manifest names the installed program and admits its browser's extension.
  const std::vector<std::pair<std::wstring, const char*>> kManifests = {
      {chromium_manifest, "allowed_origins"}, {firefox_manifest, "allowed_extensions"}};
  for (const auto& [manifest, callers] : kManifests) {
    SCOPED_TRACE(narrow(manifest));
    std::ifstream in{fs::path(manifest)};
    Json json = Json::parse(in, nullptr, false);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["name"], nmh::kNmhName);
    EXPECT_EQ(json["type"], "stdio");
    ASSERT_TRUE(json["path"].is_string());
    // fs::equivalent compares the files themselves, so a path spelled with other case or
    // separators still matches.
    EXPECT_TRUE(fs::equivalent(fs::path(widen(json["path"].get<std::string>())), exe_));
    EXPECT_TRUE(json[callers].is_array() && !json[callers].empty()) << json.dump();
  }

  // The installed program started the way each browser starts its host.
  const std::vector<std::pair<const char*, std::vector<std::string>>> kInvocations = {
      {"Chrome", {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", "--parent-window=0"}},
      {"Firefox", {narrow(firefox_manifest), nmh::kGeckoExtId}},
  };
  for (const auto& [browser, args] : kInvocations) {
    SCOPED_TRACE(browser);
    auto result = test::run_child(exe_, args, frame(R"({"op":"getVersionInfo","tabID":3})"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Json answer = first_frame(result.out);
    ASSERT_TRUE(answer.is_object()) << result.out;
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["payload"]["versionInfo"]["dovrinVersion"], version_info().version);
    EXPECT_EQ(answer["payload"]["versionInfo"]["platform"], "win32");
  }

  // What the agent writes when it starts as the tray agent.
  HKEY attachment = nullptr;
  // Set here to a DWORD 0 so the check below can confirm that the uninstaller removes this value.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kAttachmentExecuteKey, 0, nullptr, 0, KEY_WRITE,
                            nullptr, &attachment, nullptr),
            ERROR_SUCCESS);
  DWORD zero = 0;
  RegSetValueExW(attachment, kAttachmentExecuteValue, 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  RegCloseKey(attachment);

  // The uninstaller hands over to a copy of itself and ends at once: wait for its work.
  ASSERT_EQ(run(L"\"" + (install_dir_ / L"uninstall.exe").wstring() + L"\" /S"), 0);
  // Checks the folder and the Uninstall entry together, because the copy of the uninstaller may
  // remove them at different times.
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_dir_) && !key_exists(kUninstallKey); }))
      << "the program folder or its Uninstall entry is left";
  for (const auto& key :
       {kClasses + L"dv", kClasses + L".zem", kClasses + L"Dovrin.zem", kAgentKey, kUninstallKey,
        L"Software\\Google\\Chrome\\NativeMessagingHosts\\" + host,
        L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + host,
        L"Software\\Mozilla\\NativeMessagingHosts\\" + host}) {
    EXPECT_FALSE(key_exists(key)) << narrow(key);
  }
  // Only the value goes, since the Run key belongs to Windows and stays, so this reads the value
  // rather than testing the key.
  EXPECT_FALSE(read_text(kRunKey, L"Dovrin").has_value());
  // With RRF_RT_ANY and no buffers, the call only reports whether the value exists.
  EXPECT_NE(RegGetValueW(HKEY_CURRENT_USER, kAttachmentExecuteKey, kAttachmentExecuteValue,
                         RRF_RT_ANY, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // The data directory and the unfinished document in it stay.
  EXPECT_TRUE(fs::is_regular_file(stored_document_ / L"metadata.json"));
  EXPECT_TRUE(fs::is_regular_file(stored_document_ / L"Bericht.odt"));
}

}  // namespace
}  // namespace dovrin::win32
