// Linux and other POSIX systems: the version is the one the program was built as; the
// operating system is named by its platform identifier only.
#include "dovrin/version.hpp"
#include "dovrin/version_config.hpp"

namespace dovrin {

VersionInfo read_version_info() {
  VersionInfo info;
  info.version = kBuildVersion;
#if defined(__linux__)
  info.osinfo = "linux";
#elif defined(__FreeBSD__)
  info.osinfo = "freebsd";
#else
  info.osinfo = "posix";
#endif
  return info;
}

}  // namespace dovrin
