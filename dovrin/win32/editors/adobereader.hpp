// Adobe Reader: the process that holds the PDF, started through the PDF association. In
// protected mode the Reader opens only files its whitelist allows, so the launch is refused,
// with a message, unless protected mode is off or the agent's document folder is whitelisted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::adobereader {

// The Reader's version as its registry keys name it: the last word of the folder two levels
// above the executable ("...\Acrobat Reader DC\Reader\AcroRd32.exe" -> "DC").
std::wstring reader_version(const std::filesystem::path& executable);

// The whitelist entry that lets the Reader open the agent's documents.
inline constexpr std::string_view kWhitelistEntry =
    "FILES_ALLOW_ANY=%APPDATA%\\Dovrin\\Documents\\*";

// Hands `document` to the shell, so that its file-type association starts the application.
// False, with the system's error in `error`, when the shell cannot; otherwise `process` receives
// the started process's handle (null when the shell gave none), which the caller owns.
bool open_through_association(const std::filesystem::path& document, HANDLE* process,
                              DWORD* error);

// True when the Reader at `executable` may open the agent's documents.
bool protected_mode_allows(const std::filesystem::path& executable);

class EditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  std::string type_name() const override { return "EditorProcess"; }

 protected:
  LaunchResult pre_open_document() override;
  bool open_document() override;
  LaunchResult not_supported();
};

}  // namespace dovrin::win32::adobereader
