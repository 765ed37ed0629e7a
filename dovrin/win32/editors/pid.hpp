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

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <shlwapi.h>

#include "dovrin/editor.hpp"
#include "dovrin/win32/editors/processes.hpp"

namespace dovrin {
class Document;
}

namespace dovrin::win32 {

// How the launches wait between polls (seconds); tests replace it. By default the main thread
// keeps answering sent messages meanwhile.
using PollWait = std::function<void(double)>;
void set_poll_wait(PollWait wait);
// Waits `seconds` as the launches do between polls.
void pause(double seconds);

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

// The forms of a document's path that the open files of a process can be compared with. The
// system's queries stand behind a table of functions, so that the rules can be checked without
// network shares or mounted volumes.
struct PathQueries {
  using Query = std::function<std::optional<std::wstring>(const std::wstring&)>;
  Query universal_name;  // the UNC form of a path on a mapped drive (WNetGetUniversalName)
  Query volume_path;     // the volume a path lies on ("C:\", GetVolumePathName)
  Query volume_name;     // "\\?\Volume{GUID}\" for a volume path
  Query dos_device;      // "\Device\HarddiskVolume3" for "Volume{GUID}" (QueryDosDevice)
  static PathQueries system();
};

struct PathForms {
  std::optional<std::wstring> unc;     // none for a local path
  std::optional<std::wstring> device;  // as the system names open files; none when unknown
};

// The path as the system names an open file: backslashes, absolute, long names where the file
// exists. Trackers compare the names applications give them with this form.
std::wstring normal_path(const std::filesystem::path& path);

// "\\srv\share\d\a.docx" -> "\Device\Mup\srv\share\d\a.docx".
std::wstring mup_device_name(const std::wstring& unc);
// The name QueryDosDevice takes for a volume name "\\?\Volume{GUID}\": "Volume{GUID}"; none
// for a name of another form.
std::optional<std::wstring> dos_device_query(const std::wstring& volume_name);
// `path` with its volume path (less its trailing backslash) replaced by `device`; none when the
// path does not lie below the volume path.
std::optional<std::wstring> with_device(const std::wstring& path, const std::wstring& volume_path,
                                        const std::wstring& device);
PathForms path_forms(const std::wstring& path, const PathQueries& queries = PathQueries::system());

// The names applications may give a document: the path as given, its normal form, and on a
// share its UNC form. Worked out once per path; `names` compares case-insensitively.
struct DocumentNames {
  std::wstring path;
  std::wstring normal;
  std::optional<std::wstring> unc;

  explicit DocumentNames(const std::filesystem::path& document);
  DocumentNames(const std::filesystem::path& document, std::optional<std::wstring> unc_form);
  bool names(const std::wstring& name) const;
};

// The editor's executable in long and short (8.3) form: the one given, or else the program
// associated with the document's type.
struct ExecutableForms {
  std::optional<std::filesystem::path> executable;  // long form; none without a program
  std::wstring short_executable;                     // empty when it has none
};
ExecutableForms executable_forms(std::optional<std::filesystem::path> given,
                                 const std::filesystem::path& document);

// Starts `executable` with the quoted document as its argument. False when the shell could not
// start it; otherwise `process` receives the started process's handle (null when the shell gave
// none), which the caller owns.
bool start_on_document(const std::filesystem::path& executable,
                       const std::filesystem::path& document, HANDLE* process);

// The first top-level window of the class (and title, where given), polled five times on the
// launch schedule; null, with a warning in the log, when none comes.
HWND poll_for_window(const wchar_t* classname, const wchar_t* title = nullptr);

// Raises the window to the top of the z-order without leaving it topmost, unless it is the
// foreground window already.
void raise_window(HWND window);

class PIDEditorProcess : public EditorProcess {
 public:
  // Without an executable the program associated with the document's type is taken.
  PIDEditorProcess(Document& doc, OSAdapter& os_adapter,
                   std::optional<std::filesystem::path> executable);
  ~PIDEditorProcess() override;

  LaunchResult launch() override;
  // True while the watched process holds the document (or, with check_dir(), its folder).
  bool is_open() override { return doc_in_open_files(); }
  bool is_alive() override;
  std::string type_name() const override { return "PIDEditorProcess"; }

  const std::optional<std::filesystem::path>& executable() const { return executable_; }
  const std::wstring& short_executable() const { return short_executable_; }
  const std::optional<std::wstring>& unc_path() const { return unc_path_; }
  const std::optional<std::wstring>& device_name() const { return device_name_; }
  // Brings the application's main window to the front, where its class is known.
  virtual void show();

 protected:
  // A check before the start; an error result refuses the launch (it has told the user).
  virtual LaunchResult pre_open_document() { return LaunchResult::ok(); }
  // Starts the executable on the document; false when the shell could not start it. Without a
  // process from the shell (it handed the document to a running instance) there is no watched
  // process yet: find_doc_process looks for the instance.
  virtual bool open_document();
  // True once the process that has the document is known; it becomes the watched process. While
  // the started process runs, it and its direct children are asked; once it is gone, the user's
  // processes of the same executable.
  virtual bool find_doc_process();
  // The open check of the process-id family, with the one grace check where check_again() is on.
  bool doc_in_open_files();
  // The class of the application's main window; none: the window is not looked for.
  virtual const wchar_t* window_classname() const { return nullptr; }
  // Compare the document's folder rather than the document.
  virtual bool check_dir() const { return false; }
  // Let one negative open check after a positive one pass as open.
  virtual bool check_again() const { return false; }

  // Takes the shell's answer to a start: the process it gave becomes the watched one.
  void watch_started(HANDLE process);

  HWND find_window(const wchar_t* classname, const wchar_t* title = nullptr);
  void bring_window_to_top(HWND window);

  Document& doc_;
  OSAdapter& os_adapter_;
  std::unique_ptr<Process> process_;                 // the watched process
  std::optional<std::filesystem::path> executable_;  // long form
  std::wstring short_executable_;                    // 8.3 form; empty when it has none
  std::optional<std::wstring> unc_path_;
  std::optional<std::wstring> device_name_;
  // The names of the document, worked out again only when its path changes.
  const DocumentNames& document_names();
  std::optional<DocumentNames> names_;
  bool first_check_ = true;
};

class SingleDocumentEditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;

  bool is_open() override { return is_alive(); }
  std::string type_name() const override { return "SingleDocumentEditorProcess"; }

 protected:
  bool find_doc_process() override { return is_alive(); }
  // Without a process from the shell there is nothing to watch: the launch fails at once.
  bool open_document() override { return PIDEditorProcess::open_document() && process_; }
};

}  // namespace dovrin::win32
