// macOS: the version is the application bundle's short version string; the operating system is
// named by its release number.
#include <sys/sysctl.h>

#include <CoreFoundation/CoreFoundation.h>

#include "dovrin/darwin/os_strings.hpp"
#include "dovrin/version.hpp"
#include "dovrin/version_config.hpp"

namespace dovrin {

namespace {

std::string bundle_short_version() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (bundle == nullptr) {
    return {};
  }
  CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return {};
  }
  char text[64] = {};
  if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8)) {
    return {};
  }
  return text;
}

std::string product_version() {
  char text[64] = {};
  size_t size = sizeof text;
  if (sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) != 0) {
    return {};
  }
  return text;
}

}  // namespace

VersionInfo read_version_info() {
  std::string version = bundle_short_version();
  // Outside a bundle (tests, the native-messaging host) the build's own version.
  return darwin::macos_version_info(version.empty() ? std::string(kBuildVersion) : version,
                                    product_version());
}

}  // namespace dovrin
