/*
 * Provides the platform-neutral half of the version information: a VersionInfo built once by the
 * platform's read_version_info() and then cached, plus pure helpers. The helpers parse os-release
 * text, format a Windows fixed file version and name a Windows release from its version numbers,
 * taking plain values rather than reading the system.
 */
#include "dovrin/version.hpp"

#include <fmt/format.h>

namespace dovrin {

const VersionInfo& version_info() {
  // A function-local static: read_version_info() runs on the first call only, and concurrent first
  // calls wait for that single initialization.
  static const VersionInfo info = read_version_info();
  return info;
}

namespace {

// The value of one assignment, its quoting undone.
std::string unquote(std::string_view value) {
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) {
    // Unquoted values keep leading characters and lose only trailing spaces, tabs and carriage
    // returns, e.g. 12 followed by a carriage return gives 12.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    return std::string(value);
  }
  const char quote = value.front();
  std::string out;
  // Text after the closing quote is ignored and a missing closing quote takes the rest; in single
  // quotes a backslash stays as written.
  for (std::size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == quote) {
      break;
    }
    // A backslash as the last character is kept, since no next character exists to escape.
    if (quote == '"' && c == '\\' && i + 1 < value.size()) {
      c = value[++i];
    }
    out += c;
  }
  return out;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease result;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line need not end in a newline; npos consumes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    auto equals = line.find('=');
    // The key is taken verbatim up to '=', so NAME = x does not match; a repeated key overwrites
    // the earlier value.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
      continue;
    }
    auto key = line.substr(0, equals);
    if (key == "NAME") {
      result.name = unquote(line.substr(equals + 1));
    } else if (key == "VERSION_ID") {
      result.version_id = unquote(line.substr(equals + 1));
    }
  }
  return result;
}

std::string format_file_version(unsigned long most_significant, unsigned long least_significant) {
  // Example: 0x00020003 and 0x00040005 give 2.3.4.5.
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
    // Windows 10 and 11 both report 10.0; build 22000 and later are named 11.
    return build >= 22000 ? "11" : "10";
  }
  for (const auto& r : kReleases) {
    if (r.major == major && r.minor == minor) {
      return r.name;
    }
  }
  // Unknown pairs fall back to the numbers, e.g. 6.4 gives 6.4.
  return fmt::format("{}.{}", major, minor);
}

}  // namespace dovrin
