// Linux and other POSIX systems: the version is the one the program was built as; the
// operating system is named by its platform identifier, and on Linux described by os-release.
#include <fstream>
#include <sstream>

#include "dovrin/version.hpp"
#include "dovrin/version_config.hpp"

namespace dovrin {

VersionInfo read_version_info() {
  VersionInfo info;
  info.version = kBuildVersion;
#if defined(__linux__)
  info.osinfo = "linux";
  // /usr/lib/os-release is the distribution's own; /etc/os-release, usually a link to it, may
  // override it.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) {
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto release = parse_os_release(text.str());
    info.osinfo_name = release.name;
    info.osinfo_version = release.version_id;
    break;
  }
#elif defined(__FreeBSD__)
  info.osinfo = "freebsd";
#else
  info.osinfo = "posix";
#endif
  return info;
}

}  // namespace dovrin
