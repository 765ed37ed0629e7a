// The WebDAV client against the development server: every client operation on both kinds of
// server, faults at exact exchanges, and tokens the server refuses.
#include <chrono>

#include <gtest/gtest.h>

#include "dovrin/http.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/webdav.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using nlohmann::json;

class DevServerWebDAVTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() { server = new test::DevServer(); }  // NOLINT: shared by the suite
  static void TearDownTestSuite() {
    delete server;  // NOLINT
    server = nullptr;
  }
  void SetUp() override { server->control("POST", "reset"); }

  // Asks the metadata endpoint, as an edit request would, and answers the first payload.
  json metadata(const std::string& document, const std::string& action = "checkout") {
    auto token = server->issue_token(document, action);
    bearer = "Bearer " + token["token"].get<std::string>();
    auto claims = token["claims"];
    auto reply = client.post(claims["url"], api_headers(), claims["documents"]);
    EXPECT_EQ(reply.status, 200) << reply.describe();
    auto payloads = reply.response ? reply.response->json() : std::nullopt;
    return payloads && payloads->is_array() && !payloads->empty() ? (*payloads)[0] : json::object();
  }
  // The headers an edit request sends to the JSON endpoints.
  Headers api_headers() const {
    return {{"Authorization", bearer}, {"Accept", "application/json"}};
  }
  // Those of a download: the document's own type is the one acceptable answer.
  Headers download_headers(const json& payload) const {
    return {{"Authorization", bearer}, {"Accept", payload["content-type"].get<std::string>()}};
  }
  // The download of the document of `payload`, straight through the HTTP layer.
  HttpRequest download_request(const json& payload) const {
    HttpRequest request;
    request.url = join_url_path(payload["document-url"].get<std::string>(),
                                payload["download"].get<std::string>());
    request.headers = download_headers(payload);
    request.proxy = ProxyChoice::direct();
    return request;
  }
  WebDAVParams dav(const json& payload, std::optional<std::string> token = std::nullopt) const {
    return {payload["document-url"], std::move(token), bearer, std::nullopt};
  }
  std::string server_content(const std::string& id) {
    auto reply = client.get(server->base_url() + "/__test__/documents/" + id + "/content", {});
    return reply.text.value_or("");
  }

  static test::DevServer* server;
  test::FakeOSAdapter adapter{sandbox()};
  WebDAVClient client{adapter};
  std::string bearer;
};

test::DevServer* DevServerWebDAVTest::server = nullptr;

TEST_F(DevServerWebDAVTest, FormServerLockPutRefreshUnlock) {
  auto payload = metadata("doc-2");
  ASSERT_TRUE(payload.contains("csrf-token"));
  std::string url = payload["document-url"];

  auto checkout = client.get(join_url_path(url, payload["checkout"].get<std::string>()) +
                                 "?_authenticator=" + payload["csrf-token"].get<std::string>(),
                             Headers{{"Authorization", bearer}, {"Accept", "text/plain"}}, false);
  EXPECT_EQ(checkout.status, 302);
  EXPECT_EQ(checkout.response->headers.get("location"), url);

  auto locked = client.lock(dav(payload));
  ASSERT_EQ(locked.status, 200) << locked.describe();
  ASSERT_TRUE(locked.lock_token);
  EXPECT_FALSE(locked.lock_token->empty());

  auto again = client.lock(dav(payload));
  EXPECT_EQ(again.status, 423);
  EXPECT_FALSE(again.lock_token);

  auto file = write_file("edit/Notizen.txt", "new content from the agent\n");
  auto without = client.put(dav(payload), file, "text/plain");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 423);
  auto with = client.put(dav(payload, locked.lock_token), file, "text/plain");
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->ok()) << with->describe();
  EXPECT_EQ(server_content("doc-2"), "new content from the agent\n");

  auto refreshed = client.refresh_lock(dav(payload, locked.lock_token));
  EXPECT_EQ(refreshed.status, 200) << refreshed.describe();

  auto unlocked = client.unlock(dav(payload, locked.lock_token));
  EXPECT_TRUE(unlocked.ok()) << unlocked.describe();
  EXPECT_TRUE(server->document("doc-2")["webdavLocks"].empty());
}

TEST_F(DevServerWebDAVTest, ForeignWebDAVLockIsRefused) {
  auto payload = metadata("doc-2");
  server->control("POST", "documents/doc-2/foreign-lock",
                  {{"user", "mmuster"}, {"stealable", false}});
  auto reply = client.lock(dav(payload));
  EXPECT_EQ(reply.status, 423);
  EXPECT_FALSE(reply.lock_token);
  auto refresh = client.refresh_lock(dav(payload, "opaquelocktoken:not-mine"));
  EXPECT_TRUE(refresh.status == 412 || refresh.status == 423) << refresh.describe();
}

TEST_F(DevServerWebDAVTest, JsonServerLockAndUnlock) {
  auto payload = metadata("doc-1");
  ASSERT_TRUE(payload.contains("lock"));
  std::string url = payload["document-url"];
  auto checkout =
      client.post(join_url_path(url, payload["checkout"].get<std::string>()), api_headers());
  EXPECT_EQ(checkout.status, 204) << checkout.describe();
  auto lock = client.post(join_url_path(url, payload["lock"].get<std::string>()), api_headers());
  ASSERT_EQ(lock.status, 200) << lock.describe();
  auto body = lock.response->json();
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->contains("token"));
  EXPECT_TRUE(body->contains("creator"));
  auto unlock =
      client.post(join_url_path(url, payload["unlock"].get<std::string>()), api_headers());
  EXPECT_TRUE(unlock.ok()) << unlock.describe();
}

TEST_F(DevServerWebDAVTest, DownloadStreamsInChunks) {
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) {
    content += "line " + std::to_string(i) + " of a long document\n";
  }
  server->create_document("big", "big.txt", content, "json");
  auto payload = metadata("big");
  std::string received;
  std::size_t largest_chunk = 0;
  auto reply = client.get_streaming(join_url_path(payload["document-url"].get<std::string>(),
                                                  payload["download"].get<std::string>()),
                                    download_headers(payload), [&](std::string_view chunk) {
                                      received.append(chunk);
                                      largest_chunk = std::max(largest_chunk, chunk.size());
                                      return true;
                                    });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text.value_or("x"), "");  // the body went to the sink only
  EXPECT_EQ(received, content);
  EXPECT_LE(largest_chunk, HttpSession::kChunkSize + 16 * 1024);
}

TEST_F(DevServerWebDAVTest, FaultsBecomeRepliesWithoutStatus) {
  auto payload = metadata("doc-1");
  std::string download = join_url_path(payload["document-url"].get<std::string>(),
                                       payload["download"].get<std::string>());

  // The layer tries a request again once on a fresh connection when a kept-alive one died, so
  // the fault stays for a few requests.
  server->add_fault({{"method", "GET"}, {"path", "download"}, {"drop", true}, {"times", 3}});
  auto dropped = client.get(download, download_headers(payload));
  EXPECT_FALSE(dropped.status);
  EXPECT_FALSE(dropped.response);

  server->create_document("cut", "cut.bin", std::string(200000, 'c'), "json");
  auto cut_payload = metadata("cut");
  server->add_fault(
      {{"method", "GET"}, {"path", "download"}, {"cutResponseAfter", 1000}, {"times", 3}});
  std::size_t received = 0;
  auto cut = client.get_streaming(join_url_path(cut_payload["document-url"].get<std::string>(),
                                                cut_payload["download"].get<std::string>()),
                                  download_headers(cut_payload), [&](std::string_view chunk) {
                                    received += chunk.size();
                                    return true;
                                  });
  EXPECT_FALSE(cut.status) << cut.describe();

  server->add_fault({{"method", "POST"}, {"path", "metadata"}, {"status", 503}});
  auto token = server->issue_token("doc-1");
  auto unavailable =
      client.post(token["claims"]["url"],
                  Headers{{"Authorization", "Bearer " + token["token"].get<std::string>()},
                          {"Accept", "application/json"}},
                  token["claims"]["documents"]);
  EXPECT_EQ(unavailable.status, 503);
}

// A reply that comes a few bytes at a time ends, with the minimum rate shrunk for the test, as
// one that went silent does: without a reply, whatever keeps dripping. A reply above the rate is
// read whole.
TEST_F(DevServerWebDAVTest, AReplyThatOnlyDripsEndsWithoutAReply) {
  const std::string content(3000, 'd');
  server->create_document("drip", "drip.txt", content, "json");
  auto payload = metadata("drip");
  HttpSession http(Headers{}, TlsOptions{});
  HttpRequest request = download_request(payload);
  request.min_rate = 500;
  request.min_rate_window = 2;

  struct Row {
    int drip;  // bytes a second
    bool ends;
  };
  for (Row row : {Row{1, true}, Row{100, true}, Row{3000, false}}) {
    SCOPED_TRACE(row.drip);
    server->add_fault(
        {{"method", "GET"}, {"path", "drip/@@download"}, {"dripBytesPerSecond", row.drip}});
    auto started = std::chrono::steady_clock::now();
    HttpResult result = http.send(request);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (row.ends) {
      EXPECT_FALSE(result.response);
      EXPECT_EQ(result.error, "fewer than 500 bytes a second for 2 seconds");
      EXPECT_LT(seconds, 6.0);
    } else {
      ASSERT_TRUE(result.response) << result.error;
      EXPECT_EQ(result.response->body, content);
    }
  }
  // A server that takes its time before a small answer is not a slow one: the wait is silence,
  // which the read time-out judges, and the answer itself comes at once.
  server->create_document("late", "late.txt", std::string(300, 'l'), "json");
  HttpRequest late = download_request(metadata("late"));
  late.min_rate = request.min_rate;
  late.min_rate_window = request.min_rate_window;
  server->add_fault({{"method", "GET"}, {"path", "late/@@download"}, {"delayMs", 3000}});
  HttpResult result = http.send(late);
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.response->body, std::string(300, 'l'));
}

// The wait hook may start a transfer of its own on the same thread (a message it answers opens a
// document): the outer transfer, cut meanwhile, must still come back as cut, never as complete.
TEST_F(DevServerWebDAVTest, ATransferStartedFromTheWaitHookLeavesTheOuterOutcomeAlone) {
  server->create_document("outer", "outer.txt", std::string(200000, 'o'), "json");
  auto payload = metadata("outer");
  HttpSession http(Headers{}, TlsOptions{});
  HttpRequest outer = download_request(payload);
  outer.sink = [](std::string_view) { return true; };
  // The outer download is cut early; the inner request is held back until long after that.
  server->add_fault({{"method", "GET"}, {"path", "outer/@@download"}, {"cutResponseAfter", 1000}});
  server->add_fault({{"method", "GET"}, {"path", "/inner$"}, {"delayMs", 1500}});
  HttpRequest inner;
  inner.url = server->base_url() + "/inner";
  inner.proxy = ProxyChoice::direct();
  bool started = false;
  std::optional<HttpResult> inner_result;
  set_transfer_wait_hook([&] {
    if (!started) {
      started = true;
      inner_result = http.send(inner);
    }
  });
  HttpResult result = http.send(outer);
  set_transfer_wait_hook(nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(inner_result);
  EXPECT_TRUE(inner_result->response) << inner_result->error;  // the inner one got its answer
  EXPECT_FALSE(result.response) << "a cut download passed as complete";
  EXPECT_FALSE(result.error.empty());
}

TEST_F(DevServerWebDAVTest, RefusedTokensAre401Replies) {
  for (const json& request : {json{{"document", "doc-1"}, {"forged", true}},
                              json{{"document", "doc-1"}, {"expiresIn", -60}}}) {
    SCOPED_TRACE(request.dump());
    auto token = server->control("POST", "tokens", request);
    auto reply =
        client.post(token["claims"]["url"],
                    Headers{{"Authorization", "Bearer " + token["token"].get<std::string>()}},
                    token["claims"]["documents"]);
    EXPECT_EQ(reply.status, 401);
  }
}

TEST_F(DevServerWebDAVTest, GetSendsTheCallersAuthorizationExactlyOnce) {
  auto token = server->issue_token("doc-1");
  server->clear_journal();
  client.get(server->document_url("doc-1") + "/@@download",
             Headers{{"Authorization", "Bearer " + token["token"].get<std::string>()}});
  auto journal = server->journal();
  ASSERT_EQ(journal.size(), 1U);
  // Sent twice, the server would see both values joined by a comma.
  EXPECT_EQ(journal[0]["headers"]["authorization"],
            "Bearer <masked sha256:" + token["fingerprint"].get<std::string>() + ">")
      << journal[0].dump();
}

}  // namespace
}  // namespace dovrin
