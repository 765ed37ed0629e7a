// The locked-file tracker over real files in a sandbox: only a sharing violation shows the file
// held; a free, missing or forbidden file counts as let go.
#include "dovrin/win32/editors/lock.hpp"

#include <windows.h>

#include <chrono>
#include <deque>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/document.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds a file open as an application editing it does, sharing nothing.
class Hold {
 public:
  explicit Hold(const fs::path& file)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool holds() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (holds()) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE handle_;
};

// A tracker started by the test: `at_start` runs where the shell would start the executable.
class Scripted : public lock::EditorProcess {
 public:
  using lock::EditorProcess::EditorProcess;
  std::function<void()> at_start;

 protected:
  bool open_document() override {
    if (at_start) {
      at_start();
    }
    return true;
  }
};

// A tracker whose exclusive opens answer from a script and are counted.
class ScriptedOpens : public lock::EditorProcess {
 public:
  using lock::EditorProcess::EditorProcess;
  std::deque<bool> held_answers;
  int opens = 0;

 protected:
  bool held() override {
    ++opens;
    bool answer = held_answers.front();
    held_answers.pop_front();
    return answer;
  }
};

class LockedFileTest : public test::Sandbox {
 protected:
  void SetUp() override {
    set_poll_wait([this](double seconds) {
      pauses_.push_back(seconds);
      if (on_pause_) {
        on_pause_(static_cast<int>(pauses_.size()));
      }
    });
    document_ = write_file("docs/Slides.pptx", "content");
  }
  void TearDown() override { set_poll_wait(nullptr); }

  test::FakeOSAdapter adapter_{sandbox() / "data"};
  fs::path executable_ = sandbox() / "Office" / "POWERPNT.EXE";
  fs::path document_;
  std::vector<double> pauses_;
  std::function<void(int)> on_pause_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(LockedFileTest, OpenWhileAnyOfThreeExclusiveOpensFails) {
  const struct {
    const char* name;
    std::deque<bool> held;
    bool open;
    int opens;
  } cases[] = {
      {"held", {true}, true, 1},
      {"free twice, then held", {false, false, true}, true, 3},
      {"free three times", {false, false, false}, false, 3},
  };
  Document doc(document_, Document::fresh_metadata());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOpens editor(doc, adapter_, executable_);
    editor.held_answers = c.held;
    EXPECT_EQ(editor.is_open(), c.open);
    EXPECT_EQ(editor.opens, c.opens);
    EXPECT_TRUE(editor.is_alive());  // the application is never asked
  }
}

TEST_F(LockedFileTest, OnlyASharingViolationMeansHeld) {
  Document doc(document_, Document::fresh_metadata());
  lock::EditorProcess editor(doc, adapter_, executable_);

  {
    Hold hold(document_);
    ASSERT_TRUE(hold.holds());
    auto start = Clock::now();
    EXPECT_TRUE(editor.is_open());
    EXPECT_LT(seconds_since(start), 0.09);  // no pause when held
  }

  auto start = Clock::now();
  EXPECT_FALSE(editor.is_open());
  EXPECT_GE(seconds_since(start), 0.19);  // free three times, 0.1 s apart

  // A document that cannot be opened at all is no document some program holds. (Under Wine as
  // root the read-only file opens; on Windows it answers "access denied". The folder answers
  // "access denied" on both.)
  const fs::path forbidden = write_file("docs/ReadOnly.pptx", "content");
  SetFileAttributesW(forbidden.c_str(), FILE_ATTRIBUTE_READONLY);
  Document forbidden_doc(forbidden, Document::fresh_metadata());
  EXPECT_FALSE(lock::EditorProcess(forbidden_doc, adapter_, executable_).is_open());
  SetFileAttributesW(forbidden.c_str(), FILE_ATTRIBUTE_NORMAL);

  const fs::path folder = sandbox() / "docs" / "Folder.pptx";
  fs::create_directories(folder);
  Document folder_doc(folder, Document::fresh_metadata());
  EXPECT_FALSE(lock::EditorProcess(folder_doc, adapter_, executable_).is_open());

  fs::remove(document_);
  EXPECT_FALSE(editor.is_open());
}

TEST_F(LockedFileTest, LaunchWaitsUntilTheFileIsHeld) {
  Document doc(document_, Document::fresh_metadata());
  std::unique_ptr<Hold> hold;
  on_pause_ = [&](int pause) {
    if (pause == 2) {  // before the third poll
      hold = std::make_unique<Hold>(document_);
    }
  };
  Scripted editor(doc, adapter_, executable_);
  EXPECT_EQ(editor.launch(), LaunchResult::ok());
  EXPECT_EQ(pauses_.size(), 2u);
  hold.reset();

  pauses_.clear();
  on_pause_ = nullptr;
  Scripted never(doc, adapter_, executable_);
  EXPECT_EQ(never.launch(), LaunchResult::error("document_open_timeout"));
  EXPECT_EQ(pauses_.size(), 9u);
  EXPECT_NEAR(std::accumulate(pauses_.begin(), pauses_.end(), 0.0), 37.44, 0.01);

  Document untyped(write_file("docs/Slides.nosuchtype", "x"), Document::fresh_metadata());
  EXPECT_EQ(lock::EditorProcess(untyped, adapter_, std::nullopt).launch(),
            LaunchResult::error("missing_editor"));
}

}  // namespace
}  // namespace dovrin::win32
