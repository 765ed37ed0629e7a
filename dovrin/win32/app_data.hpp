// The agent's data directory on Windows: "Dovrin" under the folder named by the
// AppDataDirFolderId setting (a known-folder identifier), the roaming application data folder by
// default. Created when missing; a tree left under the local application data folder by older
// versions is moved over once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dovrin/win32/settings.hpp"

namespace dovrin::win32 {

inline constexpr const wchar_t* kRoamingAppDataId = L"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";
inline constexpr const wchar_t* kLocalAppDataId = L"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";

// The folder a known-folder identifier in its registry text form ("{...}") stands for; nothing
// when the text is malformed or the folder cannot be resolved.
std::optional<std::filesystem::path> known_folder(const std::wstring& id);

// Answers the data directory and guarantees that it exists; throws filesystem_error when it
// cannot be created.
std::filesystem::path app_data_dir();

}  // namespace dovrin::win32
