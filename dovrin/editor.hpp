// The editor process: starts a desktop application on one document and tells whether the
// document is still open in it. One object per opened document, owned by the document record;
// never persisted. Trackers never throw: a failed launch is a launch result, a failed check is
// mapped to open or closed by the tracker itself.
//
// Threads: created by the adapter's launch_editor and asked by the synchronisation pass, both on
// the controller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dovrin/osadapter.hpp"

namespace dovrin {

class EditorProcess {
 public:
  explicit EditorProcess(std::filesystem::path filename) : filename_(std::move(filename)) {}
  virtual ~EditorProcess() = default;
  EditorProcess(const EditorProcess&) = delete;
  EditorProcess& operator=(const EditorProcess&) = delete;

  // Starts the application on the document and waits until it has the document open.
  virtual LaunchResult launch() { return LaunchResult::ok(); }
  // True while the document counts as open in the editor.
  virtual bool is_open() { return true; }
  // True while the editor application counts as running.
  virtual bool is_alive() { return true; }
  // The editor's process id, once known.
  virtual std::optional<long> pid() const { return pid_; }
  // The tracker's type name, as it appears in diagnostics ("PIDEditorProcess", ...).
  virtual std::string type_name() const { return "EditorProcess"; }

  const std::filesystem::path& filename() const { return filename_; }

 protected:
  std::filesystem::path filename_;
  std::optional<long> pid_;
};

}  // namespace dovrin
