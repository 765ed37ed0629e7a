#include "dovrin/held_file_editor.hpp"

#include <exception>
#include <system_error>

#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"

namespace dovrin {

namespace fs = std::filesystem;

namespace {

// The byte offset of the code point `n` of UTF-8 text (its size when the text is shorter).
std::size_t code_point_offset(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) {
        return i;
      }
      ++seen;
    }
  }
  return text.size();
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

}  // namespace

std::vector<std::pair<OwnerFileKind, fs::path>> owner_files_for(const fs::path& document) {
  const fs::path dir = document.parent_path();
  const std::string name = path_to_utf8(document.filename());
  const std::string stem = path_to_utf8(document.stem());
  const std::string extension = path_to_utf8(document.extension());
  std::vector<std::pair<OwnerFileKind, fs::path>> files;
  files.emplace_back(OwnerFileKind::LibreOffice, dir / u8path(".~lock." + name + "#"));
  files.emplace_back(OwnerFileKind::Office, dir / u8path("~$" + name));
  // Word shortens long stems: by one character at 7, by two beyond.
  std::size_t length = code_points(stem);
  if (length >= 7) {
    std::string rest = stem.substr(code_point_offset(stem, length == 7 ? 1 : 2));
    files.emplace_back(OwnerFileKind::Office, dir / u8path("~$" + rest + extension));
  }
  return files;
}

bool HeldFileEditorProcess::is_open() {
  try {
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
    return true;
  }
}

}  // namespace dovrin
