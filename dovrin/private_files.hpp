// The user's own files: the data directory, the stores and the logs hold document names, server
// addresses and credentials, so no other local user may read them. Where the platform has
// permission modes, directories are 0700 and files 0600; elsewhere (Windows) the user's profile
// folder already keeps them private and these only create and open.
//
// Threads: callable from any thread.
#pragma once

#include <filesystem>

#include "dovrin/osutils.hpp"

namespace dovrin {

// Creates the directory with any missing parents; the directory itself (not its parents) is
// made the owner's alone, also when it existed already with wider permissions (as far as the
// file system keeps modes).
void make_private_directory(const std::filesystem::path& path);

// Opens a file like open_file ("ab", "wb", ...); a file it creates is the owner's alone from the
// start, and an existing one is narrowed to the owner.
FilePtr open_private_file(const std::filesystem::path& path, const char* mode);

// Narrows an existing regular file to the owner; anything else is left alone. Never throws.
void make_private_file(const std::filesystem::path& path) noexcept;

}  // namespace dovrin
