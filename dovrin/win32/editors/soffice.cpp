/*
 * Tracks a document opened in LibreOffice through two things: the process that holds it, and the
 * lock file next to it. The lock file's path is computed once at construction from the document's
 * filename. find_doc_process needs both the process and the lock file. is_open then reads mostly
 * the lock file, with application_running deciding whether a missing file may still reappear or a
 * present one is stale; absence_ carries the missing-file state from one call to the next.
 */
#include "dovrin/win32/editors/soffice.hpp"

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32::soffice {

namespace fs = std::filesystem;

fs::path lock_file_of(const fs::path& document) {
  return document.parent_path() / (L".~lock." + document.filename().wstring() + L"#");
}

EditorProcess::EditorProcess(Document& doc, OSAdapter& os_adapter,
                             std::optional<fs::path> executable)
    : PIDEditorProcess(doc, os_adapter, std::move(executable)),
      lock_file_(lock_file_of(doc.filename)) {}

bool EditorProcess::find_doc_process() {
  std::error_code error;
  // The error_code overload makes a location that cannot be checked count as no lock file, instead
  // of throwing.
  return PIDEditorProcess::find_doc_process() && fs::exists(lock_file_, error);
}

bool EditorProcess::application_running() {
  if (is_alive()) {
    return true;
  }
  if (!executable_) {
    return false;
  }
  // soffice.exe starts soffice.bin, which does the work and may outlive it: any program of the
  // same folder counts.
  std::wstring folder = directory_part(executable_->wstring());
  // Process folders are also compared with the folder of short_executable_ when it is set, so
  // either spelling of the path matches.
  std::wstring short_folder =
      short_executable_.empty() ? folder : directory_part(short_executable_);
  ProcessTable& table = process_table();
  std::wstring user = table.own_user();
  // Without the own user name no process can be matched to this user, so LibreOffice counts as not
  // running.
  if (user.empty()) {
    return false;
  }
  for (const auto& process : table.list()) {
    if (process.executable.empty() || !same_name(process.user, user)) {
      continue;
    }
    std::wstring its_folder = directory_part(process.executable);
    if (same_name(its_folder, folder) || same_name(its_folder, short_folder)) {
      return true;
    }
  }
  return false;
}

bool EditorProcess::is_open() {
  std::error_code error;
  if (!fs::exists(lock_file_, error)) {
    // absence_ decides, given whether LibreOffice runs, whether this missing lock file may still
    // return; only then does the document stay open.
    if (absence_.may_come_back(application_running())) {
      main_logger()->debug("soffice.EditorProcess#is_open() -> [True, lock file missing, LibreOffice runs]");
      return true;
    }
    return false;
  }
  // Every sighting of the lock file is reported to absence_, whatever the running check below then
  // says.
  absence_.seen();
  if (!application_running()) {
    main_logger()->info("soffice.EditorProcess#is_open() -> [False, stale lock file {}]",
                        narrow(lock_file_.wstring()));
    return false;
  }
  return true;
}

}  // namespace dovrin::win32::soffice
