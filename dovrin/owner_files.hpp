// The names of the owner and lock files that desktop applications create beside a document while
// they have it open. Each application has its own rule; the file always lies in the document's
// directory. In the rules, the stem is the file name without its extension, the extension is the
// last "." and what follows it (empty when the name has no dot), and lengths count characters.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace dovrin {

// Excel, PowerPoint and Word for short names: "~$" and the file name (Budget.xlsx gives
// ~$Budget.xlsx).
std::filesystem::path office_owner_file(const std::filesystem::path& document);

// Word: "~$" and the file name for stems shorter than 7 characters; a stem of exactly 7 loses its
// first character, a longer one its first two (Minutes.docx gives ~$inutes.docx, Protocol.docx
// gives ~$otocol.docx).
std::filesystem::path word_owner_file(const std::filesystem::path& document);

// Visio: "~$$", the stem, ".~" and the extension without its dot (Plan.vsdx gives ~$$Plan.~vsdx).
std::filesystem::path visio_owner_file(const std::filesystem::path& document);

// MindManager: "~$", the file name and ".~$lock" (Map.mmap gives ~$Map.mmap.~$lock).
std::filesystem::path mindmanager_owner_file(const std::filesystem::path& document);

// LibreOffice: ".~lock.", the file name and "#" (Report.odt gives .~lock.Report.odt#).
std::filesystem::path libreoffice_lock_file(const std::filesystem::path& document);

// LibreOffice now and then writes its lock file anew: removed, then created again a moment later.
// A lock file missing on one check while LibreOffice still runs is therefore not yet a close; it
// must stay missing for a grace period. The tracker reports every check's finding here.
class LockFileAbsence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGrace{1000};

  // The lock file is there.
  void seen() { missing_since_.reset(); }
  // The lock file is missing now: true while that may still be the rewrite, that is while the
  // application runs and the file has been missing for less than the grace period.
  bool may_come_back(bool application_running, Clock::time_point now = Clock::now());

 private:
  std::optional<Clock::time_point> missing_since_;
};

}  // namespace dovrin
