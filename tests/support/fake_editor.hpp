// An editor process the test drives: it is open until the test closes it.
#pragma once

#include "dovrin/editor.hpp"

namespace dovrin::test {

class FakeEditorProcess : public EditorProcess {
 public:
  // `result` is what every `launch` call returns. The default makes each launch succeed.
  explicit FakeEditorProcess(std::filesystem::path filename,
                             LaunchResult result = LaunchResult::ok())
      : EditorProcess(std::move(filename)), launch_result_(std::move(result)) {}

  LaunchResult launch() override {
    ++launches;
    // Only an ok result marks the editor open, so a failing result leaves `is_open` false.
    if (launch_result_.is_ok()) {
      open_ = true;
      pid_ = 4242;
    }
    return launch_result_;
  }
  bool is_open() override {
    ++open_checks;
    return open_;
  }
  // Reads the same flag without counting, so `open_checks` counts only `is_open` calls.
  bool is_alive() override { return open_; }
  std::string type_name() const override { return "FakeEditorProcess"; }

  // A test calls `set_open(false)` to make the editor close.
  void set_open(bool open) { open_ = open; }

  int launches = 0;
  int open_checks = 0;

 private:
  LaunchResult launch_result_;
  bool open_ = false;
};

}  // namespace dovrin::test
