/*
 * Drives the owner-file tracker. The constructor derives the owner file's path once from the
 * document's name through the rule. has_owner_file probes that path, and is_alive watches a
 * process of the application, re-finding one among this user's processes of the executable when
 * needed. launch runs pre_open_document, deletes a stale owner file, starts the editor, then polls
 * until a process and the owner file have both been seen, or until the process has come and gone.
 */
#include "dovrin/win32/editors/owner.hpp"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/owner_files.hpp"

namespace dovrin::win32 {

namespace fs = std::filesystem;

namespace {

// Pauses between the launch's polls never exceed this (seconds).
constexpr double kLaunchPauseCap = 10.0;

// Formats ids as "[12, 34]"; an empty list gives "[]".
std::string ids_of(const std::vector<ProcessEntry>& processes) {
  std::string out;
  for (const auto& process : processes) {
    out += (out.empty() ? "" : ", ") + std::to_string(process.pid);
  }
  return "[" + out + "]";
}

}  // namespace

OwnerFileEditorProcess::OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                                               std::optional<fs::path> executable)
    : OwnerFileEditorProcess(doc, os_adapter, std::move(executable), office_owner_file) {}

OwnerFileEditorProcess::OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                                               std::optional<fs::path> executable,
                                               OwnerFileRule rule)
    : PIDEditorProcess(doc, os_adapter, std::move(executable)),
      owner_file_name_(rule(doc.filename)) {
  main_logger()->info("OwnerFileEditorProcess() owner file: {}", path_to_utf8(owner_file_name_));
}

bool OwnerFileEditorProcess::has_owner_file() const {
  if (GetFileAttributesW(owner_file_name_.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  DWORD error = GetLastError();
  // Only "file not found" and "path not found" count as absent; for example, ERROR_ACCESS_DENIED
  // on the share gives true.
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool OwnerFileEditorProcess::is_open() {
  // The owner file is checked first, so is_alive, which may rescan processes and replace the
  // watched one, runs only while the file exists.
  return has_owner_file() && is_alive();
}

bool OwnerFileEditorProcess::is_alive() {
  if (watched_ && watched_->running()) {
    return true;
  }
  auto log = main_logger();
  log->debug("OwnerFileEditorProcess#is_alive() Process {} not running.",
             watched_ ? std::to_string(watched_->id()) : "None");
  std::vector<ProcessEntry> found =
      user_processes_of(executable_ ? executable_->wstring() : std::wstring(), short_executable_);
  // Several matches count as running without choosing one, and watched_ stays as it was, so the
  // next call scans again.
  if (found.size() > 1) {
    log->debug("OwnerFileEditorProcess#is_alive() -> Found multiple processes {}.", ids_of(found));
    return true;
  }
  if (found.size() == 1) {
    // If the process cannot be opened, for example because it exited after the scan, the call
    // falls through to false.
    if (auto process = process_table().open(found.front().pid)) {
      watched_ = std::move(process);
      pid_ = static_cast<long>(watched_->id());
      log->info("OwnerFileEditorProcess#is_alive() -> Found process {}.", watched_->id());
      return true;
    }
  }
  log->info("OwnerFileEditorProcess#is_alive() -> No running process found.");
  return false;
}

void OwnerFileEditorProcess::remove_old_owner_file() {
  // Nothing is deleted while any process of the application runs, since that process may still own
  // the file. The is_alive call here may also set watched_.
  if (!has_owner_file() || is_alive()) {
    return;
  }
  // Owner files are hidden, and a read-only one would refuse deletion.
  SetFileAttributesW(owner_file_name_.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::error_code ec;
  // With an error code, remove returns false without an error when the file no longer exists; that
  // case is logged as "It had gone."
  if (fs::remove(owner_file_name_, ec)) {
    main_logger()->info("Removed old owner file {}.", path_to_utf8(owner_file_name_));
  } else {
    main_logger()->warn("Could not remove old owner file. {}",
                        ec ? ec.message() : std::string("It had gone."));
  }
}

LaunchResult OwnerFileEditorProcess::launch() {
  auto log = main_logger();
  if (!executable_) {
    return LaunchResult::error("missing_editor");
  }
  LaunchResult pre = pre_open_document();
  if (!pre.is_ok()) {
    log->info("OwnerFileEditorProcess#launch() -> [error, pre_open_document]");
    return pre;
  }
  remove_old_owner_file();
  if (!open_document()) {
    return LaunchResult::error();
  }
  // pid_ comes from open_document's watch_started; without a process from the shell there is no
  // id, and the launch fails here.
  watched_ = pid_ ? process_table().open(static_cast<DWORD>(*pid_)) : nullptr;
  if (!watched_) {
    log->info("OwnerFileEditorProcess#launch() -> [error, NoSuchProcess, pid={}]",
              pid_ ? std::to_string(*pid_) : "None");
    return LaunchResult::error();
  }
  bool exited = false;
  // There are attempts() tries with 11 pauses of 0.5·1.5^i seconds, capped at 10: 0.5, 0.75, 1.125
  // and so on, giving about 54.6 s in all. Both flags latch, so the process and the file need not
  // be seen in the same poll.
  bool seen = poll(
      attempts(),
      [&] {
        if (is_alive()) {
          process_found_ = true;
        } else if (process_found_) {
          exited = true;
          return true;
        }
        if (has_owner_file()) {
          owner_file_created_ = true;
        }
        return process_found_ && owner_file_created_;
      },
      kLaunchPauseCap);
  // Checked before `seen`, because the exit also ends the poll with true.
  if (exited) {
    log->info("OwnerFileEditorProcess#launch() -> [error, application exited]");
    return LaunchResult::error();
  }
  if (!seen) {
    log->info("OwnerFileEditorProcess#launch() -> [error, doc_in_open_files=False]");
    return LaunchResult::error("document_open_timeout");
  }
  log->info("OwnerFileEditorProcess#launch() -> [ok]");
  show();
  return LaunchResult::ok();
}

}  // namespace dovrin::win32
