#include "dovrin/log.hpp"

#include <csignal>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "dovrin/crash_report.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/session.hpp"
#include "dovrin/version.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using nlohmann::json;

const std::string kToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqZG9lIiwiYWN0aW9uIjoiY2hlY2tvdXQifQ.c2lnbmF0dXJlc2lnbmF0dXJl";
const std::string kKey = "0123456789abcdef0123456789abcdef";

class LogTest : public test::Sandbox {
 protected:
  void TearDown() override { shutdown_logging(); }

  LogConfig config(bool debug = false) const {
    LogConfig c;
    c.data_dir = sandbox();
    c.debug = debug;
    c.username = "jdoe";
    return c;
  }
  std::string debug_log() const { return test::read_file(sandbox() / "debug.log"); }
};

TEST_F(LogTest, LineFormatAndLevelNames) {
  setup_logging(config(true));
  auto logger = get_logger("Dovrin.docugate");
  logger->debug("DocugateAction#run() -> {}", 1);
  main_logger()->info("Dovrin starting");
  main_logger()->warn("careful");
  main_logger()->error("failed");
  main_logger()->critical("very bad");
  std::string log = debug_log();
  const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ([\w.]+) - (\w+) - (.*)$)");
  std::vector<std::string> seen;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    seen.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Dovrin.docugate|DEBUG|DocugateAction#run() -> 1",
                                            "Dovrin|INFO|Dovrin starting", "Dovrin|WARNING|careful",
                                            "Dovrin|ERROR|failed", "Dovrin|CRITICAL|very bad"}));
}

TEST_F(LogTest, DebugLinesOnlyWithTheDebugLogSetting) {
  setup_logging(config(false));
  main_logger()->debug("DocumentStore#save() -> {}", "a.docx");
  main_logger()->info("visible");
  EXPECT_EQ(debug_log().find("DocumentStore#save()"), std::string::npos);
  EXPECT_NE(debug_log().find("visible"), std::string::npos);
  shutdown_logging();

  setup_logging(config(true));
  main_logger()->debug("DocumentStore#save() -> {}", "a.docx");
  EXPECT_NE(debug_log().find("DocumentStore#save() -> a.docx"), std::string::npos);
}

TEST_F(LogTest, CredentialsNeverReachTheFileWhole) {
  setup_logging(config(true));
  main_logger()->info("Controller#register_and_handle -> [dv:{}]", kToken);
  main_logger()->debug("request headers: Authorization: Bearer {}", kToken);
  main_logger()->debug("Authorization: Basic am9lOnNlY3JldHBhc3N3b3Jk");
  std::string log = debug_log();
  EXPECT_EQ(log.find(kToken.substr(20)), std::string::npos) << log;
  EXPECT_EQ(log.find("am9lOnNlY3JldHBhc3N3b3Jk"), std::string::npos) << log;
}

TEST_F(LogTest, DebugLogRotatesBeforeReachingTheLimit) {
  setup_logging(config(false));
  const std::string message(9000, 'x');
  // Every record has the same length: fixed-width time stamp, logger, level, message, newline.
  main_logger()->info(message);
  const auto record = std::filesystem::file_size(sandbox() / "debug.log");
  const auto per_file = (kDebugLogMaxBytes - 1) / record;  // records that fit below the limit
  for (std::uintmax_t i = 1; i < per_file; ++i) {
    main_logger()->info(message);
  }
  EXPECT_EQ(std::filesystem::file_size(sandbox() / "debug.log"), per_file * record);
  EXPECT_FALSE(std::filesystem::exists(sandbox() / "debug.log.1"));

  main_logger()->info(message);  // would reach the limit: rotate first
  EXPECT_EQ(std::filesystem::file_size(sandbox() / "debug.log.1"), per_file * record);
  EXPECT_EQ(std::filesystem::file_size(sandbox() / "debug.log"), record);

  for (std::uintmax_t i = 0; i < per_file + 5; ++i) {  // a second rotation
    main_logger()->info(message);
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox())) {
    files.push_back(entry.path().filename().string());
    EXPECT_LT(entry.file_size(), kDebugLogMaxBytes);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"debug.log", "debug.log.1"}));
}

// A debug.log that cannot be set aside (here a folder that cannot be removed holds the place of
// debug.log.1) keeps its lines and goes on growing; a later attempt rotates it once it can.
TEST_F(LogTest, DebugLogThatCannotBeRotatedKeepsItsLines) {
  const auto old = sandbox() / "debug.log.1";
  std::filesystem::create_directories(old / "in the way");
  setup_logging(config(false));
  main_logger()->info("first line");
  const std::string message(9000, 'x');
  const std::uintmax_t records = kDebugLogMaxBytes / message.size() + 10;
  for (std::uintmax_t i = 0; i < records; ++i) {
    main_logger()->info(message);
  }
  main_logger()->info("after the failed rotation");
  std::string log = debug_log();
  EXPECT_NE(log.find("INFO - first line\n"), std::string::npos);
  EXPECT_NE(log.find("INFO - after the failed rotation\n"), std::string::npos);
  EXPECT_GT(log.size(), kDebugLogMaxBytes);
  EXPECT_TRUE(std::filesystem::is_directory(old));

  std::filesystem::remove_all(old);
  for (std::uintmax_t i = 0; i < 2 * 1024 * 1024 / message.size(); ++i) {
    main_logger()->info(message);
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(old));
  std::string rotated = test::read_file(old);
  EXPECT_NE(rotated.find("INFO - first line\n"), std::string::npos);
  EXPECT_NE(rotated.find("INFO - after the failed rotation\n"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(sandbox() / "debug.log"), kDebugLogMaxBytes);
}

TEST_F(LogTest, ARecordLongerThanTheLimitIsCut) {
  setup_logging(config(false));
  main_logger()->info(std::string(kDebugLogMaxBytes + 10, 'y'));
  EXPECT_LT(std::filesystem::file_size(sandbox() / "debug.log"), kDebugLogMaxBytes);
}

TEST_F(LogTest, TwoUncaughtExceptionsGiveTwoCrashLogEntries) {
  setup_logging(config(false));
  crash_log(std::make_exception_ptr(std::runtime_error("first failure")), "  frame one\n");
  crash_log(std::make_exception_ptr(std::logic_error("second failure")));
  std::string log = test::read_file(sandbox() / "crash.log");
  const std::regex entry(
      R"(------\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Uncaught exception\n(  .*\n)*terminate called after throwing an instance of '([\w:]+)'\n  what\(\):  (.*)\n)");
  std::vector<std::string> found;
  for (std::sregex_iterator it(log.begin(), log.end(), entry), end; it != end; ++it) {
    found.push_back((*it)[2].str() + "|" + (*it)[3].str());
  }
  EXPECT_EQ(found, (std::vector<std::string>{"std::runtime_error|first failure",
                                             "std::logic_error|second failure"}))
      << log;
  EXPECT_NE(debug_log().find("ERROR - Uncaught exception.\n"), std::string::npos);
}

TEST_F(LogTest, CrashLogThatCannotBeWrittenIsSkipped) {
  std::filesystem::create_directory(sandbox() /
                                    "crash.log");  // a directory where the file should be
  ScopedRetrySleep no_wait([](double) {});
  setup_logging(config(false));
  EXPECT_NO_THROW(crash_log(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(CrashReportDsnTest, Parse) {
  auto dsn = CrashReportDsn::parse("https://" + kKey + "@reports.example.org/17");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->store_url, "https://reports.example.org/api/17/store/");
  EXPECT_EQ(dsn->public_key, kKey);
  auto with_path = CrashReportDsn::parse("http://" + kKey + ":oldsecret@127.0.0.1:9000/base/5");
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->store_url, "http://127.0.0.1:9000/base/api/5/store/");
  EXPECT_TRUE(CrashReportDsn::parse("http://" + kKey + "@localhost:9000/5"));
  EXPECT_TRUE(CrashReportDsn::parse("http://" + kKey + "@[::1]:9000/5"));
  // Reports name the user and the documents: plain http only to this machine.
  for (const std::string& bad :
       std::vector<std::string>{"", "reports.example.org/17", "https://short@host/1",
                                "http://" + kKey + "@reports.example.org/17",
                                "http://" + kKey + "@127.0.0.1.example.org/17",
                                "ftp://" + kKey + "@h/1", "https://" + kKey + "@host/",
                                "https://" + kKey + "@host/abc", "https://" + kKey + "@host"}) {
    EXPECT_FALSE(CrashReportDsn::parse(bad)) << bad;
  }
}

class CrashReportTest : public LogTest {
 protected:
  // Logging with reports on, delivered through a server session as the controller would hand
  // it over.
  void start(const LogConfig& c) {
    setup_logging(c);
    set_crash_report_transport(crash_report_transport_through(session.unattended_sender()));
  }
  std::string endpoint() const {
    return "http://" + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
  }

  test::LocalHttpServer server;
  test::FakeOSAdapter adapter{sandbox()};
  ServerSession session{adapter, {}};
};

TEST_F(CrashReportTest, ErrorRecordsReachTheServiceWithoutCredentials) {
  LogConfig c = config(false);
  c.crash_report_endpoint = endpoint();
  start(c);
  main_logger()->info("Controller#register_and_handle -> [dv:{}]", kToken);
  main_logger()->warn("Controller#_retry_connection_problem -> [document=report.docx]");
  json extra = {
      {"stack", true},
      {"fingerprint", {"Controller#_upload_failed"}},
      {"data", {{"dovrin", {{"osinfo", version_info().osinfo}, {"userid", "jdoe"}}}}},
      {"request",
       {{"method", "PATCH"},
        {"url", "https://dms/doc/@tus-upload"},
        {"headers",
         {{"Authorization", "Bearer " + kToken}, {"Cookie", "__ac=secretcookievalue123456"}}},
        {"jwt", kToken}}}};
  log_with_extra(*main_logger(), spdlog::level::err,
                 "Controller#_upload_failed -> [document=report.docx]", extra);

  auto requests = server.wait_for(1, std::chrono::seconds(10));
  ASSERT_EQ(requests.size(), 1U);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/42/store/");
  EXPECT_NE(r.headers.at("x-sentry-auth").find("sentry_key=" + kKey), std::string::npos);
  EXPECT_EQ(r.body.find(kToken.substr(20)), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("secretcookievalue123456"), std::string::npos) << r.body;

  json event = json::parse(r.body);
  EXPECT_EQ(event["release"], version_info().version);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "Dovrin");
  EXPECT_EQ(event["user"]["username"], "jdoe");
  EXPECT_EQ(event["tags"]["os"], version_info().osinfo_version);
  EXPECT_EQ(event["tags"]["os.name"], version_info().osinfo_name);
  EXPECT_EQ(event["message"]["formatted"], "Controller#_upload_failed -> [document=report.docx]");
  EXPECT_EQ(event["fingerprint"], json({"Controller#_upload_failed"}));
  EXPECT_EQ(event["extra"]["data"]["dovrin"]["userid"], "jdoe");
  EXPECT_EQ(event["extra"]["request"]["url"], "https://dms/doc/@tus-upload");
  const auto& trail = event["breadcrumbs"]["values"];
  ASSERT_EQ(trail.size(), 2U);
  EXPECT_EQ(trail[0]["level"], "info");
  EXPECT_EQ(trail[1]["level"], "warning");
  EXPECT_EQ(trail[1]["message"], "Controller#_retry_connection_problem -> [document=report.docx]");
}

// Reports travel through the agent's own session; what is logged before it exists waits for it.
TEST_F(CrashReportTest, ReportsWaitForTheAgentsSession) {
  LogConfig c = config(false);
  c.crash_report_endpoint = endpoint();
  setup_logging(c);
  main_logger()->error("failure before the session");
  EXPECT_TRUE(server.wait_for(1, std::chrono::milliseconds(300)).empty());
  set_crash_report_transport(crash_report_transport_through(session.unattended_sender()));
  auto requests = server.wait_for(1, std::chrono::seconds(10));
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_NE(requests[0].body.find("failure before the session"), std::string::npos);
}

TEST_F(CrashReportTest, UncaughtExceptionsAreReportedWithTheirType) {
  LogConfig c = config(false);
  c.crash_report_endpoint = endpoint();
  start(c);
  crash_log(std::make_exception_ptr(std::out_of_range("index 7")));
  auto requests = server.wait_for(1, std::chrono::seconds(10));
  ASSERT_EQ(requests.size(), 1U);
  json event = json::parse(requests[0].body);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::out_of_range");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "index 7");
}

TEST_F(CrashReportTest, NothingIsSentWhenStartedFromATerminal) {
  LogConfig c = config(false);
  c.crash_report_endpoint = endpoint();
  c.interactive = true;
  testing::internal::CaptureStderr();
  start(c);
  main_logger()->error("failure seen on the terminal");
  shutdown_logging();
  std::string terminal = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(server.wait_for(1, std::chrono::milliseconds(300)).empty());
  // The terminal gets the shorter form, without the logger's name.
  EXPECT_TRUE(
      std::regex_search(terminal, std::regex(R"(,\d{3} - ERROR - failure seen on the terminal)")))
      << terminal;
}

TEST_F(CrashReportTest, AnInvalidEndpointTurnsReportsOff) {
  LogConfig c = config(false);
  c.crash_report_endpoint = "not an address";
  setup_logging(c);
  main_logger()->error("failure");
  EXPECT_NE(debug_log().find("Crash reports are off"), std::string::npos);
}

// Death tests run their statement in a child process, which may build a fixture of its own;
// the child therefore finds the directory to write to in the environment.
class CrashDeathTest : public LogTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv("DOVRIN_TEST_CRASH_DIR") == nullptr) {  // set already in the child
      set_crash_dir(sandbox().string().c_str());
    }
  }
  void TearDown() override {
    set_crash_dir(nullptr);
    LogTest::TearDown();
  }
  static void set_crash_dir(const char* dir) {
#if defined(_WIN32)
    _putenv_s("DOVRIN_TEST_CRASH_DIR", dir != nullptr ? dir : "");
#else
    if (dir != nullptr) {
      setenv("DOVRIN_TEST_CRASH_DIR", dir, 1);
    } else {
      unsetenv("DOVRIN_TEST_CRASH_DIR");
    }
#endif
  }
  static LogConfig child_config() {
    LogConfig c;
    c.data_dir = std::getenv("DOVRIN_TEST_CRASH_DIR");
    return c;
  }
};

TEST_F(CrashDeathTest, UncaughtExceptionEndsInCrashLog) {
  EXPECT_DEATH(
      {
        setup_logging(child_config());
        std::thread([] { throw std::runtime_error("escaped the event loop"); }).join();
      },
      "");
  std::string log = test::read_file(sandbox() / "crash.log");
  EXPECT_EQ(log.rfind("------\n", 0), 0U) << log;
  EXPECT_NE(log.find("instance of 'std::runtime_error'\n  what():  escaped the event loop"),
            std::string::npos)
      << log;
  // One entry only: the abort that follows the exception adds none.
  EXPECT_EQ(log.find("------", 1), std::string::npos) << log;
}

TEST_F(CrashDeathTest, FatalSignalEndsInCrashLog) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no POSIX signals; access violations go through the "
                  "unhandled-exception filter";
#else
  EXPECT_DEATH(
      {
        setup_logging(child_config());
        std::raise(SIGSEGV);
      },
      "");
  std::string log = test::read_file(sandbox() / "crash.log");
  EXPECT_EQ(log.rfind("------\n", 0), 0U) << log;
  EXPECT_NE(log.find(" Uncaught exception\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Fatal signal SEGV"), std::string::npos) << log;
#endif
}

#if !defined(_WIN32)
// Deep enough to exhaust any stack; the volatile frame keeps the compiler from folding it.
int recurse_without_end(int depth) {
  if (depth == std::numeric_limits<int>::max()) {
    return 0;
  }
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse_without_end(depth + 1) + frame[0];
}
#endif

TEST_F(CrashDeathTest, StackOverflowEndsInCrashLog) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows reports a stack overflow through the unhandled-exception filter";
#else
  EXPECT_DEATH(
      {
        setup_logging(child_config());
        recurse_without_end(0);
      },
      "");
  std::string log = test::read_file(sandbox() / "crash.log");
  EXPECT_EQ(log.rfind("------\n", 0), 0U) << log;
  EXPECT_NE(log.find("Fatal signal SEGV"), std::string::npos) << log;
#endif
}

}  // namespace
}  // namespace dovrin
