// The WebDAV client against the other peers: Apache's mod_dav as a strict second WebDAV server,
// squid and a scripted proxy for proxy authentication, a PAC file, and TLS with a test CA.
#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dovrin/crash_report.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/webdav.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/peers/apache_dav.hpp"
#include "tests/support/peers/fake_proxy.hpp"
#include "tests/support/peers/net.hpp"
#include "tests/support/peers/squid_proxy.hpp"
#include "tests/support/peers/test_ca.hpp"
#include "tests/support/peers/tls_front.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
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

  // Debug logging again, now with crash reports to `endpoint`, delivered through `client`'s
  // session as the controller hands it over.
  void report_to(const std::string& endpoint, WebDAVClient& client) {
    shutdown_logging();
    LogConfig config;
    config.data_dir = sandbox() / "logs";
    config.debug = true;
    config.crash_report_endpoint = endpoint;
    config.username = "jdoe";
    setup_logging(config);
    set_crash_report_transport(
        crash_report_transport_through(client.session().unattended_sender()));
  }
  // The reports the development server got, once there are `count` (or after 10 s).
  json crash_reports(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      json reports = server.control("GET", "crash-reports")["reports"];
      if (reports.size() >= count || std::chrono::steady_clock::now() > deadline) {
        return reports;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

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
  squid.wait_for_access("http://localhost:" + std::to_string(server.port()));
  squid.stop();
  std::string access = test::read_file(squid.access_log());
  EXPECT_NE(access.find("http://localhost:" + std::to_string(server.port())), std::string::npos)
      << access;
  EXPECT_EQ(access.find("http://127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << access;
}

TEST_F(ProxyTest, LocalInTheBypassListSendsOnlyHostsWithADotThroughTheProxy) {
  SquidProxy squid;
  adapter.current_proxy_settings.proxies = {{"http", squid.url()}};
  adapter.current_proxy_settings.no_proxy = "<local>";
  WebDAVClient client(adapter, {});
  std::string port = std::to_string(server.port());
  EXPECT_EQ(client.get("http://localhost:" + port + "/__test__/info", {}).status, 200);
  EXPECT_EQ(client.get("http://127.0.0.1:" + port + "/__test__/info", {}).status, 200);
  squid.wait_for_access("http://127.0.0.1:" + port + "/__test__/info");
  squid.stop();
  std::string access = test::read_file(squid.access_log());
  EXPECT_NE(access.find("http://127.0.0.1:" + port + "/__test__/info"), std::string::npos)
      << access;
  EXPECT_EQ(access.find("http://localhost:" + port), std::string::npos) << access;
}

// The password of a proxy address and the cookie of a refused reply appear neither in debug.log
// nor in a crash report (message, trail or extra map).
TEST_F(ProxyTest, ProxyPasswordsAndReplyCookiesNeverReachTheLogOrTheReports) {
  const std::string password = "pw-4711-s3cret";
  const std::string cookie = "cookie-0815-geheim";
  SquidProxy squid("alice", password);
  std::string proxy = "http://alice:" + password + "@127.0.0.1:" + std::to_string(squid.port());
  std::string dsn = server.control("GET", "info")["crashReportDsn"].get<std::string>();
  adapter.current_proxy_settings.proxies = {{"https", proxy}};
  // The session is built with reports already on, as in the agent: its start is in the trail.
  shutdown_logging();
  LogConfig config;
  config.data_dir = sandbox() / "logs";
  config.debug = true;
  config.crash_report_endpoint = dsn;
  setup_logging(config);
  WebDAVClient client(adapter, SessionOptions{ca.ca_certificate(), std::nullopt, nullptr});
  set_crash_report_transport(crash_report_transport_through(client.session().unattended_sender()));

  server.add_fault({{"path", "/docs/refused"},
                    {"status", 403},
                    {"headers", {{"Set-Cookie", "__ac=" + cookie + "; Path=/; HttpOnly"}}}});
  auto reply = client.get(tls.base_url() + "/docs/refused", {});
  ASSERT_EQ(reply.status, 403) << reply.describe() << squid.diagnostics();
  log_with_extra(*main_logger(), spdlog::level::err, "Controller#lock -> refused",
                 {{"proxies", {{"https", proxy}}},
                  {"response", {{"headers", reply.response->headers.masked_json()}}}});
  json reports = crash_reports(1);
  shutdown_logging();

  ASSERT_EQ(reports.size(), 1U);
  std::string report = reports.dump();
  std::string debug_log = log();
  for (const std::string& secret : {password, cookie}) {
    EXPECT_EQ(debug_log.find(secret), std::string::npos) << secret << "\n" << debug_log;
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
  }
  // Both were there to be masked.
  EXPECT_NE(debug_log.find("alice:[redacted]@127.0.0.1"), std::string::npos) << debug_log;
  EXPECT_NE(debug_log.find("__ac=[redacted]; Path=/"), std::string::npos) << debug_log;
  EXPECT_NE(report.find("Created Session"), std::string::npos) << report;
}

// A crash report takes the agent's own way out: the session's proxy and its trusted roots.
TEST_F(ProxyTest, CrashReportsTravelThroughTheSessionsProxyAndTrust) {
  SquidProxy squid;
  auto client = client_through(squid.url());
  std::string key = server.control("GET", "info")["crashReportKey"].get<std::string>();
  report_to("https://" + key + "@localhost:" + std::to_string(tls.port()) + "/1", *client);
  main_logger()->error("Controller#_upload_failed -> [document=Bericht.docx]");
  json reports = crash_reports(1);
  shutdown_logging();
  ASSERT_EQ(reports.size(), 1U) << log();
  EXPECT_NE(reports.dump().find("Controller#_upload_failed"), std::string::npos);
  client.reset();  // squid logs a tunnel when it closes
  squid.wait_for_access("CONNECT localhost:" + std::to_string(tls.port()));
  squid.stop();
  std::string access = test::read_file(squid.access_log());
  EXPECT_NE(access.find("CONNECT localhost:" + std::to_string(tls.port())), std::string::npos)
      << access;
}

TEST_F(ProxyTest, CrashReportsInPlainHttpGoOnlyToThisMachine) {
  WebDAVClient client(adapter, {});
  report_to("http://0123456789abcdef0123456789abcdef@reports.example.org/1", client);
  EXPECT_NE(log().find("Crash reports are off"), std::string::npos) << log();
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

// Only an integer from 0 to 5 reaches OpenSSL; anything else is logged and leaves OpenSSL's own
// level, so that the connection still works.
TEST_F(TlsTest, OnlyAnIntegerFromZeroToFiveIsTakenAsSecurityLevel) {
  LogConfig config;
  config.data_dir = sandbox() / "logs";
  setup_logging(config);
  ASSERT_EQ(fetch(front, {ca.ca_certificate(), std::nullopt, nullptr}).status, 200);
  const int library_default = security_level;
  struct Case {
    Settings::Value value;
    int level;  // -1: ignored
  };
  const Case kCases[] = {
      {std::string("0"), 0},    {std::string(" 1 "), 1},    {std::int64_t{2}, 2},
      {std::string("abc"), -1}, {std::string("1:ALL"), -1}, {std::string("2@x"), -1},
      {std::string("6"), -1},   {std::int64_t{-1}, -1},     {std::int64_t{9}, -1},
      {std::string(""), -1},    {std::string("1.5"), -1},
  };
  for (const auto& c : kCases) {
    std::string shown = std::visit([](const auto& v) { return fmt::format("{}", v); }, c.value);
    SCOPED_TRACE("SSLSecurityLevel=" + shown);
    auto reply =
        fetch(front, {ca.ca_certificate(), std::nullopt, nullptr}, {{"SSLSecurityLevel", c.value}});
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_EQ(security_level, c.level < 0 ? library_default : c.level);
    if (c.level < 0) {
      EXPECT_NE(test::read_file(sandbox() / "logs" / "debug.log")
                    .find("Ignoring SSL security level " + shown + ":"),
                std::string::npos);
    }
  }
  shutdown_logging();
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

// A peer that never answers, or stops mid-body, or never accepts: with short time limits the
// session gives up in about that time and answers "no reply"; only a connection that never came
// about is tried again (three times).
class TimeoutTest : public test::Sandbox {
 protected:
  struct Outcome {
    HttpResult result;
    std::chrono::milliseconds took;
  };
  Outcome fetch(const std::string& url, bool streamed = false) {
    SessionOptions options;
    options.connect_timeout = 1s;
    options.read_timeout = 1s;
    ServerSession session(adapter, std::move(options));
    HttpRequest request;
    request.url = url;
    if (streamed) {
      request.sink = [](std::string_view) { return true; };
    }
    auto start = std::chrono::steady_clock::now();
    auto result = session.send(request);
    return {std::move(result), std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)};
  }
  static std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/doc"; }

  test::FakeOSAdapter adapter{sandbox()};
};

TEST_F(TimeoutTest, APeerThatAcceptsAndNeverAnswers) {
  int port = 0;
  auto listener = test::peers::listen_loopback(port);  // the system accepts; nobody reads
  auto outcome = fetch(url(port));
  EXPECT_FALSE(outcome.result.response);
  EXPECT_FALSE(outcome.result.error.empty());
  EXPECT_EQ(outcome.result.attempts, 1);
  EXPECT_GE(outcome.took, 900ms);
  EXPECT_LT(outcome.took, 5s);
}

TEST_F(TimeoutTest, APeerThatStopsMidBody) {
  int port = 0;
  auto listener = test::peers::listen_loopback(port);
  std::atomic<bool> stopping{false};
  std::thread peer([&] {
    std::vector<test::peers::Fd> held;
    while (!stopping) {
      if (!test::peers::wait_readable(listener.get(), 50ms)) {
        continue;
      }
      test::peers::Fd client(::accept(listener.get(), nullptr, nullptr));
      char buffer[4096];
      (void)::recv(client.get(), buffer, sizeof buffer, 0);
      test::peers::send_all(client.get(), std::string("HTTP/1.1 200 OK\r\n"
                                                      "Content-Length: 100000\r\n\r\n"
                                                      "the first bytes of the document"));
      held.push_back(std::move(client));  // open and silent
    }
  });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    auto outcome = fetch(url(port), streamed);
    EXPECT_FALSE(outcome.result.response);
    EXPECT_FALSE(outcome.result.error.empty());
    EXPECT_EQ(outcome.result.attempts, 1);
    EXPECT_GE(outcome.took, 900ms);
    EXPECT_LT(outcome.took, 5s);
  }
  stopping = true;
  peer.join();
}

TEST_F(TimeoutTest, APortThatNeverAccepts) {
  // A listener with a backlog of 0, filled: the system drops further connection requests, so a
  // connection attempt sees no answer at all, as with a host that has gone.
  test::peers::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  int port = ntohs(addr.sin_port);
  std::vector<test::peers::Fd> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::this_thread::sleep_for(200ms);

  auto outcome = fetch(url(port));
  EXPECT_FALSE(outcome.result.response);
  EXPECT_EQ(outcome.result.attempts, 4);  // the first and three retries, a second each
  EXPECT_GE(outcome.took, 3500ms);
  EXPECT_LT(outcome.took, 12s);
}

}  // namespace
}  // namespace dovrin
