// POSIX systems: arguments are bytes already (UTF-8 on the desktops we serve) and standard streams
// never translate line ends.
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "dovrin/nmh/startup.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"

namespace dovrin {

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
    return user->pw_dir;
  }
  return "/tmp";
}

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
  return {argv, argv + argc};
}

void use_binary_stdio() {}

std::filesystem::path resolve_app_data_dir() {
#if defined(__APPLE__)
  auto dir = home_dir() / "Library" / "Application Support" / "Dovrin";
#else
  // A relative XDG_DATA_HOME is ignored, as the XDG base directories require.
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  auto dir = base / "Dovrin";
#endif
  make_private_directory(dir);
  return dir;
}

const char* platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "posix";
#endif
}

}  // namespace dovrin
