/*
 * Opens the file for reading with share mode 0, reads its last-write time and turns it into
 * seconds since 1970, answering 0.0 when either the open or the read fails.
 */
#include <windows.h>

#include "dovrin/file_time.hpp"

namespace dovrin {

namespace {

class WindowsExclusiveFileTime final : public ExclusiveFileTime {
 public:
  std::optional<double> read(const std::filesystem::path& path) const override {
    // Share mode 0: the open fails while another program has the file open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return 0.0;
    }
    FILETIME written{};
    BOOL ok = GetFileTime(h, nullptr, nullptr, &written);
    // Closed before the result is checked, so both paths release the handle.
    CloseHandle(h);
    if (ok == 0) {
      return 0.0;
    }
    ULARGE_INTEGER t;
    t.LowPart = written.dwLowDateTime;
    t.HighPart = written.dwHighDateTime;
    constexpr unsigned long long kEpochDifference = 116444736000000000ULL;  // 1601 to 1970
    // FILETIME counts 100 ns ticks from 1601, so a value of the offset plus 15000000 gives 1.5
    // seconds.
    return static_cast<double>(static_cast<long long>(t.QuadPart - kEpochDifference)) / 1e7;
  }
};

}  // namespace

const ExclusiveFileTime& ExclusiveFileTime::system() {
  static const WindowsExclusiveFileTime instance;
  return instance;
}

}  // namespace dovrin
