// The Windows data directory: default location, the folder setting, the fallback and the move of
// a tree left by older versions. Runs against the test prefix's registry and folders.
#include "dovrin/win32/app_data.hpp"

#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace dovrin::win32 {
namespace {

// A null value deletes AppDataDirFolderId. Otherwise it is stored as REG_SZ, and the size counts
// the terminating null.
void set_folder_setting(const wchar_t* value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (value == nullptr) {
    RegDeleteValueW(key, L"AppDataDirFolderId");
  } else {
    RegSetValueExW(key, L"AppDataDirFolderId", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}

// SetUp removes both Dovrin directories, so each test starts with no data directory. TearDown
// removes only the local one; the roaming one goes at the next SetUp.
class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roaming_ = *known_folder(kRoamingAppDataId) / L"Dovrin";
    local_ = *known_folder(kLocalAppDataId) / L"Dovrin";
    std::filesystem::remove_all(roaming_);
    std::filesystem::remove_all(local_);
  }
  void TearDown() override {
    set_folder_setting(nullptr);
    std::filesystem::remove_all(local_);
  }
  std::filesystem::path roaming_;
  std::filesystem::path local_;
};

// With no setting and no directory, app_data_dir creates the roaming one. A second call finds it
// and answers the same path.
TEST_F(AppDataTest, CreatedUnderTheRoamingFolderWhenMissing) {
  set_folder_setting(nullptr);
  EXPECT_EQ(app_data_dir(), roaming_);
  EXPECT_TRUE(std::filesystem::is_directory(roaming_));
  EXPECT_EQ(app_data_dir(), roaming_);  // found the second time
}

// Folder ids match whatever their letter case, and an empty value counts as no setting. The last
// two cases expect the fallback under C:\WINDOWS\Temp, and that directory must also be created.
TEST_F(AppDataTest, TheFolderSettingChoosesTheBase) {
  const std::pair<const wchar_t*, std::filesystem::path> kCases[] = {
      {L"", roaming_},  // an empty user value counts as missing
      {L"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}",
       *known_folder(L"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}") / L"Dovrin"},
      {L"{fdd39ad0-238f-46af-adb4-6c85480369c7}",
       *known_folder(L"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}") / L"Dovrin"},
      {L"{not a folder id}", std::filesystem::path(L"C:\\WINDOWS\\Temp\\Dovrin")},
      {L"{00000000-0000-0000-0000-000000000000}",
       std::filesystem::path(L"C:\\WINDOWS\\Temp\\Dovrin")},
  };
  for (const auto& [value, expected] : kCases) {
    SCOPED_TRACE(std::filesystem::path(value).string());
    set_folder_setting(value);
    EXPECT_EQ(app_data_dir(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
  }
}

// With no roaming directory, a tree under the local folder is moved there and the local folder is
// removed.
TEST_F(AppDataTest, ALegacyTreeIsMovedOnce) {
  set_folder_setting(nullptr);
  std::filesystem::create_directories(local_ / L"Documents" / L"0123");
  { std::ofstream(local_ / L"Documents" / L"0123" / L"metadata.json") << "{}"; }
  EXPECT_EQ(app_data_dir(), roaming_);
  EXPECT_TRUE(std::filesystem::exists(roaming_ / L"Documents" / L"0123" / L"metadata.json"));
  EXPECT_FALSE(std::filesystem::exists(local_));

  // Later starts find the directory and leave a new legacy tree alone.
  std::filesystem::create_directories(local_ / L"other");
  // Once the roaming directory exists, no move happens: the new local tree stays where it is and
  // is not copied.
  EXPECT_EQ(app_data_dir(), roaming_);
  EXPECT_TRUE(std::filesystem::exists(local_ / L"other"));
  EXPECT_FALSE(std::filesystem::exists(roaming_ / L"other"));
}

}  // namespace
}  // namespace dovrin::win32
