// The peers the integration tests run against, checked with plain libcurl: Apache mod_dav,
// squid with Basic authentication, the scripted proxy, and the TLS front with the test CA. When
// one of these fails, the product's integration tests that use it say nothing about the
// product.
#include <array>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "tests/support/local_http_server.hpp"
#include "tests/support/peers/apache_dav.hpp"
#include "tests/support/peers/fake_proxy.hpp"
#include "tests/support/peers/net.hpp"
#include "tests/support/peers/squid_proxy.hpp"
#include "tests/support/peers/test_ca.hpp"
#include "tests/support/peers/tls_front.hpp"

namespace dovrin::test::peers {
namespace {

using namespace std::chrono_literals;

// --- libcurl, directly -----------------------------------------------------------------------

struct CurlRequest {
  std::string url{};
  std::string method = "GET";
  std::optional<std::string> body{};
  std::vector<std::string> headers{};
  std::optional<std::string> userpwd{};  // server Basic credentials
  std::string proxy{};
  std::optional<std::string> proxy_userpwd{};  // proxy Basic credentials
  bool tunnel = true;                          // CONNECT through the proxy, even for http
  std::string ca_file{};                       // empty: the system's bundle
};

struct CurlReply {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;          // the server's
  long connect_status = 0;  // the proxy's answer to CONNECT
  std::string body;
  std::vector<std::string> header_lines;  // of every response, CONNECT's included

  // The values of header `name` (any case), in order of arrival.
  std::vector<std::string> headers(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& line : header_lines) {
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) {
        continue;
      }
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n ") + 1);
        values.push_back(value);
      }
    }
    return values;
  }
  std::string header(std::string_view name) const {
    auto values = headers(name);
    return values.empty() ? std::string() : values.front();
  }
};

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::size_t append_line(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::vector<std::string>*>(target)->emplace_back(data, size * count);
  return size * count;
}

CurlReply perform(const CurlRequest& request) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& header : request.headers) {
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  CurlReply reply;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.header_lines);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.userpwd) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERPWD, request.userpwd->c_str());
  }
  // An empty string disables any proxy from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, request.tunnel ? 1L : 0L);
  }
  if (request.proxy_userpwd) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, request.proxy_userpwd->c_str());
  }
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  }
  reply.code = curl_easy_perform(h);
  reply.error = error[0] != '\0' ? error : curl_easy_strerror(reply.code);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &reply.connect_status);
  return reply;
}

std::string describe(const CurlReply& reply) {
  std::string text = "curl: " + std::to_string(reply.code) + " (" + reply.error + "), status " +
                     std::to_string(reply.status) + ", CONNECT status " +
                     std::to_string(reply.connect_status) + "\n";
  for (const auto& line : reply.header_lines) {
    text += "  " + line;
  }
  return text;
}

#define SKIP_WITHOUT(peer)                                    \
  if (auto missing = peer::unavailable(); !missing.empty()) { \
    GTEST_SKIP() << missing;                                  \
  }

constexpr std::string_view kLockInfo =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
    R"(<D:locktype><D:write/></D:locktype><D:owner>dovrin peers test</D:owner></D:lockinfo>)";

// --- Apache mod_dav ----------------------------------------------------------------------------

TEST(ApacheDavPeer, PutLockPutUnlockRoundTrip) {
  SKIP_WITHOUT(ApacheDav);
  ApacheDav dav;
  auto doc = dav.url("report.txt");

  auto created = perform({.url = doc, .method = "PUT", .body = "first"});
  ASSERT_EQ(created.status, 201) << describe(created) << dav.diagnostics();

  auto locked =
      perform({.url = doc,
               .method = "LOCK",
               .body = std::string(kLockInfo),
               .headers = {"Content-Type: application/xml; charset=utf-8", "Timeout: Second-600"}});
  ASSERT_EQ(locked.status, 200) << describe(locked) << dav.diagnostics();
  auto lock_token = locked.header("Lock-Token");  // "<scheme:...>"
  ASSERT_TRUE(lock_token.starts_with('<') && lock_token.ends_with('>')) << lock_token;
  auto token = lock_token.substr(1, lock_token.size() - 2);
  std::cout << "Apache mod_dav lock token: " << token << "\n";
  RecordProperty("apache_lock_token", token);
  EXPECT_NE(locked.body.find(token), std::string::npos) << locked.body;

  auto refused = perform({.url = doc, .method = "PUT", .body = "without the token"});
  EXPECT_EQ(refused.status, 423) << describe(refused);
  auto replaced = perform(
      {.url = doc, .method = "PUT", .body = "second", .headers = {"If: (<" + token + ">)"}});
  EXPECT_EQ(replaced.status, 204) << describe(replaced);
  EXPECT_EQ(dav.file_content("report.txt"), "second");

  auto unlocked =
      perform({.url = doc, .method = "UNLOCK", .headers = {"Lock-Token: " + lock_token}});
  EXPECT_EQ(unlocked.status, 204) << describe(unlocked);
  auto after = perform({.url = doc, .method = "PUT", .body = "third"});
  EXPECT_EQ(after.status, 204) << describe(after);
  EXPECT_EQ(dav.file_content("report.txt"), "third");
}

TEST(ApacheDavPeer, FilesPutByTheTestBelongToTheServer) {
  SKIP_WITHOUT(ApacheDav);
  ApacheDav dav;
  dav.put_file("folder/deep/old.txt", "made by the test");

  auto read = perform({.url = dav.url("folder/deep/old.txt")});
  EXPECT_EQ(read.status, 200) << describe(read);
  EXPECT_EQ(read.body, "made by the test");
  // Replacing, creating beside it and deleting need write access to the file and folders.
  auto replaced = perform({.url = dav.url("folder/deep/old.txt"), .method = "PUT", .body = "x"});
  EXPECT_EQ(replaced.status, 204) << describe(replaced) << dav.diagnostics();
  auto beside = perform({.url = dav.url("folder/new.txt"), .method = "PUT", .body = "y"});
  EXPECT_EQ(beside.status, 201) << describe(beside) << dav.diagnostics();
  auto deleted = perform({.url = dav.url("folder/deep/old.txt"), .method = "DELETE"});
  EXPECT_EQ(deleted.status, 204) << describe(deleted) << dav.diagnostics();
}

TEST(ApacheDavPeer, BasicAuthentication) {
  SKIP_WITHOUT(ApacheDav);
  ApacheDav dav(ApacheDav::Options{.basic_auth = Credentials{"tester", "s3cret"}});
  dav.put_file("doc.txt", "content");
  struct Case {
    const char* name;
    std::optional<std::string> userpwd;
    long status;
  };
  const std::array cases = {
      Case{"no credentials", std::nullopt, 401},
      Case{"wrong password", "tester:wrong", 401},
      Case{"right credentials", "tester:s3cret", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = perform({.url = dav.url("doc.txt"), .userpwd = c.userpwd});
    EXPECT_EQ(reply.status, c.status) << describe(reply);
    if (c.status == 401) {
      EXPECT_EQ(reply.header("WWW-Authenticate"), R"(Basic realm="Dovrin test server")");
    }
  }
}

TEST(ApacheDavPeer, ServesHttpsWithATestCertificate) {
  SKIP_WITHOUT(ApacheDav);
  TestCertificateAuthority ca;
  ApacheDav dav(ApacheDav::Options{.tls = ca.localhost()});
  ASSERT_TRUE(dav.base_url().starts_with("https://localhost:"));
  dav.put_file("doc.txt", "over TLS");

  auto trusted = perform({.url = dav.url("doc.txt"), .ca_file = ca.ca_certificate().string()});
  EXPECT_EQ(trusted.code, CURLE_OK) << describe(trusted) << dav.diagnostics();
  EXPECT_EQ(trusted.body, "over TLS");
  auto untrusted = perform({.url = dav.url("doc.txt")});
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << describe(untrusted);
}

TEST(ApacheDavPeer, StartFailureNamesTheCause) {
  SKIP_WITHOUT(ApacheDav);
  TestCertificateAuthority ca;
  // Apache listens before it reads the key: a server that then gives up must not pass for
  // started.
  CertifiedKey mismatched{ca.localhost().certificate, ca.wrong_host().key};
  try {
    ApacheDav dav(ApacheDav::Options{.tls = mismatched});
    FAIL() << "Apache started with a key that does not fit its certificate";
  } catch (const std::runtime_error& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("apache2 exited with status"), std::string::npos) << message;
    EXPECT_NE(message.find("do not match"), std::string::npos) << message;
  }
}

// --- squid -----------------------------------------------------------------------------------

TEST(SquidPeer, BasicAuthenticationBeforeTunnelsAndForwarding) {
  SKIP_WITHOUT(SquidProxy);
  SKIP_WITHOUT(ApacheDav);
  ApacheDav dav;
  dav.put_file("doc.txt", "behind the proxy");
  SquidProxy proxy("tester", "s3cret");
  struct Case {
    const char* name;
    std::optional<std::string> proxy_userpwd;
    bool tunnel;
    long proxy_status;  // CONNECT's status, or the status of a forwarded request
  };
  const std::array cases = {
      Case{"tunnel, right credentials", "tester:s3cret", true, 200},
      Case{"tunnel, wrong password", "tester:wrong", true, 407},
      Case{"tunnel, unknown user", "nobody:s3cret", true, 407},
      Case{"tunnel, no credentials", std::nullopt, true, 407},
      Case{"forwarded, right credentials", "tester:s3cret", false, 200},
      Case{"forwarded, no credentials", std::nullopt, false, 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = perform({.url = dav.url("doc.txt"),
                          .proxy = proxy.url(),
                          .proxy_userpwd = c.proxy_userpwd,
                          .tunnel = c.tunnel});
    EXPECT_EQ(c.tunnel ? reply.connect_status : reply.status, c.proxy_status)
        << describe(reply) << proxy.diagnostics();
    if (c.proxy_status == 200) {
      EXPECT_EQ(reply.code, CURLE_OK) << describe(reply);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "behind the proxy");
    } else {
      EXPECT_EQ(reply.headers("Proxy-Authenticate"),
                std::vector<std::string>{R"(Basic realm="Dovrin test proxy")"})
          << describe(reply);
    }
  }
}

TEST(SquidPeer, OpenProxyTunnelsToTlsFront) {
  SKIP_WITHOUT(SquidProxy);
  TestCertificateAuthority ca;
  LocalHttpServer backend;
  TlsFront front(backend.port(), ca.localhost());
  SquidProxy proxy;

  auto reply = perform({.url = front.base_url() + "/through",
                        .proxy = proxy.url(),
                        .ca_file = ca.ca_certificate().string()});
  EXPECT_EQ(reply.code, CURLE_OK) << describe(reply) << proxy.diagnostics();
  EXPECT_EQ(reply.connect_status, 200);
  EXPECT_EQ(reply.status, 200);
  auto received = backend.wait_for(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/through");
}

// --- the scripted proxy ----------------------------------------------------------------------

TEST(FakeProxyPeer, ScriptedChallengesAndTheAcceptedCredentials) {
  LocalHttpServer backend;
  const std::string basic = "Basic dGVzdGVyOnMzY3JldA==";  // tester:s3cret
  FakeProxy proxy({"NTLM", R"(Basic realm="x")"}, basic);
  struct Case {
    const char* name;
    std::optional<std::string> proxy_userpwd;
    std::string host;
    long connect_status;
  };
  const std::array cases = {
      Case{"no credentials", std::nullopt, "127.0.0.1", 407},
      Case{"wrong credentials", "tester:wrong", "127.0.0.1", 407},
      Case{"accepted credentials", "tester:s3cret", "127.0.0.1", 200},
      Case{"accepted credentials, by name", "tester:s3cret", "localhost", 200},
      Case{"a destination off this machine", "tester:s3cret", "remote.invalid", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = proxy.requests().size();
    auto reply = perform({.url = "http://" + c.host + ":" + std::to_string(backend.port()) + "/x",
                          .proxy = proxy.url(),
                          .proxy_userpwd = c.proxy_userpwd});
    EXPECT_EQ(reply.connect_status, c.connect_status) << describe(reply);
    if (c.connect_status == 407) {
      EXPECT_EQ(reply.headers("Proxy-Authenticate"),
                (std::vector<std::string>{"NTLM", R"(Basic realm="x")"}))
          << describe(reply);
    }
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "CONNECT");
    EXPECT_EQ(requests.back().target, c.host + ":" + std::to_string(backend.port()));
    EXPECT_EQ(requests.back().headers.contains("proxy-authorization"), c.proxy_userpwd.has_value());
  }
  // Only the two accepted ones reached the server.
  EXPECT_EQ(backend.wait_for(2, 5s).size(), 2u);
  EXPECT_EQ(backend.requests().size(), 2u);
}

TEST(FakeProxyPeer, ScriptComesFirstThenForwardsAbsoluteFormRequests) {
  LocalHttpServer backend;
  FakeProxy proxy(FakeProxy::Options{
      .script = {{.status = 407, .proxy_authenticate = {"Negotiate"}, .close = true},
                 {.status = 502, .proxy_authenticate = {}, .close = false}},
      .accepted_authorization = "Basic dGVzdGVyOnMzY3JldA==",
      .challenge = {.status = 407, .proxy_authenticate = {R"(Basic realm="y")"}, .close = false},
  });
  CurlRequest request{.url = "http://127.0.0.1:" + std::to_string(backend.port()) + "/forwarded",
                      .headers = {"X-Test: kept"},
                      .proxy = proxy.url(),
                      .proxy_userpwd = "tester:s3cret",
                      .tunnel = false};

  auto first = perform(request);
  EXPECT_EQ(first.status, 407) << describe(first);
  EXPECT_EQ(first.header("Proxy-Authenticate"), "Negotiate");
  auto second = perform(request);
  EXPECT_EQ(second.status, 502) << describe(second);
  auto third = perform(request);
  EXPECT_EQ(third.status, 200) << describe(third);

  auto received = backend.wait_for(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/forwarded");
  EXPECT_EQ(received[0].headers["x-test"], "kept");
  EXPECT_FALSE(received[0].headers.contains("proxy-authorization"));
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, request.url);
}

// --- TLS front and test CA ---------------------------------------------------------------------

TEST(TlsFrontPeer, CertificatesAreCheckedAsForARealServer) {
  TestCertificateAuthority ca;
  TestCertificateAuthority other_ca;
  auto expired = ca.issue({.name = "expired",
                           .dns_names = {"localhost"},
                           .ip_addresses = {"127.0.0.1"},
                           .valid_from = std::chrono::hours(-48),
                           .valid_until = std::chrono::hours(-1)});
  struct Case {
    const char* name;
    CertifiedKey identity;
    std::string host;
    std::string ca_file;
    CURLcode code;
  };
  const std::array cases = {
      Case{"localhost, trusted CA", ca.localhost(), "localhost", ca.ca_certificate(), CURLE_OK},
      Case{"127.0.0.1, trusted CA", ca.localhost(), "127.0.0.1", ca.ca_certificate(), CURLE_OK},
      Case{"system CA bundle only", ca.localhost(), "localhost", "",
           CURLE_PEER_FAILED_VERIFICATION},
      Case{"another CA", ca.localhost(), "localhost", other_ca.ca_certificate(),
           CURLE_PEER_FAILED_VERIFICATION},
      Case{"certificate for another host", ca.wrong_host(), "localhost", ca.ca_certificate(),
           CURLE_PEER_FAILED_VERIFICATION},
      Case{"expired certificate", expired, "localhost", ca.ca_certificate(),
           CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer backend;
    TlsFront front(backend.port(), c.identity);
    auto reply = perform({.url = "https://" + c.host + ":" + std::to_string(front.port()) + "/tls",
                          .ca_file = c.ca_file});
    EXPECT_EQ(reply.code, c.code) << describe(reply);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(reply.status, 200);
      auto received = backend.wait_for(1, 5s);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].target, "/tls");
    } else {
      EXPECT_TRUE(backend.requests().empty());
    }
  }
}

TEST(TlsFrontPeer, CarriesLargeBodiesBothWays) {
  SKIP_WITHOUT(ApacheDav);
  TestCertificateAuthority ca;
  ApacheDav dav;
  TlsFront front(dav.port(), ca.localhost());
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i * 7 % 26);
  }
  auto url = front.base_url() + "/big.bin";
  auto put = perform({.url = url, .method = "PUT", .body = big, .ca_file = ca.ca_certificate()});
  EXPECT_EQ(put.status, 201) << describe(put) << dav.diagnostics();
  EXPECT_EQ(dav.file_content("big.bin") == big, true);
  auto get = perform({.url = url, .ca_file = ca.ca_certificate()});
  EXPECT_EQ(get.status, 200) << describe(get);
  EXPECT_EQ(get.body == big, true) << "got " << get.body.size() << " bytes";
}

// --- clean-up ----------------------------------------------------------------------------------

// A peer whose process (or a worker child of it) outlives the object keeps its port open.
TEST(PeerCleanUp, NothingListensAfterThePeerIsGone) {
  SKIP_WITHOUT(ApacheDav);
  SKIP_WITHOUT(SquidProxy);
  int apache_port;
  {
    ApacheDav dav;
    apache_port = dav.port();
    ASSERT_TRUE(connect_loopback(apache_port));
  }
  EXPECT_FALSE(connect_loopback(apache_port)) << "Apache still accepts on " << apache_port;
  int squid_port;
  {
    SquidProxy proxy("tester", "s3cret");
    squid_port = proxy.port();
    ASSERT_TRUE(connect_loopback(squid_port));
  }
  EXPECT_FALSE(connect_loopback(squid_port)) << "squid still accepts on " << squid_port;
}

// Threads of the in-process peers blocked on a client that neither talks nor hangs up must not
// hold up the end of a test.
TEST(PeerCleanUp, InProcessPeersStopWhileClientsStayConnected) {
  LocalHttpServer backend;
  TestCertificateAuthority ca;
  Fd silent_tls_client;
  Fd silent_proxy_client;
  auto start = std::chrono::steady_clock::now();
  {
    TlsFront front(backend.port(), ca.localhost());
    FakeProxy proxy({R"(Basic realm="x")"});
    silent_tls_client = connect_loopback(front.port());
    silent_proxy_client = connect_loopback(proxy.port());
    ASSERT_TRUE(silent_tls_client && silent_proxy_client);
    std::this_thread::sleep_for(100ms);  // both accepted and waiting for bytes
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Writes to `fd` until the other side has stopped taking bytes for a while (its buffers are
// full); answers how many bytes went.
std::size_t flood_until_stuck(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  static const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  for (int round = 0; round < 100000; ++round) {
    auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) {
      return sent;
    }
  }
  ADD_FAILURE() << "the peer kept taking bytes: " << sent;
  return sent;
}

Fd accept_within(int listener, std::chrono::milliseconds timeout) {
  if (!wait_readable(listener, timeout)) {
    return Fd();
  }
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

struct SslFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A relay thread blocked writing to a client that does not read must not hold up the end of a
// test either.
TEST(PeerCleanUp, InProcessPeersStopWhileRelayingToAClientThatDoesNotRead) {
  TestCertificateAuthority ca;
  {
    SCOPED_TRACE("TLS front");
    int backend_port = 0;
    Fd backend_listener = listen_loopback(backend_port);
    std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    Fd client;
    Fd backend;
    auto front = std::make_unique<TlsFront>(backend_port, ca.localhost());
    client = connect_loopback(front->port());
    ASSERT_TRUE(client);
    SSL_set_fd(ssl.get(), client.get());
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    backend = accept_within(backend_listener.get(), 5s);
    ASSERT_TRUE(backend);
    EXPECT_GT(flood_until_stuck(backend.get()), 0u);
    auto start = std::chrono::steady_clock::now();
    front.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    SCOPED_TRACE("scripted proxy");
    int backend_port = 0;
    Fd backend_listener = listen_loopback(backend_port);
    Fd client;
    Fd backend;
    auto proxy = std::make_unique<FakeProxy>(std::vector<std::string>{}, "Basic dGVzdA==");
    client = connect_loopback(proxy->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        send_all(client.get(), "CONNECT 127.0.0.1:" + std::to_string(backend_port) +
                                   " HTTP/1.1\r\nProxy-Authorization: Basic dGVzdA==\r\n\r\n"));
    backend = accept_within(backend_listener.get(), 5s);
    ASSERT_TRUE(backend);
    EXPECT_GT(flood_until_stuck(backend.get()), 0u);
    auto start = std::chrono::steady_clock::now();
    proxy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace dovrin::test::peers
