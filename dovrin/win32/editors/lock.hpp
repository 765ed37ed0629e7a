// The locked-file tracker: the document counts as open while another program holds the file so
// that it cannot be opened exclusively. It needs nothing of the application but that lock, so an
// administrator can choose it for any application that keeps its document open while editing.
//
// Only a sharing or lock violation shows the file held. A file that is missing or that this user
// may not open counts as free: otherwise a deleted document, or one made read-only, would count
// as open for ever and its lock on the server would never be released.
//
// Threads: the main thread. An open check that finds the file free pauses 0.2 s.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dovrin/editor.hpp"
#include "dovrin/win32/editors/processes.hpp"

namespace dovrin {
class Document;
}

namespace dovrin::win32::lock {

class EditorProcess : public dovrin::EditorProcess {
 public:
  // Without an executable the program associated with the document's type is taken.
  EditorProcess(Document& doc, OSAdapter& os_adapter,
                std::optional<std::filesystem::path> executable);

  // Starts the executable and waits until it holds the document.
  LaunchResult launch() override;
  // Held at any of three exclusive opens 0.1 s apart.
  bool is_open() override;
  // The started process is not watched: the file alone decides.
  bool is_alive() override { return true; }
  std::string type_name() const override { return "EditorProcess"; }

  const std::optional<std::filesystem::path>& executable() const { return executable_; }

 protected:
  // One exclusive open of the document: true when another program holds it.
  virtual bool held();
  // Starts the executable on the document; false when the shell could not start it.
  virtual bool open_document();
  // The class of the application's main window; none: the window is not looked for.
  virtual const wchar_t* window_classname() const { return nullptr; }
  void show();

  Document& doc_;
  OSAdapter& os_adapter_;
  std::optional<std::filesystem::path> executable_;  // long form
  std::wstring short_executable_;                    // 8.3 form; empty when it has none
  std::unique_ptr<Process> process_;                 // the started process, once it holds the file
};

}  // namespace dovrin::win32::lock
