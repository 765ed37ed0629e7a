#include "dovrin/version.hpp"

#include <fmt/format.h>

namespace dovrin {

const VersionInfo& version_info() {
  static const VersionInfo info = read_version_info();
  return info;
}

std::string format_file_version(unsigned long most_significant, unsigned long least_significant) {
  return fmt::format("{}.{}.{}.{}", (most_significant >> 16U) & 0xFFFFU, most_significant & 0xFFFFU,
                     (least_significant >> 16U) & 0xFFFFU, least_significant & 0xFFFFU);
}

std::string windows_release_name(unsigned long major, unsigned long minor, unsigned long build) {
  struct Release {
    unsigned long major, minor;
    const char* name;
  };
  static constexpr Release kReleases[] = {
      {5, 0, "2000"}, {5, 1, "XP"}, {5, 2, "2003Server"}, {6, 0, "Vista"},
      {6, 1, "7"},    {6, 2, "8"},  {6, 3, "8.1"},
  };
  if (major == 10 && minor == 0) {
    return build >= 22000 ? "11" : "10";
  }
  for (const auto& r : kReleases) {
    if (r.major == major && r.minor == minor) {
      return r.name;
    }
  }
  return fmt::format("{}.{}", major, minor);
}

}  // namespace dovrin
