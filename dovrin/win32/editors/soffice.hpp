// LibreOffice: the process that holds the document, and the lock file LibreOffice keeps next to
// it (".~lock.<name>#"). After the launch the lock file decides, as long as LibreOffice runs for
// this user: a lock file left behind by a crash reads closed, so the document is not held open
// for good. LibreOffice writes the lock file anew now and then; while it runs, a missing lock file
// must stay missing for a moment before the document counts as closed.
#pragma once

#include <filesystem>

#include "dovrin/owner_files.hpp"
#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::soffice {

// ".~lock.Report.odt#" next to "Report.odt".
std::filesystem::path lock_file_of(const std::filesystem::path& document);

class EditorProcess : public PIDEditorProcess {
 public:
  EditorProcess(Document& doc, OSAdapter& os_adapter,
                std::optional<std::filesystem::path> executable);
  std::string type_name() const override { return "EditorProcess"; }

  bool is_open() override;

  const std::filesystem::path& lock_file() const { return lock_file_; }

 protected:
  bool find_doc_process() override;
  // The watched process runs, or a program of LibreOffice's program folder runs for this user.
  bool application_running();

 private:
  std::filesystem::path lock_file_;
  LockFileAbsence absence_;
};

}  // namespace dovrin::win32::soffice
