#include "dovrin/win32/app_data.hpp"

#include <windows.h>

#include <system_error>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// A text value of the settings key: the user's first (creating the user key when missing), then
// the machine's. An empty user value counts as missing.
std::optional<std::wstring> folder_id_setting() {
  std::optional<Value> user;
  try {
    user = UserSettings(kSettingsKey).get(L"AppDataDirFolderId");
  } catch (const std::system_error& error) {
    // A policy may forbid creating the key; reading needs none of it.
    main_logger()->warn("Cannot create the user settings key: {}", error.what());
    user = UserSettings(kSettingsKey, true).get(L"AppDataDirFolderId");
  }
  for (const auto& value : {user, SystemSettings(kSettingsKey).get(L"AppDataDirFolderId")}) {
    if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
        text != nullptr && !text->empty()) {
      return widen(*text);
    }
  }
  return std::nullopt;
}

void migrate_legacy_tree(const std::filesystem::path& target) {
  auto local = known_folder(kLocalAppDataId);
  if (!local) {
    return;
  }
  auto old = *local / L"Dovrin";
  std::error_code ec;
  if (!std::filesystem::is_directory(old, ec)) {
    return;
  }
  std::filesystem::copy(old, target, std::filesystem::copy_options::recursive, ec);
  if (ec) {
    main_logger()->warn("Could not move all of {} to {}: {}", path_to_utf8(old),
                        path_to_utf8(target), ec.message());
    return;  // keep the old tree and whatever was copied
  }
  std::filesystem::remove_all(old, ec);
}

}  // namespace

std::optional<std::filesystem::path> known_folder(const std::wstring& id) {
  GUID guid{};
  if (id.size() != 38 || IIDFromString(id.c_str(), &guid) != S_OK) {
    return std::nullopt;
  }
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(guid, 0, nullptr, &path);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && path != nullptr) {
    result = std::filesystem::path(path);
  }
  CoTaskMemFree(path);
  return result;
}

std::filesystem::path app_data_dir() {
  auto id = folder_id_setting().value_or(kRoamingAppDataId);
  auto base = known_folder(id);
  auto dir = (base ? *base : std::filesystem::path(L"C:\\WINDOWS\\Temp")) / L"Dovrin";
  if (std::filesystem::is_directory(dir)) {
    return dir;
  }
  migrate_legacy_tree(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace dovrin::win32
