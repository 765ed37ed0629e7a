// The version in an executable's version resource (its fixed file-version information).
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>

namespace dovrin::win32 {

struct FileVersion {
  DWORD ms = 0;  // major in the high word, minor in the low word
  DWORD ls = 0;  // build, then revision

  int major() const { return static_cast<int>(HIWORD(ms)); }
  int minor() const { return static_cast<int>(LOWORD(ms)); }
};

// Nothing when the file is missing or has no version resource.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

}  // namespace dovrin::win32
