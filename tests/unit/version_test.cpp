#include "dovrin/version.hpp"

#include <gtest/gtest.h>

#include "dovrin/version_config.hpp"

namespace dovrin {
namespace {

TEST(VersionTest, FixedFileVersionIsFourSixteenBitNumbers) {
  EXPECT_EQ(format_file_version(2 * 65536 + 3, 4 * 65536 + 5), "2.3.4.5");
  EXPECT_EQ(format_file_version(0, 0), "0.0.0.0");
  EXPECT_EQ(format_file_version(0xFFFFFFFF, 0x0001FFFF), "65535.65535.1.65535");
}

TEST(VersionTest, WindowsReleaseNames) {
  EXPECT_EQ(windows_release_name(10, 0, 19045), "10");
  EXPECT_EQ(windows_release_name(10, 0, 22631), "11");
  EXPECT_EQ(windows_release_name(6, 3, 9600), "8.1");
  EXPECT_EQ(windows_release_name(6, 1, 7601), "7");
  EXPECT_EQ(windows_release_name(12, 4, 1), "12.4");
}

TEST(VersionTest, ThisPlatformsStrings) {
  const auto& info = version_info();
  if (info.osinfo_name == "Windows") {
    // The executable carries the project version in its version resource.
    EXPECT_EQ(info.version, std::string(kBuildVersion) + ".0");
    EXPECT_TRUE(info.osinfo.starts_with("Windows ")) << info.osinfo;
    EXPECT_TRUE(info.osinfo.ends_with(" SP0 64bit") || info.osinfo.find(" SP") != std::string::npos)
        << info.osinfo;
    EXPECT_TRUE(info.osinfo_version.starts_with("Windows ")) << info.osinfo_version;
  } else {
    EXPECT_EQ(info.version, kBuildVersion);
    EXPECT_EQ(info.osinfo, "linux");
    EXPECT_EQ(info.osinfo_version, "");
    EXPECT_EQ(info.osinfo_name, "");
  }
}

}  // namespace
}  // namespace dovrin
