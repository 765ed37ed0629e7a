// The Linux editor trackers: the process-id strategy (the process that holds the document open,
// found among the started process and its descendants), process lifetime for applications that
// hold one document per process, and LibreOffice's owner file beside the document.
//
// Threads: created by the adapter's launch_editor and asked by the synchronisation pass, both on
// the shell's main thread. launch() blocks while it polls, as on the other platforms.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "dovrin/editor.hpp"
#include "dovrin/owner_files.hpp"

namespace dovrin::linux_shell {

// The outcome of starting an application on a document: the started process, when the launcher
// knows one.
struct Started {
  bool ok = false;
  std::optional<pid_t> pid;
  std::string error;  // for the log when not ok
};
using Starter = std::function<Started(const std::filesystem::path& document)>;

// Starts `argv` followed by the document, without a shell, searching PATH for argv[0].
Starter command_starter(std::vector<std::string> argv);

// How a launch waits between its polls (seconds). By default the retry wait of the file
// operations (which tests replace); the shell keeps its event loop running meanwhile.
using PollWait = std::function<void(double)>;
void set_poll_wait(PollWait wait);

// The application's process names (the executables' file names), used to adopt a running
// instance when the started process handed the document over and ended.
using ProcessNames = std::set<std::string>;

// The process-id strategy.
class PIDEditorProcess : public EditorProcess {
 public:
  PIDEditorProcess(std::filesystem::path filename, Starter start, ProcessNames names);

  LaunchResult launch() override;
  bool is_open() override;
  bool is_alive() override;
  std::string type_name() const override { return "PIDEditorProcess"; }

 protected:
  // True once a process that holds the document is known; it becomes the watched one.
  virtual bool find_doc_process();
  // Running processes of this user with one of the application's names.
  std::vector<pid_t> application_processes() const;
  void watch(pid_t pid) { pid_ = pid; }
  std::optional<pid_t> watched() const {
    return pid_ ? std::optional<pid_t>(static_cast<pid_t>(*pid_)) : std::nullopt;
  }
  Started start() { return start_(filename_); }

  ProcessNames names_;

 private:
  Starter start_;
};

// One document per process: open exactly while the started process runs.
class SingleDocumentEditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  bool is_open() override { return is_alive(); }
  std::string type_name() const override { return "SingleDocumentEditorProcess"; }

 protected:
  bool find_doc_process() override { return is_alive(); }
};

// LibreOffice: open while its owner file ".~lock.<name>#" lies beside the document. LibreOffice
// writes that file anew now and then, so while it still runs a missing file must stay missing for
// a moment before the document counts as closed.
class OwnerFileEditorProcess : public PIDEditorProcess {
 public:
  OwnerFileEditorProcess(std::filesystem::path filename, Starter start, ProcessNames names);

  LaunchResult launch() override;
  bool is_open() override;
  bool is_alive() override;
  std::string type_name() const override { return "OwnerFileEditorProcess"; }

  static std::filesystem::path owner_file_for(const std::filesystem::path& document);
  const std::filesystem::path& owner_file() const { return owner_file_; }

 private:
  bool owner_file_exists() const;

  std::filesystem::path owner_file_;
  LockFileAbsence absence_;
};

// The strategies a setting may name, and the tracker each application gets by default.
inline constexpr std::string_view kPidStrategy = "PIDEditorProcess";
inline constexpr std::string_view kSingleDocumentStrategy = "SingleDocumentEditorProcess";
inline constexpr std::string_view kOwnerFileStrategy = "OwnerFileEditorProcess";

struct EditorEntry {
  std::string_view executable;  // the file name of the program a desktop entry starts
  std::string_view strategy;
  std::string_view process_names;  // blank-separated; empty: the executable itself
};

// Applications whose tracking differs from the process-id strategy.
inline constexpr EditorEntry kEditors[] = {
    {"libreoffice", kOwnerFileStrategy, "soffice.bin oosplash"},
    {"soffice", kOwnerFileStrategy, "soffice.bin oosplash"},
    {"lowriter", kOwnerFileStrategy, "soffice.bin oosplash"},
    {"localc", kOwnerFileStrategy, "soffice.bin oosplash"},
    {"loimpress", kOwnerFileStrategy, "soffice.bin oosplash"},
    {"lodraw", kOwnerFileStrategy, "soffice.bin oosplash"},
};

// The strategy and process names for a program (path or file name).
EditorEntry editor_entry_for(const std::filesystem::path& program);

// A tracker of the named strategy; nothing for an unknown name.
std::unique_ptr<EditorProcess> make_editor_process(std::string_view strategy,
                                                   std::filesystem::path filename, Starter start,
                                                   ProcessNames names);

}  // namespace dovrin::linux_shell
