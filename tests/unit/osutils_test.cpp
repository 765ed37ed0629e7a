#include "dovrin/osutils.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

class RetryTest : public test::Sandbox {
 protected:
  std::vector<double> waits;
  ScopedRetrySleep sleep{[this](double s) { waits.push_back(s); }};

  double total_wait() const { return std::accumulate(waits.begin(), waits.end(), 0.0); }
};

std::system_error busy() {
  return {std::make_error_code(std::errc::permission_denied), "busy"};
}

TEST_F(RetryTest, WaitsGrowByHalfAndGiveUpAfterSixAttempts) {
  int attempts = 0;
  EXPECT_THROW(retry_os_errors([&] {
                 ++attempts;
                 throw busy();
               }),
               std::system_error);
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(waits, (std::vector<double>{0.5, 0.75, 1.125, 1.6875, 2.53125}));
  EXPECT_DOUBLE_EQ(total_wait(), 6.59375);
}

TEST_F(RetryTest, AFileBusyForThreeSecondsSucceedsOnTheFifthAttempt) {
  // The operation fails while less than three seconds of waiting have passed.
  int attempts = 0;
  int result = retry_os_errors([&] {
    ++attempts;
    if (total_wait() < 3.0) {
      throw busy();
    }
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(attempts, 5);
  EXPECT_DOUBLE_EQ(total_wait(), 4.0625);
}

TEST_F(RetryTest, OtherErrorsPassAtOnce) {
  int attempts = 0;
  EXPECT_THROW(retry_os_errors([&]() -> int {
                 ++attempts;
                 throw std::runtime_error("not an OS error");
               }),
               std::runtime_error);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(waits.empty());
}

TEST_F(RetryTest, MissingFilesWaitTheWholeScheduleBeforeFailing) {
  auto missing = sandbox() / "missing.txt";
  EXPECT_THROW(retrying_remove(missing), std::system_error);
  EXPECT_DOUBLE_EQ(total_wait(), 6.59375);
  waits.clear();
  EXPECT_THROW(retrying_getmtime(missing), std::system_error);
  EXPECT_DOUBLE_EQ(total_wait(), 6.59375);
  waits.clear();
  EXPECT_THROW(retrying_open(missing, "rb"), std::system_error);
  EXPECT_THROW(retrying_rmtree(sandbox() / "no-dir"), std::system_error);
  EXPECT_THROW(retrying_move(missing, sandbox() / "b"), std::system_error);
}

TEST_F(RetryTest, PlainOperationsWork) {
  auto file = write_file("a/b/ünïcode.txt", "hello");
  EXPECT_NO_THROW(retrying_getmtime(file));
  {
    auto f = retrying_open(file, "ab");
    std::fputs(" world", f.get());
  }
  EXPECT_EQ(read_text_file(file), "hello world");

  auto moved = sandbox() / "a" / "moved.txt";
  write_file("a/moved.txt", "old content is replaced");
  retrying_move(file, moved);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_text_file(moved), "hello world");

  retrying_remove(moved);
  EXPECT_FALSE(std::filesystem::exists(moved));
  retrying_rmtree(sandbox() / "a");
  EXPECT_FALSE(std::filesystem::exists(sandbox() / "a"));
  EXPECT_TRUE(waits.empty());
}

TEST_F(RetryTest, ExclusiveCreationNeverOpensWhatExists) {
  namespace fs = std::filesystem;
  auto fresh = sandbox() / "new.bin";
  {
    auto f = create_exclusive_file(fresh);
    std::fputs("bytes", f.get());
    flush_to_disk(f.get(), fresh);
  }
  EXPECT_EQ(read_text_file(fresh), "bytes");
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_THROW(create_exclusive_file(fresh), std::system_error);
  EXPECT_EQ(read_text_file(fresh), "bytes");

  // A link planted at the name, dangling or not, is neither followed nor replaced.
  auto target = write_file("target.txt", "kept");
  std::error_code no_links;
  fs::create_symlink(target, sandbox() / "link", no_links);
  fs::create_symlink(sandbox() / "nowhere", sandbox() / "dangling", no_links);
  if (!no_links) {
    EXPECT_THROW(create_exclusive_file(sandbox() / "link"), std::system_error);
    EXPECT_THROW(create_exclusive_file(sandbox() / "dangling"), std::system_error);
    EXPECT_EQ(read_text_file(target), "kept");
    EXPECT_FALSE(fs::exists(sandbox() / "nowhere"));
  }
  EXPECT_TRUE(waits.empty());
}

TEST(PathTest, Utf8RoundTrip) {
  const std::string name = "Bericht – Grüße 日本.docx";
  EXPECT_EQ(path_to_utf8(u8path(name)), name);
  EXPECT_EQ(path_to_utf8(u8path("dir") / u8path(name)).size(), name.size() + 4);
}

TEST(SystemTest, LoginName) {
  EXPECT_FALSE(login_name().empty());
}

}  // namespace
}  // namespace dovrin
