/*
 * Builds the names of the owner and lock files that desktop applications leave beside an open
 * document, and tracks how long LibreOffice's lock file has been missing. Each name function
 * splits the document's file name with Name, then joins a prefix, the parts and a suffix in the
 * document's directory through beside. The Word rule counts code points, so a stem with non-ASCII
 * characters loses whole characters rather than bytes. LockFileAbsence keeps one timestamp between
 * calls: seen clears it and may_come_back sets it on the first miss.
 */
#include "dovrin/owner_files.hpp"

#include <string>

#include "dovrin/osutils.hpp"

namespace dovrin {

namespace fs = std::filesystem;

namespace {

// A document's file name split as the rules see it, in UTF-8.
struct Name {
  std::string full;
  std::string stem;
  std::string extension;  // with its dot; empty when the name has none

  // The split is at the last dot of the UTF-8 file name: "a.b.docx" gives the stem "a.b" and the
  // extension ".docx", while ".bashrc" gives an empty stem and the whole name as its extension.
  explicit Name(const fs::path& document) : full(path_to_utf8(document.filename())) {
    auto dot = full.rfind('.');
    stem = dot == std::string::npos ? full : full.substr(0, dot);
    extension = dot == std::string::npos ? std::string() : full.substr(dot);
  }
};

// The byte offset of code point `n` of UTF-8 text (its size when the text is shorter).
std::size_t code_point_offset(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte whose top two bits are 10 continues a UTF-8 character and every other byte starts
    // one, so counting the starting bytes finds character boundaries.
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
    // Only the bytes that start a character are counted, so "Größe" counts 5 although it takes 7
    // bytes.
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

fs::path beside(const fs::path& document, const std::string& name) {
  return document.parent_path() / u8path(name);
}

}  // namespace

fs::path office_owner_file(const fs::path& document) {
  return beside(document, "~$" + Name(document).full);
}

fs::path word_owner_file(const fs::path& document) {
  Name name(document);
  std::size_t length = code_points(name.stem);
  if (length < 7) {
    return beside(document, "~$" + name.full);
  }
  // The rest starts at character 1 for a 7-character stem and at character 2 for a longer one:
  // "Minutes" keeps "inutes", and "Protocol" keeps "otocol".
  std::string rest = name.stem.substr(code_point_offset(name.stem, length == 7 ? 1 : 2));
  return beside(document, "~$" + rest + name.extension);
}

fs::path visio_owner_file(const fs::path& document) {
  Name name(document);
  // The dot is dropped; a name without an extension ends in a bare ".~".
  std::string extension = name.extension.empty() ? std::string() : name.extension.substr(1);
  return beside(document, "~$$" + name.stem + ".~" + extension);
}

fs::path mindmanager_owner_file(const fs::path& document) {
  return beside(document, "~$" + Name(document).full + ".~$lock");
}

fs::path libreoffice_lock_file(const fs::path& document) {
  return beside(document, ".~lock." + Name(document).full + "#");
}

// When the application has stopped, the missing file counts as gone at once. Otherwise the first
// miss records `now` and later misses are measured from it: with kGrace at 1000 ms, a miss 400 ms
// after the first answers true and one 1000 ms after it answers false. A stopped application does
// not clear the start time; only seen does.
bool LockFileAbsence::may_come_back(bool application_running, Clock::time_point now) {
  if (!application_running) {
    return false;
  }
  if (!missing_since_) {
    missing_since_ = now;
  }
  return now - *missing_since_ < kGrace;
}

}  // namespace dovrin
