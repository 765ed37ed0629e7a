// What the entry point needs before it decides between host and desktop shell. Defined in the
// platform's file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dovrin {

// The whole command line, program path first, as UTF-8 (on Windows read from the wide command
// line, whatever the code page).
std::vector<std::string> command_line(int argc, char** argv);

// Standard input, output and error pass bytes unchanged (no newline translation on Windows).
void use_binary_stdio();

// The agent's data directory, created when missing: "Dovrin" under the roaming application data
// on Windows, under ~/Library/Application Support on macOS, under $XDG_DATA_HOME (by default
// ~/.local/share) elsewhere. Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path resolve_app_data_dir();

// The platform's name as the browser extension knows it: "win32", "darwin", "linux".
const char* platform_name();

}  // namespace dovrin
