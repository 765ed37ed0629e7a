// Proxy credentials through the Windows adapter: the session's Basic authentication for a tunnel
// asks through the adapter's dialog (a scripted stand-in: Wine's dialog is a stub), stores what
// the user let it remember with DPAPI under the user's settings key, and reuses it at the next
// start. The proxy is a local server that accepts one Proxy-Authorization.
#include <windows.h>

#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dovrin/http.hpp"
#include "dovrin/session.hpp"
#include "dovrin/win32/credentials.hpp"
#include "dovrin/win32/main_window.hpp"
#include "dovrin/win32/os_adapter.hpp"
#include "dovrin/win32/settings.hpp"
#include "tests/support/local_http_server.hpp"

namespace dovrin::win32 {
namespace {

// Answers from a script; nothing (cancelled) when the script is used up.
class ScriptedPrompt final : public CredentialPrompt {
 public:
  ScriptedPrompt(std::deque<Credentials> answers, int& asked)
      : answers_(std::move(answers)), asked_(asked) {}
  std::optional<Credentials> ask(const std::string& caption, const std::string& message) override {
    ++asked_;
    EXPECT_FALSE(caption.empty());
    EXPECT_NE(message.find("127.0.0.1:"), std::string::npos) << message;
    if (answers_.empty()) {
      return std::nullopt;
    }
    Credentials answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

 private:
  std::deque<Credentials> answers_;
  int& asked_;
};

class ProxyCredentialsFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_.set_status_for([accepted = accepted_](const test::ReceivedRequest& request) {
      auto it = request.headers.find("proxy-authorization");
      return it != request.headers.end() && it->second == accepted ? 200 : 407;
    });
    remove_stored();
  }
  void TearDown() override { remove_stored(); }

  std::string netloc() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }
  std::wstring value_name() const { return proxy_credentials_name(netloc()); }
  void remove_stored() { UserSettings().remove(value_name()); }

  // One start of the agent: a fresh adapter whose dialog answers `answers`.
  std::optional<std::string> authenticate(std::deque<Credentials> answers) {
    WindowsOSAdapter adapter(window_);
    adapter.set_credential_prompt(std::make_unique<ScriptedPrompt>(std::move(answers), asked_));
    return ProxyAuth(adapter, http_).handle_basic_auth(proxy_.base_url(), "dms.example:443");
  }

  const std::string accepted_ = basic_credentials("alice", "s3cr:et");
  test::LocalHttpServer proxy_{407};
  HttpSession http_{Headers{}, TlsOptions{}};
  MainWindow window_;
  int asked_ = 0;
};

TEST_F(ProxyCredentialsFlowTest, TypedOnceStoredAndReusedAtTheNextStart) {
  // A typing error first: the proxy refuses, the user is asked again.
  auto header = authenticate({{"alice", "wrong", true}, {"alice", "s3cr:et", true}});
  EXPECT_EQ(header, accepted_);
  EXPECT_EQ(asked_, 2);
  auto stored = UserSettings(kSettingsKey, true).get_binary(value_name());
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()).find("s3cr"), std::string::npos);

  asked_ = 0;
  EXPECT_EQ(authenticate({}), accepted_);
  EXPECT_EQ(asked_, 0);
  for (const auto& request : proxy_.requests()) {
    EXPECT_EQ(request.method, "CONNECT");
    EXPECT_EQ(request.target, "dms.example:443");
  }
}

TEST_F(ProxyCredentialsFlowTest, NotStoredUnlessTheUserAsked) {
  EXPECT_EQ(authenticate({{"alice", "s3cr:et", false}}), accepted_);
  EXPECT_FALSE(UserSettings(kSettingsKey, true).get_binary(value_name()));

  asked_ = 0;
  EXPECT_EQ(authenticate({}), std::nullopt);  // cancelled at the next start
  EXPECT_EQ(asked_, 1);
  EXPECT_FALSE(UserSettings(kSettingsKey, true).get_binary(value_name()));
}

TEST_F(ProxyCredentialsFlowTest, UndecryptableStoredValueAsksAgainInsteadOfFailing) {
  // What another Windows user's value (a copied profile) or a damaged one looks like.
  UserSettings().set_binary(value_name(), std::vector<unsigned char>(80, 0x41));
  {
    WindowsOSAdapter adapter(window_);
    EXPECT_NO_THROW(EXPECT_EQ(adapter.load_proxy_credentials(netloc()), std::nullopt));
  }
  EXPECT_FALSE(UserSettings(kSettingsKey, true).get_binary(value_name()));

  UserSettings().set_binary(value_name(), std::vector<unsigned char>(80, 0x41));
  EXPECT_EQ(authenticate({{"alice", "s3cr:et", true}}), accepted_);
  EXPECT_EQ(asked_, 1);
  auto loaded = load_proxy_credentials(netloc());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->username, "alice");
  EXPECT_EQ(loaded->password, "s3cr:et");
}

}  // namespace
}  // namespace dovrin::win32
