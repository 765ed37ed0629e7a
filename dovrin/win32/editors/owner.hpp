// The owner-file member of the process-id family: Office, Visio and MindManager create a small
// hidden owner file beside a document while they have it open and delete it when they close it.
// The launch waits until both a process of the application and the owner file have been seen.
// Afterwards the document counts as open while the owner file exists and a process of the
// application runs for this user: an owner file left behind by a crashed application does not
// keep the document open (nor its lock on the server).
//
// Each application names its owner file by its own rule (dovrin/owner_files.hpp); a subclass
// passes its rule to the constructor.
//
// Threads: the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/editors/processes.hpp"

namespace dovrin::win32 {

using OwnerFileRule = std::filesystem::path (*)(const std::filesystem::path& document);

class OwnerFileEditorProcess : public PIDEditorProcess {
 public:
  // With the Office rule: "~$" and the document's file name.
  OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                         std::optional<std::filesystem::path> executable);

  LaunchResult launch() override;
  // The owner file exists and a process of the application runs for this user.
  bool is_open() override;
  // The watched process runs; once it has gone, the only process of the same executable and
  // user is watched instead. Several such processes also count as running.
  bool is_alive() override;
  std::string type_name() const override { return "OwnerFileEditorProcess"; }

  const std::filesystem::path& owner_file_name() const { return owner_file_name_; }
  // Something exists at the owner file's path; a failure other than "not found" counts as yes.
  bool has_owner_file() const;

 protected:
  OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                         std::optional<std::filesystem::path> executable, OwnerFileRule rule);

  // How many times the launch looks for the process and the owner file.
  virtual int attempts() const { return 12; }
  // Deletes an owner file that no running process of the application can own.
  void remove_old_owner_file();
  bool find_doc_process() override { return is_alive() && has_owner_file(); }

 private:
  std::filesystem::path owner_file_name_;
  bool owner_file_created_ = false;
  bool process_found_ = false;
  std::unique_ptr<Process> watched_;
};

}  // namespace dovrin::win32
