// Linux and other POSIX systems have no language rule of their own: the agent speaks English
// unless DOVRIN_LANGUAGE asks for another language.
#include <unistd.h>

#include "dovrin/i18n.hpp"

namespace dovrin {

std::string system_language() {
  return "en";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe;
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

}  // namespace dovrin
