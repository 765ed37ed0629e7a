/*
 * Decides whether an editor still holds a document. First the OS adapter is asked for a process
 * holding the file, and its id is kept in pid_. Otherwise an owner or lock file beside the
 * document counts, but only while its application runs. A check that throws counts as open.
 */
#include "dovrin/held_file_editor.hpp"

#include <exception>
#include <system_error>

#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/owner_files.hpp"

namespace dovrin {

namespace fs = std::filesystem;

std::vector<std::pair<OwnerFileKind, fs::path>> owner_files_for(const fs::path& document) {
  std::vector<std::pair<OwnerFileKind, fs::path>> files;
  files.emplace_back(OwnerFileKind::LibreOffice, libreoffice_lock_file(document));
  files.emplace_back(OwnerFileKind::Office, office_owner_file(document));
  // Word shortens long stems.
  fs::path word = word_owner_file(document);
  // Word's name is added only when it differs from the Office owner file, so the same path is not
  // checked twice.
  if (word != files.back().second) {
    files.emplace_back(OwnerFileKind::Office, word);
  }
  return files;
}

bool HeldFileEditorProcess::is_open() {
  try {
    // Seeded with the last known id and compared after the call, so only a change of holder is
    // logged.
    std::optional<long> holder = pid_;
    if (os_adapter_.file_held_open(filename_, &holder)) {
      if (holder != pid_) {
        main_logger()->info("HeldFileEditorProcess#is_open() -> True [pid={}, file={}]",
                            holder ? *holder : 0, path_to_utf8(filename_));
      }
      pid_ = holder;
      return true;
    }
    pid_.reset();
    for (const auto& [kind, owner_file] : owner_files_for(filename_)) {
      std::error_code ec;
      // A leftover owner file counts only while its application is running.
      if (fs::exists(owner_file, ec) && os_adapter_.owner_application_running(kind)) {
        main_logger()->debug("HeldFileEditorProcess#is_open() -> True [owner file {}]",
                             path_to_utf8(owner_file));
        return true;
      }
    }
    main_logger()->info("HeldFileEditorProcess#is_open() -> False [file={}]",
                        path_to_utf8(filename_));
    return false;
  } catch (const std::exception& e) {
    main_logger()->error("HeldFileEditorProcess#is_open() -> check failed, counted as open: {}",
                         e.what());
    // An error keeps the document counted as in use rather than as closed.
    return true;
  }
}

}  // namespace dovrin
