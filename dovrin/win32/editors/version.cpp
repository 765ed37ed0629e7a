/*
 * Reads the fixed file-version block from an executable's version resource, and returns nothing
 * when any step fails.
 */
#include "dovrin/win32/editors/version.hpp"

#include <vector>

namespace dovrin::win32 {

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  std::wstring name = path.wstring();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
  // A size of zero means the file is missing or carries no version resource.
  if (size == 0) {
    return std::nullopt;
  }
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data())) {
    return std::nullopt;
  }
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The root block "\\" is used only if it is at least a full VS_FIXEDFILEINFO and carries the
  // expected signature.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD) {
    return std::nullopt;
  }
  return FileVersion{info->dwFileVersionMS, info->dwFileVersionLS};
}

}  // namespace dovrin::win32
