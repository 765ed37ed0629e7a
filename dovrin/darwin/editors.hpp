// The macOS editor trackers and their table.
//
// Three strategies:
// - process id (PIDEditorProcess): the application's process holds the document file open;
// - owner files (OwnerFileEditorProcess): Office writes "~$..." beside an open document;
// - scripting (SBEditorProcess and below): the document is opened through the application's
//   scripting interface, and the application is asked whether it still has it.
//
// Rules that hold for all of them:
// - The application's process is looked up again on every poll (by its bundle path in the
//   running-applications list). On a real Mac that list only changes when the main run loop
//   turns, and a launch blocks that loop, so a process started by our own open may appear late.
// - Paths and names are compared in Unicode NFC on both sides: the kernel and some applications
//   report decomposed names.
// - A failed scripting call never reads as "closed" by itself: a time-out (-1712) or any other
//   error means the application is busy and the document stays open; "no such object" (-1728)
//   means the document went away; "not running" (-600) means closed once the process is gone.
//
// Threads: launch() runs on the main thread, is_open() on the sync pass's thread and on the main
// thread; no lock is taken (the system interfaces allow both threads).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dovrin/darwin/system.hpp"
#include "dovrin/editor.hpp"

namespace dovrin::darwin {

// The pauses of a poll loop of `polls` polls: 0.5 s times 1.5 to the power of the pauses made so
// far, each capped at `cap`; none after the last poll (ten polls pause 37.44 s in all).
double poll_pause(int pauses_made, double cap);

// Runs `check` up to `polls` times on that schedule, sleeping on the system's clock; true on the
// first true.
template <typename Check>
bool poll(Clock& clock, int polls, double cap, Check&& check) {
  for (int i = 0; i < polls; ++i) {
    if (check()) return true;
    if (i + 1 < polls) clock.sleep(std::chrono::duration<double>(poll_pause(i, cap)));
  }
  return false;
}

// What every macOS tracker is constructed from.
struct EditorTarget {
  std::string bundle_id;               // the application's bundle identifier
  std::filesystem::path app_path;      // the application bundle
  std::filesystem::path document;      // the local working copy
};

// Process id: open while the application's process holds the document file.
class PIDEditorProcess : public EditorProcess {
 public:
  PIDEditorProcess(System system, EditorTarget target);

  LaunchResult launch() override;
  bool is_open() override { return doc_in_open_files(); }
  bool is_alive() override;
  std::optional<long> pid() const override { return pid_; }
  std::string type_name() const override { return "PIDEditorProcess"; }

  const std::string& doc_path_nfc() const { return doc_path_nfc_; }

 protected:
  // The workspace's open of the document with the application, without adding it to the recent
  // items; false when refused.
  bool open_through_workspace();
  // The process of the first running application whose bundle has `app_path`; else the first
  // process the kernel lists inside that bundle.
  std::optional<long> get_pid();
  // Keeps the known process while it runs; otherwise looks the application up again.
  std::optional<long> refresh_pid();
  // True while the process runs: listed by the workspace or, before the main run loop has turned,
  // by the kernel inside the application's bundle.
  bool process_runs(long pid);
  bool doc_in_open_files();
  // True when `reported` names the document (in any Unicode normal form).
  bool is_document_path(std::string_view reported) const;
  LaunchResult refused_by_check(const char* where) const;

  System system_;
  EditorTarget target_;
  std::string doc_path_nfc_;
  std::optional<nlohmann::json> custom_error_;  // {"title", "message"} of a refusing check
};

// ---- Per-application profiles ----

enum class Strategy {
  ProcessId,        // the process holds the file
  OwnerFile,        // Office's "~$" file beside the document
  Scripting,        // opened and asked through the application's scripting
  OfficeScripting,  // opened through the workspace, found and asked through Office's scripting
};

// How a scripting application opens the document.
enum class OpenBy { Open, OpenInvisible };
// What tells a scripting application still has the document.
enum class OpenCheck {
  Path,       // the document's "path" names the working copy (Preview, TextEdit)
  HasFile,    // the document still has a "file" (Pages, Keynote, Numbers)
  FileAlias,  // the document exists and its "fileAlias" names the working copy (Acrobat)
};
// The name under which Office lists the document, and the full name it reports.
enum class OfficeName {
  FileName,         // listed by file name, full name is the POSIX path (Excel)
  Hfs,              // HFS path for both (Word)
  HfsForVersion14,  // HFS path for major version 14, else POSIX path (PowerPoint)
};
enum class OwnerRule { Office, Word };

// One row of the table: how the application's documents are opened and watched.
struct EditorProfile {
  std::string_view key;        // bundle id, "-SB" variant, or the strategy's name
  std::string_view type_name;  // for diagnostics
  Strategy strategy = Strategy::ProcessId;
  OpenBy open_by = OpenBy::Open;
  OpenCheck open_check = OpenCheck::Path;
  std::string_view collection = "documents";  // Office: where the document is looked up
  OfficeName office_name = OfficeName::FileName;
  OwnerRule owner_rule = OwnerRule::Office;
  int attempts = 12;              // owner file: launch polls
  bool excel_name_check = false;  // Excel refuses two workbooks of the same name
};

// Owner file: open while "~$..." exists beside the document and a process of the application
// runs (an owner file left behind by a crash alone does not keep the document open).
class OwnerFileEditorProcess : public PIDEditorProcess {
 public:
  OwnerFileEditorProcess(System system, EditorTarget target, const EditorProfile& profile);

  LaunchResult launch() override;
  bool is_open() override;
  std::string type_name() const override { return std::string(profile_.type_name); }

  const std::filesystem::path& owner_file_name() const { return owner_file_name_; }

 protected:
  bool before_open_document();
  bool has_owner_file() const;
  // Deletes an owner file that no running process of the application can own.
  void remove_old_owner_file();

  const EditorProfile& profile_;
  std::filesystem::path owner_file_name_;
  bool owner_file_created_ = false;
  bool process_found_ = false;
};

// Scripting: opens the document through the application's scripting interface.
class SBEditorProcess : public PIDEditorProcess {
 public:
  SBEditorProcess(System system, EditorTarget target, const EditorProfile& profile);

  LaunchResult launch() override;
  bool is_open() override;
  bool is_alive() override;
  std::string type_name() const override { return std::string(profile_.type_name); }

 protected:
  virtual bool before_open_document();
  virtual bool open_document();
  // Asks the application about the document, after is_alive; may throw ScriptError.
  virtual bool document_is_open();
  // What a scripting failure while asking means: open or closed.
  bool map_script_error(const ScriptError& error);
  // Brings the application to the front; a failure is logged only (the document is open by then).
  void activate_app();

  const EditorProfile& profile_;
  std::shared_ptr<ScriptApplication> app_;
  std::shared_ptr<ScriptObject> doc_;
};

// Office through scripting: opened through the workspace, found by name in the application's
// collection, open while the application reports the document's full name (or, failing that,
// while the process holds the file).
class OfficeEditorProcess : public SBEditorProcess {
 public:
  OfficeEditorProcess(System system, EditorTarget target, const EditorProfile& profile);

  const std::string& version() const { return version_; }
  // The name under which the application lists the document, and the full name it reports.
  std::string doc_name();
  std::string fullname();

 protected:
  bool before_open_document() override;
  bool open_document() override;
  bool document_is_open() override;

  std::string version_;  // the major version ("16"); "0" when the bundle has none
};

// Excel refuses a second workbook with the same file name: the check shared by both Excel
// trackers. Sets `custom_error` and answers false when one is open.
bool excel_name_is_free(ScriptApplication& app, const std::filesystem::path& document,
                        std::optional<nlohmann::json>& custom_error);

// ---- The table ----

// Every row of the table, and nothing else.
std::span<const EditorProfile> editors();

// The tracker of the key (compared exactly); null when the table has no such key.
std::unique_ptr<EditorProcess> make_editor_process(std::string_view key, System system, EditorTarget target);

// The extension of the document's file name with its dot (".docx"); empty when the name has none.
std::string extension_of(const std::filesystem::path& document);

// The key for an application's bundle id and the document's extension: the legacy ".xls" and
// ".ppt" formats take the scripting variants of Excel and PowerPoint.
std::string editor_key_for(const std::string& bundle_id, const std::string& extension);

// The adapter's choice of tracker for a document. `editors_setting` is the "Editors" user
// default (extension -> {"Editor", "Executable"}), or null.
struct EditorSelection {
  std::unique_ptr<EditorProcess> process;  // null: answer `error`
  LaunchResult error;
  std::string key;
  EditorTarget target;
};
EditorSelection select_editor(System system, const std::filesystem::path& document,
                              const nlohmann::json& editors_setting);

}  // namespace dovrin::darwin
