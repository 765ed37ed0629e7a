// The WebDAV client against the other peers: Apache's mod_dav as a strict second WebDAV server,
// squid and a scripted proxy for proxy authentication, a PAC file, and TLS with a test CA.
#include <gtest/gtest.h>

#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/webdav.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/peers/apache_dav.hpp"
#include "tests/support/peers/fake_proxy.hpp"
#include "tests/support/peers/squid_proxy.hpp"
#include "tests/support/peers/test_ca.hpp"
#include "tests/support/peers/tls_front.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using test::peers::ApacheDav;
using test::peers::FakeProxy;
using test::peers::SquidProxy;
using test::peers::TestCertificateAuthority;
using test::peers::TlsFront;

class ApacheDavTest : public test::Sandbox {
 protected:
  void SetUp() override {
    if (auto why = ApacheDav::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    apache = std::make_unique<ApacheDav>();
  }
  WebDAVParams params(const std::string& path,
                      std::optional<std::string> token = std::nullopt) const {
    return {apache->url(path), std::move(token), std::nullopt, std::nullopt};
  }

  std::unique_ptr<ApacheDav> apache;
  test::FakeOSAdapter adapter{sandbox()};
  WebDAVClient client{adapter};
};

TEST_F(ApacheDavTest, LockPutRefreshUnlock) {
  apache->put_file("Bericht.docx", "old");
  auto locked = client.lock(params("Bericht.docx"));
  ASSERT_EQ(locked.status, 200) << locked.describe() << apache->diagnostics();
  ASSERT_TRUE(locked.lock_token);
  EXPECT_FALSE(locked.lock_token->empty());

  auto again = client.lock(params("Bericht.docx"));
  EXPECT_EQ(again.status, 423);
  EXPECT_FALSE(again.lock_token);

  auto file = write_file("copy/Bericht.docx", "new content");
  auto refused = client.put(params("Bericht.docx"), file, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 423);
  auto stored =
      client.put(params("Bericht.docx", locked.lock_token), file, "application/octet-stream");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ok()) << stored->describe();
  EXPECT_EQ(apache->file_content("Bericht.docx"), "new content");

  auto refreshed = client.refresh_lock(params("Bericht.docx", locked.lock_token));
  EXPECT_EQ(refreshed.status, 200) << refreshed.describe();
  auto wrong = client.refresh_lock(
      params("Bericht.docx", "opaquelocktoken:00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(wrong.status, 412) << wrong.describe();

  auto unlocked = client.unlock(params("Bericht.docx", locked.lock_token));
  EXPECT_TRUE(unlocked.ok()) << unlocked.describe();
  EXPECT_EQ(client.lock(params("Bericht.docx")).status, 200);  // free again
}

// A server behind TLS with a certificate of the test CA, reached through proxies.
class ProxyTest : public test::Sandbox {
 protected:
  void SetUp() override {
    if (auto why = SquidProxy::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    LogConfig config;
    config.data_dir = sandbox() / "logs";
    config.debug = true;
    setup_logging(config);
  }
  void TearDown() override { shutdown_logging(); }

  std::unique_ptr<WebDAVClient> client_through(const std::string& proxy_url) {
    adapter.current_proxy_settings.proxies = {{"https", proxy_url}};
    return std::make_unique<WebDAVClient>(
        adapter, SessionOptions{ca.ca_certificate(), std::nullopt, nullptr});
  }
  std::string target() const { return tls.base_url() + "/__test__/info"; }
  std::string log() const { return test::read_file(sandbox() / "logs" / "debug.log"); }

  test::DevServer server;
  TestCertificateAuthority ca;
  TlsFront tls{server.port(), ca.localhost()};
  test::FakeOSAdapter adapter{sandbox()};
};

TEST_F(ProxyTest, StoredCredentialsOpenTheTunnelWithoutAPrompt) {
  SquidProxy squid("alice", "s3cret");
  adapter.proxy_credentials["127.0.0.1:" + std::to_string(squid.port())] = {"alice", "s3cret"};
  auto reply = client_through(squid.url())->get(target(), {});
  EXPECT_EQ(reply.status, 200) << reply.describe() << squid.diagnostics();
  EXPECT_TRUE(adapter.credential_prompts.empty());
  EXPECT_TRUE(adapter.stored_credentials.empty());
}

TEST_F(ProxyTest, WrongThenRightCredentialsPromptTwiceAndSaveTheSecond) {
  SquidProxy squid("alice", "s3cret");
  std::string proxy_host = "127.0.0.1:" + std::to_string(squid.port());
  adapter.proxy_credentials[proxy_host] = {"alice", "outdated"};  // tried first, refused
  adapter.credential_answers = {Credentials{"alice", "typo", true},
                                Credentials{"alice", "s3cret", true}};
  auto reply = client_through(squid.url())->get(target(), {});
  EXPECT_EQ(reply.status, 200) << reply.describe() << squid.diagnostics();
  ASSERT_EQ(adapter.credential_prompts.size(), 2U);
  EXPECT_EQ(adapter.credential_prompts[0].title, "Proxy authentication");
  EXPECT_EQ(adapter.credential_prompts[0].message,
            "The proxy server " + proxy_host + " requires credentials.");
  ASSERT_EQ(adapter.stored_credentials.size(), 1U);
  EXPECT_EQ(adapter.stored_credentials[0].first, proxy_host);
  EXPECT_EQ(adapter.stored_credentials[0].second.password, "s3cret");
  EXPECT_NE(log().find("Proxy authentication failed. Invalid credentials."), std::string::npos);
}

TEST_F(ProxyTest, ACancelledPromptLeavesTheRequestWithoutReply) {
  SquidProxy squid("alice", "s3cret");
  auto reply = client_through(squid.url())->get(target(), {});
  EXPECT_FALSE(reply.status);
  EXPECT_EQ(adapter.credential_prompts.size(), 1U);
  EXPECT_TRUE(adapter.stored_credentials.empty());
}

TEST_F(ProxyTest, CredentialsAreAskedForOncePerProxy) {
  SquidProxy squid("alice", "s3cret");
  adapter.credential_answers = {Credentials{"alice", "s3cret", false}};
  auto client = client_through(squid.url());
  EXPECT_EQ(client->get(target(), {}).status, 200);
  EXPECT_EQ(client->get(target(), {}).status, 200);
  EXPECT_EQ(adapter.credential_prompts.size(), 1U);
  EXPECT_TRUE(adapter.stored_credentials.empty());  // "save" was not chosen
}

TEST_F(ProxyTest, OnlyBasicChallengesArePromptedFor) {
  {
    FakeProxy ntlm_only({"NTLM"});
    auto reply = client_through(ntlm_only.url())->get(target(), {});
    EXPECT_FALSE(reply.status);
    EXPECT_TRUE(adapter.credential_prompts.empty());
  }
  std::string expected = basic_credentials("bob", "pw");
  FakeProxy both({"NTLM", "Basic realm=\"corp\""}, expected);
  adapter.credential_answers = {Credentials{"bob", "pw", false}};
  auto reply = client_through(both.url())->get(target(), {});
  EXPECT_EQ(reply.status, 200) << reply.describe();
  EXPECT_EQ(adapter.credential_prompts.size(), 1U);
  std::string text = log();
  // One warning for the NTLM-only proxy, one for the NTLM challenge before the Basic one.
  std::size_t warnings = 0;
  for (auto pos = text.find("WARNING - Unsupported proxy authentication scheme: NTLM");
       pos != std::string::npos;
       pos = text.find("WARNING - Unsupported proxy authentication scheme: NTLM", pos + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2U) << text;
}

TEST_F(ProxyTest, CredentialsInTheProxyUrlNeedNoPrompt) {
  SquidProxy squid("alice", "s3cret");
  auto reply = client_through("http://alice:s3cret@127.0.0.1:" + std::to_string(squid.port()))
                   ->get(target(), {});
  EXPECT_EQ(reply.status, 200) << reply.describe() << squid.diagnostics();
  EXPECT_TRUE(adapter.credential_prompts.empty());
}

TEST_F(ProxyTest, APacFileSendsSomeHostsThroughTheProxy) {
  SquidProxy squid;
  test::LocalHttpServer pac_server;
  pac_server.set_reply(200, "application/x-ns-proxy-autoconfig",
                       "function FindProxyForURL(url, host) {\n"
                       "  if (host == \"localhost\") return \"PROXY 127.0.0.1:" +
                           std::to_string(squid.port()) + "\";\n  return \"DIRECT\";\n}\n");
  adapter.current_proxy_settings.auto_config_url = pac_server.base_url() + "/proxy.pac";
  WebDAVClient client(adapter, SessionOptions{ca.ca_certificate(), std::nullopt, nullptr});
  if (!client.session().uses_pac()) {
    GTEST_SKIP() << "this platform resolves PAC files through the system";
  }
  EXPECT_FALSE(client.proxies_for_url("https://localhost/"));  // the PAC file decides
  EXPECT_EQ(
      client.get("http://localhost:" + std::to_string(server.port()) + "/__test__/info", {}).status,
      200);
  EXPECT_EQ(
      client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/__test__/info", {}).status,
      200);
  squid.stop();
  std::string access = test::read_file(squid.access_log());
  EXPECT_NE(access.find("http://localhost:" + std::to_string(server.port())), std::string::npos)
      << access;
  EXPECT_EQ(access.find("http://127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << access;
}

TEST_F(ProxyTest, APacFileOfTheWrongTypeIsIgnored) {
  test::LocalHttpServer pac_server;
  pac_server.set_reply(200, "application/json",
                       "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  adapter.current_proxy_settings.auto_config_url = pac_server.base_url() + "/proxy.pac";
  WebDAVClient client(adapter, {});
  EXPECT_FALSE(client.session().uses_pac());
}

class TlsTest : public test::Sandbox {
 protected:
  ServerReply fetch(const TlsFront& tls_front, SessionOptions options, Settings settings = {}) {
    adapter.current_settings = std::move(settings);
    WebDAVClient client(adapter, std::move(options));
    auto reply = client.get(tls_front.base_url() + "/__test__/info", {});
    security_level = client.session().http().last_tls_security_level();
    return reply;
  }

  test::DevServer server;
  TestCertificateAuthority ca;
  TlsFront front{server.port(), ca.localhost()};
  test::FakeOSAdapter adapter{sandbox()};
  int security_level = -1;
};

TEST_F(TlsTest, TrustedOnlyWithTheRightAuthorityAndHostName) {
  EXPECT_EQ(fetch(front, {ca.ca_certificate(), std::nullopt, nullptr}).status, 200);

  // The built-in roots do not know the test CA.
  auto builtin = fetch(front, {ca.ca_certificate(), std::nullopt, nullptr},
                       {{"SSLDisableCertStore", std::string("1")}});
  EXPECT_FALSE(builtin.status);
  EXPECT_FALSE(builtin.reason.empty());

  // A store without the test CA.
  EXPECT_FALSE(fetch(front, {builtin_ca_bundle_path(), std::nullopt, nullptr}).status);

  TlsFront wrong_host(server.port(), ca.wrong_host());
  EXPECT_FALSE(fetch(wrong_host, {ca.ca_certificate(), std::nullopt, nullptr}).status);
}

TEST_F(TlsTest, TheSecurityLevelReachesOpenSSL) {
  for (std::int64_t level : {1, 2}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(
        fetch(front, {ca.ca_certificate(), std::nullopt, nullptr}, {{"SSLSecurityLevel", level}})
            .status,
        200);
    EXPECT_EQ(security_level, level);
  }
}

}  // namespace
}  // namespace dovrin
