#include "dovrin/version.hpp"

#include <fstream>
#include <sstream>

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
    // This machine's os-release names it (Debian's has both keys).
    std::ifstream in("/etc/os-release");
    std::ostringstream text;
    text << in.rdbuf();
    auto release = parse_os_release(text.str());
    EXPECT_FALSE(release.name.empty());
    EXPECT_EQ(info.osinfo_name, release.name);
    EXPECT_EQ(info.osinfo_version, release.version_id);
  }
}

TEST(VersionTest, OsReleaseNameAndVersionId) {
  struct Case {
    const char* text;
    const char* name;
    const char* version_id;
  };
  const Case kCases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
       "Debian GNU/Linux", "12"},
      {"NAME=Fedora\nVERSION_ID=39", "Fedora", "39"},  // unquoted, no final line break
      {"NAME='Arch Linux'\nID=arch\n", "Arch Linux", ""},  // single quotes; no VERSION_ID
      {"# comment\n\n  NAME=\"Say \\\"Hi\\\" \\\\ \\$x\"\r\nVERSION_ID=22.04\r\n",
       "Say \"Hi\" \\ $x", "22.04"},  // escapes, CRLF, indentation
      {"PRETTY_NAME=x\nVERSION_CODENAME=y\nNAMES=z\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto release = parse_os_release(c.text);
    EXPECT_EQ(release.name, c.name);
    EXPECT_EQ(release.version_id, c.version_id);
  }
}

}  // namespace
}  // namespace dovrin
