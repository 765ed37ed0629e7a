/*
 * Builds the application's VersionInfo from the bundle's version text and the system release,
 * trimming blanks first and falling back to "0.0" and a bare "macOS" when either is empty.
 */
#include "dovrin/darwin/os_strings.hpp"

namespace dovrin::darwin {

namespace {

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  auto last = text.find_last_not_of(" \t\r\n");
  // A non-blank character exists here, so last is found too; " ab " gives substr(1, 2).
  return text.substr(first, last - first + 1);
}

}  // namespace

VersionInfo macos_version_info(const std::string& short_version, const std::string& product_version) {
  VersionInfo info;
  std::string version = trimmed(short_version);
  info.version = version.empty() ? "0.0" : version;
  std::string release = trimmed(product_version);
  info.osinfo = release.empty() ? "macOS" : "macOS " + release;
  info.osinfo_version = info.osinfo;
  info.osinfo_name = "macOS";
  return info;
}

}  // namespace dovrin::darwin
