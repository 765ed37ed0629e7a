// macOS: the first of the user's preferred languages that the agent speaks. The catalogues are
// among the application bundle's resources ("Contents/Resources/locales"), which the search
// path reaches from the executable's directory ("Contents/MacOS").
#include <mach-o/dyld.h>

#include <CoreFoundation/CoreFoundation.h>

#include <vector>

#include "dovrin/i18n.hpp"

namespace dovrin {

std::string system_language() {
  std::vector<std::string> preferred;
  CFArrayRef languages = CFLocaleCopyPreferredLanguages();
  if (languages != nullptr) {
    for (CFIndex i = 0; i < CFArrayGetCount(languages); ++i) {
      auto value = static_cast<CFStringRef>(CFArrayGetValueAtIndex(languages, i));
      char text[64] = {};
      if (value != nullptr &&
          CFStringGetCString(value, text, sizeof text, kCFStringEncodingUTF8)) {
        preferred.emplace_back(text);
      }
    }
    CFRelease(languages);
  }
  return language_from_preferred(preferred);
}

std::filesystem::path executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return {};
  }
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer, ec);
  return ec ? std::filesystem::path(buffer) : resolved;
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

}  // namespace dovrin
