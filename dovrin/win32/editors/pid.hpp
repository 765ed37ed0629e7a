// The process-id family of the Windows editor trackers: the executable is started on the
// document, the process that has the document is found, and the document counts as open while
// that process has it. This unit holds what the family shares: the executable for a file type,
// the start, the polling schedule of every launch, and finding and raising the application's
// main window. `SingleDocumentEditorProcess` is the member for applications that hold one
// document per process: open exactly while the started process runs.
//
// Threads: the main thread. launch() blocks while it polls, answering hand-offs from later starts
// meanwhile (see wait_answering_sent_messages).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <windows.h>

#include <shlwapi.h>

#include "dovrin/editor.hpp"

namespace dovrin {
class Document;
}

namespace dovrin::win32 {

// How the launches wait between polls (seconds); tests replace it. By default the main thread
// keeps answering sent messages meanwhile.
using PollWait = std::function<void(double)>;
void set_poll_wait(PollWait wait);

// Runs `check` up to `polls` times: the first at once, then after pauses of 0.5 s times 1.5 to
// the power of the pauses made so far, each capped at `cap` seconds; no pause after the last.
// True at the first check that answers true.
bool poll(int polls, const std::function<bool()>& check, double cap = 300.0);

// The extension of a file name with its dot ("." followed by the text after the last "."), in
// the name's own case; empty when the name has no dot.
std::wstring extension_of(const std::filesystem::path& filename);

// The shell's answer for the program associated with an extension: the query's result code and,
// on S_OK, the program's path.
struct Association {
  HRESULT result = E_FAIL;
  std::filesystem::path program;
  // No program to speak of: the query failed, or it named the shell's own library or the Open
  // With chooser.
  bool none() const;
};
Association query_association(const std::wstring& extension, ASSOCF flags = ASSOCF_NONE);

// The program associated with the extension of `document`; nothing when there is none or only
// the shell's own library.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& document);

class PIDEditorProcess : public EditorProcess {
 public:
  // Without an executable the program associated with the document's type is taken.
  PIDEditorProcess(Document& doc, OSAdapter& os_adapter,
                   std::optional<std::filesystem::path> executable);
  ~PIDEditorProcess() override;

  LaunchResult launch() override;
  bool is_alive() override;
  std::string type_name() const override { return "PIDEditorProcess"; }

  const std::optional<std::filesystem::path>& executable() const { return executable_; }
  // Brings the application's main window to the front, where its class is known.
  void show();

 protected:
  // A check before the start; an error result refuses the launch (it has told the user).
  virtual LaunchResult pre_open_document() { return LaunchResult::ok(); }
  // Starts the executable on the document; false when the shell could not start it.
  virtual bool open_document();
  // True once the process that has the document is known.
  virtual bool find_doc_process() = 0;
  // The class of the application's main window; none: the window is not looked for.
  virtual const wchar_t* window_classname() const { return nullptr; }

  HWND find_window(const wchar_t* classname);
  void bring_window_to_top(HWND window);

  Document& doc_;
  OSAdapter& os_adapter_;
  HANDLE process_ = nullptr;  // the watched process
  std::optional<std::filesystem::path> executable_;  // long form
  std::wstring short_executable_;                   // 8.3 form; empty when it has none
};

class SingleDocumentEditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;

  bool is_open() override { return is_alive(); }
  std::string type_name() const override { return "SingleDocumentEditorProcess"; }

 protected:
  bool find_doc_process() override { return is_alive(); }
};

}  // namespace dovrin::win32
