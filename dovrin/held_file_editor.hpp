// The tracker of a document found in the store at start while some program still has it open:
// the agent did not start that program and knows nothing of it but the file. The document counts
// as open while a process of the user holds the file, or while an owner file beside it shows it
// open and a process of the application that writes such files runs. Once neither holds, the
// synchronisation pass takes the document through the usual close path.
//
// Threads: made and asked on the controller's thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dovrin/editor.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin {

// The owner files that the applications create beside `document` while they have it open.
std::vector<std::pair<OwnerFileKind, std::filesystem::path>> owner_files_for(
    const std::filesystem::path& document);

class HeldFileEditorProcess : public EditorProcess {
 public:
  HeldFileEditorProcess(std::filesystem::path filename, OSAdapter& os_adapter)
      : EditorProcess(std::move(filename)), os_adapter_(os_adapter) {}

  // Nothing to start: the program runs already.
  LaunchResult launch() override { return LaunchResult::ok(); }
  // Never throws; a check that fails counts as open and is asked again at the next pass.
  bool is_open() override;
  bool is_alive() override { return is_open(); }
  std::string type_name() const override { return "HeldFileEditorProcess"; }

 private:
  OSAdapter& os_adapter_;
};

}  // namespace dovrin
