/*
 * Decides whether the Reader may open the agent's documents, and starts it through the shell.
 * Before opening, pre_open_document derives the Reader's version from the executable's path and
 * reads that version's protected-mode setting. When protected mode is on, it reads the machine
 * policy for a whitelist file and then looks for the agent's entry in the whitelist file beside
 * the executable. A refusal shows an alert and fails the launch. open_document then hands the file
 * to its association and passes the started process's handle to watch_started.
 */
#include "dovrin/win32/editors/adobereader.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <shellapi.h>

#include "dovrin/document.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32::adobereader {

namespace fs = std::filesystem;

namespace {

// A DWORD value; nothing when the key or value is missing. The Reader is a 32-bit program, so
// its machine-wide values may sit in the 32-bit view of the registry: both views are read.
std::optional<DWORD> read_dword(HKEY hive, const std::wstring& key, const wchar_t* name) {
  // The 64-bit view is read first, and the first view that holds a DWORD under that name wins; a
  // value of another type counts as missing.
  for (DWORD view : {RRF_SUBKEY_WOW6464KEY, RRF_SUBKEY_WOW6432KEY}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(hive, key.c_str(), name, RRF_RT_REG_DWORD | view, nullptr, &value, &size) ==
        ERROR_SUCCESS) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::wstring reader_version(const fs::path& executable) {
  std::vector<std::wstring> parts;
  // Iterating the path yields the separator as a component of its own, so "C:\A\Reader
  // 11.0\Reader\AcroRd32.exe" keeps C:, A, Reader 11.0, Reader and AcroRd32.exe.
  for (const auto& part : executable) {
    std::wstring text = part.wstring();
    if (!text.empty() && text != L"\\" && text != L"/") {
      parts.push_back(text);
    }
  }
  // With fewer than three components there is no folder two levels up, so there is no version.
  if (parts.size() < 3) {
    return {};
  }
  std::wstring folder = parts[parts.size() - 3];
  // Trailing blanks are trimmed before the last word is taken: "Reader 11.0" gives "11.0", and a
  // folder with no blank is returned whole.
  while (!folder.empty() && folder.back() == L' ') {
    folder.pop_back();
  }
  auto blank = folder.rfind(L' ');
  return blank == std::wstring::npos ? folder : folder.substr(blank + 1);
}

bool protected_mode_allows(const fs::path& executable) {
  std::wstring version = reader_version(executable);
  auto log = main_logger();
  auto protected_mode = read_dword(HKEY_CURRENT_USER,
                                   L"Software\\Adobe\\Acrobat Reader\\" + version + L"\\Privileged",
                                   L"bProtectedMode");
  // A missing setting counts as protected mode on; only an explicit 0 turns it off.
  if (protected_mode.value_or(1) == 0) {
    return true;
  }
  auto whitelist =
      read_dword(HKEY_LOCAL_MACHINE,
                 L"Software\\Policies\\Adobe\\Acrobat Reader\\" + version + L"\\FeatureLockDown",
                 L"bUseWhitelistConfigFile");
  // Protected mode is on. Only a policy value of exactly 1 makes the Reader use the whitelist
  // file, and a missing value counts as off.
  if (whitelist.value_or(0) != 1) {
    log->info("adobereader.EditorProcess: protected mode without a whitelist file");
    return false;
  }
  fs::path config = executable.parent_path() / L"ProtectedModeWhitelistConfig.txt";
  std::ifstream in(config, std::ios::binary);
  if (!in) {
    log->info("adobereader.EditorProcess: no whitelist file {}", narrow(config.wstring()));
    return false;
  }
  // The whole file is read and searched for the entry's bytes anywhere in it.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(kWhitelistEntry) != std::string::npos;
}

LaunchResult EditorProcess::pre_open_document() {
  // Requires executable_ to hold a path.
  if (protected_mode_allows(*executable_)) {
    return LaunchResult::ok();
  }
  return not_supported();
}

LaunchResult EditorProcess::not_supported() {
  os_adapter_.alert(_("Adobe Reader in protected mode"),
                    _("Adobe Reader is running in protected mode but Dovrin is not whitelisted. "
                      "Reinstall Dovrin or disable protected mode in Adobe Reader."));
  return LaunchResult::error();
}

bool open_through_association(const fs::path& document, HANDLE* process, DWORD* error) {
  std::wstring file = document.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOCLOSEPROCESS asks the shell for the started process's handle; FLAG_NO_UI keeps the shell
  // from showing its own error dialogs.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOW;
  if (!ShellExecuteExW(&info)) {
    *error = GetLastError();
    return false;
  }
  *process = info.hProcess;
  return true;
}

bool EditorProcess::open_document() {
  // The association starts the Reader, as the Reader's own shell integration expects.
  HANDLE started = nullptr;
  DWORD error = 0;
  if (!open_through_association(doc_.filename, &started, &error)) {
    main_logger()->error("adobereader.EditorProcess#open_document() -> [failed, error={}]", error);
    return false;
  }
  watch_started(started);
  // -1 in the log when no process id is known.
  main_logger()->info("adobereader.EditorProcess#open_document() -> [ok, pid={}]",
                      pid_ ? *pid_ : -1);
  return true;
}

}  // namespace dovrin::win32::adobereader
