// The second reading of a file's last-write time used by Document::is_modified on Windows:
// the file is opened for reading with no sharing, so the open fails while any other program
// holds the file, and a file still held elsewhere therefore reads as changed.
#pragma once

#include <filesystem>
#include <optional>

namespace dovrin {

class ExclusiveFileTime {
 public:
  virtual ~ExclusiveFileTime() = default;
  // Seconds since the epoch; 0.0 when the exclusive open fails. Nothing on platforms where the
  // check does not apply.
  virtual std::optional<double> read(const std::filesystem::path& path) const = 0;

  // The platform's own reader.
  static const ExclusiveFileTime& system();
};

}  // namespace dovrin
