// cadwork: "ci_start.exe" is a launcher that starts the application as its one child and may
// exit at once. The child is watched: the document is open while it runs.
#pragma once

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::cadwork {

class EditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  std::string type_name() const override { return "EditorProcess"; }

  LaunchResult launch() override;
  bool is_open() override { return is_alive(); }

 protected:
  // True when the launcher has exactly one child; it becomes the watched process.
  bool find_doc_process() override;
};

}  // namespace dovrin::win32::cadwork
