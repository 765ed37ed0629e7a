// The data directory, the stores and the logs hold document names, server addresses and
// credentials: no other local user may read them, whether the agent creates them or finds them
// left by an older version.
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dovrin/document_store.hpp"
#include "dovrin/log.hpp"
#include "dovrin/nmh/startup.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777U;
}

class PrivateDataTest : public test::Sandbox {
 protected:
  void SetUp() override {
    previous_umask_ = ::umask(022);  // the usual desktop default: readable by everyone
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
      previous_xdg_ = xdg;
    }
    ::setenv("XDG_DATA_HOME", sandbox().c_str(), 1);
  }
  void TearDown() override {
    shutdown_logging();
    if (previous_xdg_) {
      ::setenv("XDG_DATA_HOME", previous_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::umask(previous_umask_);
  }

  fs::path data_dir() const { return sandbox() / "Dovrin"; }

  // What a start does with the data directory: find it, start logging, open both stores; then
  // one crash entry.
  void start() {
    fs::path dir = resolve_app_data_dir();
    ASSERT_EQ(dir, data_dir());
    LogConfig config;
    config.data_dir = dir;
    setup_logging(config);
    main_logger()->info("started");
    test::FakeOSAdapter adapter(dir);
    DocumentStore store(adapter.documents_store_path(), adapter);
    ReadOnlyDocumentStore view_store(adapter);
    crash_log(std::make_exception_ptr(std::runtime_error("test")));
  }

  void expect_private_tree() {
    EXPECT_EQ(mode_of(data_dir()), 0700U);
    EXPECT_EQ(mode_of(data_dir() / "Documents"), 0700U);
    EXPECT_EQ(mode_of(data_dir() / "Read-only Documents"), 0700U);
    EXPECT_EQ(mode_of(data_dir() / "debug.log"), 0600U);
    EXPECT_EQ(mode_of(data_dir() / "crash.log"), 0600U);
  }

 private:
  mode_t previous_umask_ = 022;
  std::optional<std::string> previous_xdg_;
};

TEST_F(PrivateDataTest, AFreshStartCreatesEverythingForTheOwnerAlone) {
  start();
  expect_private_tree();
}

TEST_F(PrivateDataTest, AnOlderTreeReadableByEveryoneIsNarrowed) {
  for (const auto* dir : {"", "Documents", "Read-only Documents"}) {
    fs::create_directories(data_dir() / dir);
    fs::permissions(data_dir() / dir, static_cast<fs::perms>(0755));
  }
  for (const auto* file : {"debug.log", "debug.log.1", "crash.log", "nmh.log"}) {
    write_text_file(data_dir() / file, std::string("older lines of ") + file + "\n");
    fs::permissions(data_dir() / file, static_cast<fs::perms>(0644));
  }
  start();
  expect_private_tree();
  EXPECT_EQ(mode_of(data_dir() / "debug.log.1"), 0600U);
  EXPECT_EQ(test::read_file(data_dir() / "debug.log.1"), "older lines of debug.log.1\n");
  EXPECT_EQ(test::read_file(data_dir() / "debug.log").rfind("older lines of debug.log\n", 0), 0U);

  // The host's own log is narrowed when the host opens it.
  open_private_file(data_dir() / "nmh.log", "ab");
  EXPECT_EQ(mode_of(data_dir() / "nmh.log"), 0600U);
  EXPECT_EQ(test::read_file(data_dir() / "nmh.log"), "older lines of nmh.log\n");
}

TEST(PrivateFileTest, CreatedForTheOwnerAloneWhateverTheMode) {
  test::TempDir dir;
  mode_t previous = ::umask(0);  // nothing masked: only the agent's own mode protects the file
  for (const auto* mode : {"ab", "wb", "a+b", "w+b"}) {
    SCOPED_TRACE(mode);
    fs::path path = dir / (std::string("file-") + mode[0] + (mode[1] == '+' ? "plus" : ""));
    {
      auto f = open_private_file(path, mode);
      ASSERT_TRUE(f);
      std::fputs("x", f.get());
    }
    EXPECT_EQ(mode_of(path), 0600U);
  }
  ::umask(previous);
  EXPECT_THROW(open_private_file(dir / "missing" / "file", "ab"), std::system_error);
}

}  // namespace
}  // namespace dovrin
