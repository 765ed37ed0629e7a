// The version and operating-system strings of the macOS application, from what the bundle and
// the system say of themselves.
#pragma once

#include <string>

#include "dovrin/version.hpp"

namespace dovrin::darwin {

// `short_version` is the bundle's CFBundleShortVersionString ("0.0" when it is empty),
// `product_version` the system's release number ("14.2.1"); osinfo and osinfo_version are
// "macOS 14.2.1", osinfo_name "macOS".
VersionInfo macos_version_info(const std::string& short_version, const std::string& product_version);

}  // namespace dovrin::darwin
