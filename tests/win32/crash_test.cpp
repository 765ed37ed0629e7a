// An access violation (no C++ exception involved) still ends in crash.log on Windows.
#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "dovrin/log.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

// Raises an access violation in a death-test child that has set up logging, then checks from the
// parent that crash.log in the sandbox holds the crash. SetUp gives the child the parent's sandbox
// through DOVRIN_TEST_CRASH_DIR. TearDown clears that variable and shuts logging down.
class WindowsCrashDeathTest : public test::Sandbox {
 protected:
  void SetUp() override {
    // The threadsafe style runs the death test again in a freshly started copy of the test binary,
    // so SetUp runs a second time in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv("DOVRIN_TEST_CRASH_DIR") == nullptr) {  // the child inherits the parent's
      _putenv_s("DOVRIN_TEST_CRASH_DIR", sandbox().string().c_str());
    }
  }
  void TearDown() override {
    _putenv_s("DOVRIN_TEST_CRASH_DIR", "");
    shutdown_logging();
  }
};

TEST_F(WindowsCrashDeathTest, AccessViolationEndsInCrashLog) {
  EXPECT_DEATH(
      {
        LogConfig config;
        config.data_dir = std::getenv("DOVRIN_TEST_CRASH_DIR");
        setup_logging(config);
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
      },
      "");
  std::string log = test::read_file(sandbox() / "crash.log");
  // rfind from position 0 can only match at the start, so the log must open with the separator
  // line.
  EXPECT_EQ(log.rfind("------\n", 0), 0U) << log;
  EXPECT_NE(log.find(" Uncaught exception\n"), std::string::npos) << log;
  // 0xC0000005 is the code of EXCEPTION_ACCESS_VIOLATION as raised above.
  EXPECT_NE(log.find("Unhandled exception 0xC0000005"), std::string::npos) << log;
}

}  // namespace
}  // namespace dovrin
