// The program's version and short descriptions of the operating system, computed once at
// start-up and constant afterwards. Used in the User-Agent, log extras, crash reports and the
// answers to the browser extension.
#pragma once

#include <string>
#include <string_view>

namespace dovrin {

struct VersionInfo {
  std::string version = "0.0";  // "2.3.4.5" on Windows, from the version resource
  std::string osinfo;           // "Windows 10 SP0 64bit", "macOS 14.2", "linux"
  std::string osinfo_version;   // "Windows 10.0.19045", "macOS 14.2", Linux: VERSION_ID ("12")
  std::string osinfo_name;      // "Windows", "macOS", Linux: NAME ("Debian GNU/Linux")
};

const VersionInfo& version_info();

// The platform's part, defined in the platform's own file.
VersionInfo read_version_info();

// NAME and VERSION_ID of an os-release file's text (empty when absent). Values may be quoted
// in double or single quotes; inside double quotes a backslash escapes the next character.
struct OsRelease {
  std::string name;
  std::string version_id;
};
OsRelease parse_os_release(std::string_view text);

// Four 16-bit numbers of a fixed file version, most significant first: "2.3.4.5".
std::string format_file_version(unsigned long most_significant, unsigned long least_significant);

// The Windows release name for a version number ("10", "11", "8.1", "7", ...).
std::string windows_release_name(unsigned long major, unsigned long minor, unsigned long build);

}  // namespace dovrin
