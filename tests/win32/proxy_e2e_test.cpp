// The resident agent behind a proxy that wants Basic credentials (squid, started on the host by
// ctest), reaching the development server over TLS: the proxy comes from the system's connection
// settings, the server's authority from the user's store of trusted roots, and the credentials
// from the user's encrypted store, where an earlier answer to the credential prompt left them.
// The server's authority is trusted through the agent's own bundle beside its executable (with
// the setting that chooses it): under Wine every process's store of trusted roots mirrors the
// host's bundle, so an authority added by the test process would not reach the agent.
// The whole edit cycle runs through the proxy's tunnel, as the proxy's log shows.
#include "dovrin/win32/credentials.hpp"
#include "dovrin/win32/settings.hpp"
#include "dovrin/win32/wide.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/win32/agent_fixture.hpp"

namespace dovrin {
namespace {

using namespace test_win32;  // NOLINT: the fixture's helpers

constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

using Bytes = std::vector<BYTE>;

// The connection settings as the system's dialog writes them: version, counter, flags, then the
// proxy, the bypass list and the configuration script, each with its length in front.
Bytes connection_settings(BYTE flags, const std::string& proxy) {
  Bytes blob = {0x46, 0, 0, 0, 1, 0, 0, 0, flags, 0, 0, 0};
  auto put = [&](const std::string& text) {
    auto size = static_cast<std::uint32_t>(text.size());
    const auto* bytes = reinterpret_cast<const BYTE*>(&size);
    blob.insert(blob.end(), bytes, bytes + 4);
    blob.insert(blob.end(), text.begin(), text.end());
  };
  put(proxy);
  put("");
  put("");
  blob.resize(blob.size() + 32, 0);
  return blob;
}

void set_connection_settings(const Bytes& blob) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                 static_cast<DWORD>(blob.size()));
  RegCloseKey(key);
}

// The texts of the message boxes shown right now (what the agent told the user).
std::string shown_messages() {
  std::string out;
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
          wchar_t text[2048] = {};
          GetDlgItemTextW(window, 0xFFFF, text, 2048);
          *reinterpret_cast<std::string*>(param) += win32::narrow(text) + "\n";
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

class ProxyAgentTest : public WindowsAgentTest {
 protected:
  void SetUp() override {
    WindowsAgentTest::SetUp();
    const fs::path dir(host_path(dovrin::test::build_paths::proxy_fixture_dir));
    squid_port_ = read_all(dir / "squid_port");
    front_port_ = read_all(dir / "front_port");
    while (!squid_port_.empty() && squid_port_.back() == '\n')
      squid_port_.pop_back();
    while (!front_port_.empty() && front_port_.back() == '\n')
      front_port_.pop_back();
    ASSERT_FALSE(squid_port_.empty() || front_port_.empty()) << "the proxy fixture did not run";
    access_log_ = dir / "access.log";

    // A copy of the agent with the test authority in its own bundle, and the setting that
    // makes it use that bundle.
    const fs::path agent = sandbox() / "agent";
    fs::create_directories(agent / "certs");
    fs::copy_file(fs::path(host_path(dovrin::test::build_paths::agent)), agent / "dovrin.exe");
    fs::copy_file(dir / "ca.pem", agent / "certs" / "cacert.pem");
    agent_binary = (agent / "dovrin.exe").wstring();
    HKEY settings = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, win32::kSettingsKey, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &settings, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(settings, L"SSLDisableCertStore", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"),
                   2 * sizeof(wchar_t));
    RegCloseKey(settings);
    ASSERT_NO_FATAL_FAILURE(
        set_connection_settings(connection_settings(0x03, "127.0.0.1:" + squid_port_)));
  }

  void TearDown() override {
    WindowsAgentTest::TearDown();
    set_connection_settings(connection_settings(0x01, ""));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, win32::kSettingsKey, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueW(key, win32::proxy_credentials_name(proxy()).c_str());
      RegDeleteValueW(key, L"SSLDisableCertStore");
      RegCloseKey(key);
    }
  }

  std::string proxy() const { return "127.0.0.1:" + squid_port_; }
  std::string base_url() const { return "https://127.0.0.1:" + front_port_; }
  // A request whose addresses lead to the server's TLS front.
  std::string data_string_over_tls(const std::string& id) {
    return server
        ->control("POST", "tokens",
                  {{"document", id}, {"action", "checkout"}, {"baseUrl", base_url()}})["dataString"]
        .get<std::string>();
  }

  std::string squid_port_, front_port_;
  fs::path access_log_;
};

TEST_F(ProxyAgentTest, EditCycleThroughAProxyWithStoredCredentials) {
  // What the credential prompt left when the user asked Windows to remember the answer.
  win32::store_proxy_credentials(proxy(), "anna", "geheim");
  auto stored = win32::load_proxy_credentials(proxy());
  ASSERT_TRUE(stored);

  // Unique per run: a retried test meets the documents of the first try.
  const std::string id = "proxy-edit-" + std::to_string(GetTickCount64());
  new_document(id);
  ASSERT_NO_FATAL_FAILURE(start_resident());
  EXPECT_EQ(later_start(data_string_over_tls(id)), 0);
  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; }, 30000))
      << shown_messages() << server->control("GET", "journal").dump() << "\n"
      << read_all(access_log_) << debug_log();
  DWORD editor = editor_pids().front();
  fs::path copy = opened_by(editor);
  ASSERT_NO_FATAL_FAILURE(save(editor, "über den Proxy\r\n"));
  EXPECT_TRUE(eventually([&] { return server->content(id) == "über den Proxy\r\n"; }, 30000))
      << server->document(id).dump();
  order(editor, L".quit-request", "");
  HWND dialog = find_dialog(L"Checkin document", 60000);
  ASSERT_NE(dialog, nullptr) << ::testing::PrintToString(journal_of(id)) << debug_log();
  EXPECT_TRUE(eventually([&] { return count_in_journal(id, "/unlock") == 1; }, 5000));
  answer_checkin(dialog, L"", IDCANCEL);
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy.parent_path()); })) << copy;

  // Every exchange went through the proxy's tunnel, as the user the stored pair names, and the
  // stored pair is still there for the next start.
  std::string log = read_all(access_log_);
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + front_port_ + " anna"), std::string::npos) << log;
  EXPECT_TRUE(win32::load_proxy_credentials(proxy()));
}

}  // namespace
}  // namespace dovrin
