// Proxy choice, PAC entries, Basic credentials and TLS settings of the HTTP session.
#include "dovrin/session.hpp"

#include <gtest/gtest.h>

#include "dovrin/log.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

TEST(UrlTest, Parse) {
  auto p = parse_url("http://us%40er:p%3Ass@Proxy.Example.org:3128/path");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->user, "us@er");
  EXPECT_EQ(p->password, "p:ss");
  EXPECT_EQ(p->host, "proxy.example.org");
  EXPECT_EQ(p->port, 3128);
  EXPECT_EQ(p->netloc, "Proxy.Example.org:3128");
  EXPECT_EQ(parse_url("https://dms")->port, 443);
  EXPECT_EQ(parse_url("http://[::1]:8080/")->host, "::1");
  EXPECT_FALSE(parse_url("dms.example.org/x"));
  EXPECT_FALSE(parse_url("http://host:99999999/"));
  EXPECT_FALSE(parse_url("http:///path"));
}

TEST(BasicCredentialsTest, Latin1Encoded) {
  EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_credentials("jürg", "pw"), "Basic avxyZzpwdw==");  // ü as the one byte 0xFC
}

TEST(BypassListTest, CommonEntries) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool bypass;
  };
  static constexpr Case kCases[] = {
      {"dms.example.org", "dms.example.org", 443, true},
      {"example.org", "dms.example.org", 443, true},
      {".example.org", "dms.example.org", 443, true},
      {"*.example.org", "dms.example.org", 443, true},
      {"example.org", "badexample.org", 443, false},
      {"intranet, dms.example.org:8443", "dms.example.org", 443, false},
      {"intranet, dms.example.org:8443", "dms.example.org", 8443, true},
      {" DMS.Example.ORG ", "dms.example.org", 80, true},
      {"*", "anything", 80, true},
      {"<local>", "intranet", 80, false},
      {"127.0.0.1;localhost", "localhost", 80, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(bypass_list_matches(c.list, c.host, c.port), c.bypass);
  }
}

class ProxyChoiceTest : public test::Sandbox {
 protected:
  std::optional<ProxyChoice> choice(ProxySettings settings, const std::string& url) {
    test::FakeOSAdapter adapter(sandbox());
    adapter.current_proxy_settings = std::move(settings);
    ServerSession session(adapter, {});
    return session.proxies_for_url(url);
  }
};

TEST_F(ProxyChoiceTest, FixedProxiesAndBypassList) {
  ProxySettings fixed;
  fixed.proxies = {{"http", "http://proxy:3128"}, {"https", "http://proxy:3129"}};
  EXPECT_EQ(choice(fixed, "https://dms.example.org/x")->url, "http://proxy:3129");
  EXPECT_EQ(choice(fixed, "http://dms.example.org/x")->url, "http://proxy:3128");

  fixed.no_proxy = "dms.example.org";
  auto bypassed = choice(fixed, "https://dms.example.org/x");
  ASSERT_TRUE(bypassed);
  EXPECT_TRUE(bypassed->url.empty());  // direct although proxies are configured

  ProxySettings local;
  local.proxies = {{"https", "http://proxy:3129"}};
  local.no_proxy = "<local>";
  auto dotless = choice(local, "https://intranet/x");
  ASSERT_TRUE(dotless);
  EXPECT_TRUE(dotless->url.empty());
  // A host with a dot is not local: it takes the configured proxy, as the environment may say
  // nothing (the Windows shell clears it).
  auto dotted = choice(local, "https://dms.example.org/x");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->url, "http://proxy:3129");
  local.no_proxy = "intranet.example.org, <LOCAL>";
  EXPECT_TRUE(choice(local, "https://intranet.example.org/x")->url.empty());
  EXPECT_TRUE(choice(local, "https://wiki/x")->url.empty());
  EXPECT_EQ(choice(local, "https://dms.example.org/x")->url, "http://proxy:3129");

  EXPECT_FALSE(choice({}, "https://dms.example.org/x"));
}

TEST(PacEntryTest, FirstUsableEntry) {
  EXPECT_EQ(first_pac_proxy({"PROXY squid:3128", "DIRECT"}), "http://squid:3128");
  EXPECT_EQ(first_pac_proxy({" DIRECT"}), "");
  EXPECT_EQ(first_pac_proxy({"SOCKS s:1080", "PROXY p:8080"}), "http://p:8080");
  EXPECT_FALSE(first_pac_proxy({"SOCKS s:1080"}));
  EXPECT_FALSE(first_pac_proxy({}));
}

TEST(PacScriptTest, EvaluatedPerUrl) {
  const std::string script = R"(
    function FindProxyForURL(url, host) {
      if (dnsDomainIs(host, ".proxied.test")) return "PROXY 127.0.0.1:3128; DIRECT";
      return "DIRECT";
    })";
  auto resolver = make_script_pac_resolver(script);
  if (!resolver) {
    GTEST_SKIP() << "this platform evaluates PAC files through the system, not from a script";
  }
  EXPECT_EQ(first_pac_proxy(resolver->find_proxy("https://dms.proxied.test/doc")),
            "http://127.0.0.1:3128");
  EXPECT_EQ(first_pac_proxy(resolver->find_proxy("https://dms.example.org/doc")), "");
  EXPECT_FALSE(make_script_pac_resolver("this is not javascript {"));
}

class TlsSettingsTest : public test::Sandbox {
 protected:
  void TearDown() override { shutdown_logging(); }
  std::string build_and_log(Settings settings) {
    LogConfig config;
    config.data_dir = sandbox() / "logs";
    setup_logging(config);
    test::FakeOSAdapter adapter(sandbox());
    adapter.current_settings = std::move(settings);
    ServerSession session(adapter, {});
    shutdown_logging();
    return test::read_file(sandbox() / "logs" / "debug.log");
  }
};

TEST_F(TlsSettingsTest, StoreAndSecurityLevel) {
  std::string log = build_and_log({});
  EXPECT_NE(log.find("Using system certifcate store."), std::string::npos);
  EXPECT_EQ(log.find("security level"), std::string::npos);

  log = build_and_log(
      {{"SSLDisableCertStore", std::string("0")}, {"SSLSecurityLevel", std::int64_t{1}}});
  EXPECT_NE(log.find("Using built-in root certificates"), std::string::npos) << log;
  EXPECT_NE(log.find("Set SSL security level 1."), std::string::npos) << log;

  log = build_and_log({{"SSLDisableCertStore", std::int64_t{0}}});
  EXPECT_NE(log.find("Using system certifcate store."), std::string::npos);
}

}  // namespace
}  // namespace dovrin
