// The native-messaging host as the browsers meet it: dovrin (or a host with test-only operations)
// started as a child process, framed requests on its standard input, framed answers read back
// from its standard output, its exit status and nmh.log.
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "dovrin/nmh/nmh_launcher.hpp"
#include "dovrin/nmh/startup.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/version.hpp"
#include "tests/nmh/child_process.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::nmh {
namespace {

// The origin Chromium passes as the host's only argument; it is the default argument of
// run_dovrin.
const std::string kChromiumOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// The four bytes are the length in this machine's byte order, copied as they lie in memory: 5 on a
// little-endian machine gives 05 00 00 00.
std::string length_prefix(std::uint32_t length) {
  std::string prefix(4, '\0');
  std::memcpy(prefix.data(), &length, 4);
  return prefix;
}

std::string frame(const std::string& body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// The frames of a host's output, checking that each length prefix counts its body exactly and
// that every body is pure ASCII.
std::vector<std::string> split_frames(const std::string& out) {
  // Each frame is a four-byte length followed by that many bytes of body.
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  while (pos < out.size()) {
    // Fewer than four bytes left means the output stopped inside a prefix, which is reported as a
    // failure.
    if (out.size() - pos < 4) {
      ADD_FAILURE() << "output ends inside a length prefix";
      break;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, out.data() + pos, 4);
    pos += 4;
    // The claimed length must fit in what is left; a prefix of 10 with 6 bytes after it fails
    // here.
    if (out.size() - pos < length) {
      ADD_FAILURE() << "frame of " << length << " bytes but " << out.size() - pos << " left";
      break;
    }
    std::string body = out.substr(pos, length);
    pos += length;
    for (unsigned char c : body) {
      // Every byte must be below 0x80, so any non-ASCII text must reach the output as escapes.
      EXPECT_LT(c, 0x80) << body;
    }
    bodies.push_back(std::move(body));
  }
  return bodies;
}

std::vector<Json> parse_frames(const std::string& out) {
  std::vector<Json> messages;
  for (const auto& body : split_frames(out)) {
    messages.push_back(Json::parse(body));
  }
  return messages;
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  // Keys in the order Json iterates them, which the tests compare against an expected order.
  for (const auto& [key, value] : object.items()) {
    out.push_back(key);
  }
  return out;
}

class NmhHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows children cannot take environment overrides, so the log is sought in the real data
    // directory and removed before and after each test; elsewhere XDG_DATA_HOME points at the
    // temporary directory, so the host writes <temp>/Dovrin/nmh.log.
    if (std::string(platform_name()) == "win32") {
      // Windows children use the prefix's data directory.
      data_dir_ = resolve_app_data_dir();
      std::filesystem::remove_all(log_path());
    } else {
      data_dir_ = temp_.path() / "Dovrin";
      options_.env["XDG_DATA_HOME"] = path_to_utf8(temp_.path());
    }
  }
  void TearDown() override {
    if (std::string(platform_name()) == "win32") {
      std::filesystem::remove_all(log_path());
    }
  }

  std::filesystem::path log_path() const { return data_dir_ / "nmh.log"; }
  std::string log() const {
    // A missing log reads as empty, so the find checks fail instead of the read throwing.
    return std::filesystem::exists(log_path()) ? test::read_file(log_path()) : std::string();
  }

  static std::filesystem::path program(const std::string& stem) {
    return test::executable_dir() / test::executable_name(stem);
  }
  test::ChildResult run_dovrin(const std::string& input,
                               std::vector<std::string> args = {kChromiumOrigin}) {
    // options_ is read at each call, so environment or close_output_first settings a test makes
    // beforehand apply to that run.
    return test::run_child(program("dovrin"), args, input, options_);
  }
  test::ChildResult run_test_host(const std::string& input) {
    // A host with the test-only operations echo and fail, started like dovrin.
    return test::run_child(program("nmh_test_host"), {kChromiumOrigin}, input, options_);
  }

  test::TempDir temp_;
  std::filesystem::path data_dir_;
  test::ChildOptions options_;
};

TEST_F(NmhHostTest, VersionQueryWithAndWithoutTabAndPayload) {
  auto manifest =
      test::executable_dir() / "nmh-manifests" / "firefox" / (std::string(kNmhName) + ".json");
  // Firefox passes the manifest path and the extension id; Chromium passes the origin and a parent
  // window.
  const std::vector<std::pair<const char*, std::vector<std::string>>> kInvocations = {
      {"Chromium", {kChromiumOrigin, "--parent-window=0"}},
      {"Firefox", {path_to_utf8(manifest), kGeckoExtId}},
  };
  for (const auto& [browser, args] : kInvocations) {
    SCOPED_TRACE(browser);
    // The first request carries a protocol version, tab id and payload, the second none of them;
    // both must be answered.
    auto result = run_dovrin(
        frame(R"({"protocolVersion":1,"op":"getVersionInfo","tabID":7,"payload":{"x":[1]}})") +
            frame(R"({"op":"getVersionInfo"})"),
        args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto bodies = split_frames(result.out);
    ASSERT_EQ(bodies.size(), 2U) << result.out;

    const auto& info = version_info();
    Json version = Json::object();
    version["dovrinVersion"] = info.version;
    version["osinfo"] = info.osinfo;
    version["osinfoVersion"] = info.osinfo_version;
    version["osinfoName"] = info.osinfo_name;
    version["platform"] = platform_name();
    Json expected = {{"protocolVersion", 1},
                     {"responseOp", "getVersionInfo"},
                     {"tabID", 7},
                     {"status", "ok"},
                     {"payload", {{"versionInfo", version}}}};
    // Comparing the text, not the values, also checks that the answer is compact and its members
    // come in this order.
    EXPECT_EQ(bodies[0], expected.dump());  // compact, members in order
    // A request without a tabID is answered with tabID null.
    expected["tabID"] = nullptr;
    EXPECT_EQ(bodies[1], expected.dump());
    EXPECT_EQ(keys(Json::parse(bodies[0])["payload"]["versionInfo"]),
              (std::vector<std::string>{"dovrinVersion", "osinfo", "osinfoVersion", "osinfoName",
                                        "platform"}));
  }
}

TEST_F(NmhHostTest, LogLinesOnFileAndStandardError) {
  auto result = run_dovrin(frame(R"({"op":"getVersionInfo","tabID":2})"));
  EXPECT_EQ(result.exit_code, 0) << result.err;

  std::string text = log();
  // Each record is a date, a time with milliseconds after a comma, a space, then the message,
  // which is captured.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (.*))");
  std::vector<std::string> messages;
  std::size_t start = 0;
  // Splits the log at line feeds; start ends up after the last one, so text after it is caught by
  // the check below.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch m;
    std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(start, text.size()) << "last line without a line feed";
  // One request gives six records: starting, the arguments, started, received, sending and end of
  // input.
  ASSERT_EQ(messages.size(), 6U) << text;
  EXPECT_EQ(messages[0], "NMH starting...");
  // The second record is the argument vector as a JSON array: the program path, then the origin.
  EXPECT_EQ(Json::parse(messages[1]),
            Json::array({path_to_utf8(program("dovrin")), kChromiumOrigin}));
  EXPECT_EQ(messages[2], "NMH started.");
  EXPECT_EQ(messages[3], R"(Received message: {"op":"getVersionInfo","tabID":2})");
  EXPECT_TRUE(messages[4].starts_with(R"(Sending message: {"protocolVersion":1,)")) << messages[4];
  EXPECT_EQ(messages[5], "NMH received EOF, terminating");

  // Standard error: the same records as LEVEL:NMH:message, and a line feed after each answer.
  EXPECT_NE(result.err.find("INFO:NMH:NMH started.\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("INFO:NMH:Sending message: "), std::string::npos) << result.err;
  // The answer's closing brace, the extra line feed after it, then the next record's own line.
  EXPECT_NE(result.err.find("}\n\nINFO:NMH:NMH received EOF, terminating\n"), std::string::npos)
      << result.err;
}

TEST_F(NmhHostTest, EndOfInputBeforeAnyRequestEndsWithZero) {
  // Empty input is end of input before any frame.
  auto result = run_dovrin("");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(log().find(" NMH received EOF, terminating\n"), std::string::npos) << log();
}

TEST_F(NmhHostTest, UnknownOperationIsAnsweredAndTheNextRequestServed) {
  const std::string unknown =
      R"({"tabID":3,"op":"foo","payload":{"b":1,"a":2},"protocolVersion":1})";
  auto result = run_dovrin(frame(unknown) + frame(R"({"op":"getVersionInfo","tabID":4})"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto messages = parse_frames(result.out);
  ASSERT_EQ(messages.size(), 2U) << result.out;
  Json expected = {
      {"protocolVersion", 1},
      {"responseOp", "foo"},
      {"tabID", 3},
      {"status", "error"},
      {"payload", {{"errorType", "unknownOp"}, {"receivedMessage", Json::parse(unknown)}}}};
  // receivedMessage keeps the request's own member order, tabID first, which only a text
  // comparison can show.
  EXPECT_EQ(messages[0].dump(), expected.dump());  // the request echoed in its own order
  EXPECT_EQ(messages[1]["status"], "ok");
  EXPECT_EQ(messages[1]["tabID"], 4);
}

TEST_F(NmhHostTest, NonAsciiTextIsEscapedAndCountedInTheLength) {
  // "Grüße 😀 日本" as the extension sends it (UTF-8), answered by the echo operation.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC";
  // The UTF-8 text goes into the JSON string raw, unescaped.
  auto result = run_test_host(frame(R"({"op":"echo","payload":{"text":")" + text + R"("}})"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto bodies = split_frames(result.out);
  ASSERT_EQ(bodies.size(), 1U);
  EXPECT_EQ(bodies[0], R"({"protocolVersion":1,"responseOp":"echo","tabID":null,"status":"ok",)"
                       R"("payload":{"text":"Gr\u00fc\u00dfe \ud83d\ude00 \u65e5\u672c"}})");
  // Parsing the escapes back yields the original UTF-8 bytes.
  EXPECT_EQ(Json::parse(bodies[0])["payload"]["text"], text);
}

TEST_F(NmhHostTest, FailingHandlerGetsOneErrorAnswerThenTheHostEnds) {
  const std::string failing = R"({"op":"fail","tabID":9,"payload":{}})";
  // The second request is never answered: the failure ends the host with status 1.
  auto result = run_test_host(frame(failing) + frame(R"({"op":"getVersionInfo"})"));
  EXPECT_EQ(result.exit_code, 1) << result.err;
  auto messages = parse_frames(result.out);
  ASSERT_EQ(messages.size(), 1U) << result.out;
  const auto& answer = messages[0];
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"protocolVersion", "responseOp", "tabID",
                                                    "status", "payload"}));
  EXPECT_EQ(answer["responseOp"], "fail");
  EXPECT_EQ(answer["tabID"], 9);
  EXPECT_EQ(answer["status"], "error");
  const auto& payload = answer["payload"];
  EXPECT_EQ(keys(payload),
            (std::vector<std::string>{"errorType", "exception", "traceback", "receivedMessage"}));
  EXPECT_EQ(payload["errorType"], "requestHandlerException");
  std::string exception = payload["exception"];
  EXPECT_NE(exception.find("runtime_error"), std::string::npos) << exception;
  EXPECT_NE(exception.find("the handler failed on purpose"), std::string::npos) << exception;
  // The exception stays on one line; the traceback is only checked to be text.
  EXPECT_EQ(exception.find('\n'), std::string::npos) << exception;
  EXPECT_TRUE(payload["traceback"].is_string());
  EXPECT_EQ(payload["receivedMessage"], Json::parse(failing));
  // In the log the exception's type and message follow the header on a line of their own.
  EXPECT_NE(log().find("NMH terminating after an error:\nstd::runtime_error: the handler failed "
                       "on purpose\n"),
            std::string::npos)
      << log();
}

// Input the host cannot read ends it with status 1, without an answer to the bad request, with
// the reason in the log; never with a crash.
TEST_F(NmhHostTest, MalformedInputEndsWithOne) {
  const std::string valid = frame(R"({"op":"getVersionInfo"})");
  // A member nested 100000 arrays deep.
  std::string deep =
      R"({"op":"getVersionInfo","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* what;
    std::string input;
    std::size_t answers;
    const char* logged;
  };
  // Each case gives the input, how many answers come before the host ends, and a fragment of the
  // logged reason; "truncated prefix after a request" answers the valid frame and then finds 1 of
  // 4 prefix bytes, and "body cut short" claims 40 bytes but sends a 23-byte body.
  const std::vector<Case> kCases = {
      {"truncated length prefix", std::string("\x05\x00", 2), 0, "inside a length prefix"},
      {"truncated prefix after a request", valid + std::string("\x05", 1), 1,
       "inside a length prefix (1 of 4 bytes)"},
      {"length over the limit", length_prefix(kMaxRequestBytes + 1) + "{}", 0, "refused"},
      {"largest length", length_prefix(0xFFFFFFFF), 0, "refused"},
      {"body cut short", length_prefix(40) + R"({"op":"getVersionInfo"})", 0,
       "ended after 23 of 40"},
      {"empty body", frame(""), 0, "not JSON"},
      {"not UTF-8", frame("{\"op\":\"getVersionInfo\",\"x\":\"\xFF\xFE\"}"), 0, "not UTF-8"},
      {"encoded surrogate", frame("{\"op\":\"\xED\xA0\x80\"}"), 0, "not UTF-8"},
      {"lone surrogate escape", frame(R"({"op":"\ud800"})"), 0, "not JSON"},
      {"not JSON", frame("{op: getVersionInfo}"), 0, "not JSON"},
      {"number out of range", frame(R"({"op":"getVersionInfo","x":1e400})"), 0, "not JSON"},
      {"trailing bytes after JSON", frame(R"({"op":"getVersionInfo"} x)"), 0, "not JSON"},
      {"an array", frame(R"([{"op":"getVersionInfo"}])"), 0, "not a JSON object"},
      {"a text", frame(R"("getVersionInfo")"), 0, "not a JSON object"},
      {"no op", frame(R"({"tabID":1,"payload":{}})"), 0, "no text \"op\""},
      {"op not text", frame(R"({"op":7})"), 0, "no text \"op\""},
      {"nested too deep", frame(deep), 0, "nested deeper"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The log is removed before each case so the fragment must come from this run.
    std::filesystem::remove(log_path());
    auto result = run_dovrin(c.input);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(parse_frames(result.out).size(), c.answers);
    std::string text = log();
    EXPECT_NE(text.find("NMH terminating after an error:"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

TEST_F(NmhHostTest, ReaderGoneBeforeTheAnswerEndsWithZero) {
  // Our end of the host's output is closed before any input is written, so the host's first answer
  // has no reader.
  options_.close_output_first = true;
  auto result = run_dovrin(frame(R"({"op":"getVersionInfo"})") + frame(R"({"op":"x"})"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(log().find(" NMH output closed, terminating\n"), std::string::npos) << log();
}

TEST_F(NmhHostTest, UnwritableLogEndsBeforeReadingAnyRequest) {
  // With a directory in the log's place, the log cannot be opened.
  std::filesystem::create_directories(log_path());  // a directory cannot be opened for appending
  auto result = run_dovrin(frame(R"({"op":"getVersionInfo"})"));
  // The host ends with no answer and names the log on standard error.
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("nmh.log"), std::string::npos) << result.err;
}

TEST_F(NmhHostTest, DesktopArgumentsDoNotStartTheHost) {
  // Where a desktop shell is built (Linux) the arguments reach it; without a graphical session and
  // without a resident agent (a runtime directory of the test's own) it says so and ends.
  const bool linux_shell = std::string(platform_name()) == "linux";
  if (linux_shell) {
    // A fresh runtime directory, readable only by its owner, holds no resident agent.
    auto run = temp_.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    options_.env["XDG_RUNTIME_DIR"] = path_to_utf8(run);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      // Display variables are set empty rather than removed, since overrides can only set values.
      options_.env[name] = "";
    }
  }
  // On Windows they start the resident agent, which the end-to-end tests drive.
  const bool windows_shell = std::string(platform_name()) == "win32";
  // Neither argument is an origin or manifest path; on Windows the loop is left at once.
  for (const std::string arg : {"dv:eyJhbGciOiJIUzI1NiJ9.e30.c2ln", "C:\\Temp\\offer.zem"}) {
    if (windows_shell) {
      break;
    }
    auto result = run_dovrin(frame(R"({"op":"getVersionInfo"})"), {arg});
    // Status 1 on Linux, where the shell runs and finds no session; 2 where no shell is built.
    EXPECT_EQ(result.exit_code, linux_shell ? 1 : 2) << arg;
    EXPECT_EQ(result.out, "") << arg;
    EXPECT_NE(result.err.find(linux_shell ? "no graphical session" : "desktop shell"),
              std::string::npos)
        << result.err;
    // No log file shows the host itself never started.
    EXPECT_FALSE(std::filesystem::exists(log_path())) << arg;
  }
  // --version is answered on every platform, with no framing.
  auto version = run_dovrin("", {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "Dovrin " + version_info().version + "\n");
}

TEST_F(NmhHostTest, DataDirectoryFromTheXdgVariablesOrHome) {
  if (std::string(platform_name()) != "linux") {
    GTEST_SKIP() << "the XDG base directories apply to Linux desktops";
  }
  auto home = temp_.path() / "home";
  // An absolute XDG_DATA_HOME is used; an empty or relative one falls back to HOME/.local/share.
  const std::vector<std::pair<std::string, std::filesystem::path>> kCases = {
      {path_to_utf8(temp_.path() / "xdg"), temp_.path() / "xdg/Dovrin/nmh.log"},
      {"", home / ".local/share/Dovrin/nmh.log"},
      {"relative/dir", home / ".local/share/Dovrin/nmh.log"},  // relative: not to be used
  };
  // HOME points into the temporary directory, so the fallback stays inside it too.
  options_.env["HOME"] = path_to_utf8(home);
  for (const auto& [xdg, expected] : kCases) {
    options_.env["XDG_DATA_HOME"] = xdg;
    auto result = run_dovrin("");
    EXPECT_EQ(result.exit_code, 0) << xdg << result.err;
    // The log appearing at the expected path shows which directory the host chose.
    EXPECT_TRUE(std::filesystem::exists(expected)) << xdg;
  }
}

}  // namespace
}  // namespace dovrin::nmh
