// The settings file ~/.config/Dovrin/Dovrin.conf, a key file (the desktop-entry syntax):
//
//   [Settings]
//   AlwaysMoveToTrash=1
//   DebugLog=1
//   SSLSecurityLevel=1
//
//   [Editors/.odt]
//   Editor=OwnerFileEditorProcess
//   Executable=/usr/bin/lowriter --norestore
//
// The names are those of the Windows registry values. Every value is text. A missing or unreadable
// file gives no settings (every default).
//
// Threads: any; the file is read afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dovrin/osadapter.hpp"

namespace dovrin::linux_shell {

// The group of general settings.
Settings read_settings(const std::filesystem::path& file);

// An editor named for one file extension (with its dot, matched without regard to case).
struct EditorSetting {
  std::string editor;      // a tracker strategy
  std::string executable;  // a command line: the program and its arguments, without a shell
};
std::optional<EditorSetting> read_editor_setting(const std::filesystem::path& file,
                                                 const std::string& extension);

}  // namespace dovrin::linux_shell
