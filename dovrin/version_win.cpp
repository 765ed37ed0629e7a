// Windows: the version comes from the executable's own version resource; the system's version
// from RtlGetVersion, which unlike GetVersionEx is not subject to compatibility shims.
#include <windows.h>

#include <vector>

#include <fmt/format.h>

#include "dovrin/version.hpp"

namespace dovrin {

namespace {

std::string own_file_version() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  // A result filling the whole buffer means the path was cut, so it falls back to the default.
  if (n == 0 || n >= std::size(path)) {
    return "0.0";
  }
  DWORD ignored = 0;
  // Every failure in this function gives 0.0, the same as VersionInfo's default.
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    return "0.0";
  }
  std::vector<unsigned char> data(size);
  if (GetFileVersionInfoW(path, 0, size, data.data()) == 0) {
    return "0.0";
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block gives the VS_FIXEDFILEINFO; the length check rejects a block too short to hold
  // it.
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) == 0 ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return "0.0";
  }
  return format_file_version(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
}

}  // namespace

VersionInfo read_version_info() {
  VersionInfo info;
  info.version = own_file_version();

  // Zero-initialized, so when RtlGetVersion cannot be found the version reads Windows 0.0.0 and
  // the release name falls back to 0.0.
  RTL_OSVERSIONINFOEXW os{};
  os.dwOSVersionInfoSize = sizeof(os);
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOEXW*);
  // ntdll is loaded in every Windows process, so looking it up needs no LoadLibrary; the function
  // is resolved at run time rather than linked.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtl_get_version = ntdll == nullptr
                             ? nullptr
                             : reinterpret_cast<RtlGetVersionFn>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtl_get_version != nullptr) {
    rtl_get_version(&os);
  }
  info.osinfo_name = "Windows";
  info.osinfo =
      fmt::format("Windows {} SP{} {}bit",
                  windows_release_name(os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber),
                  os.wServicePackMajor, sizeof(void*) * 8);
  info.osinfo_version =
      fmt::format("Windows {}.{}.{}", os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber);
  return info;
}

}  // namespace dovrin
