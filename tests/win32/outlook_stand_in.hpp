// The stand-in Outlook's class registration in the test prefix. Under Wine only machine-wide
// class registrations are seen, so it goes under HKLM.
#pragma once

#include <windows.h>

#include <string>

namespace dovrin::test_win32 {

inline constexpr const wchar_t* kOutlookProgId = L"Outlook.Application";
inline constexpr const wchar_t* kOutlookClsid = L"{6F1C3B2A-8D4E-4A57-9C1B-2E7D5F0A4C93}";  // made up

// Registers `server` (the stand-in's Windows path) as Outlook's local server, told to take its
// orders from `control`. False when the registry refuses.
inline bool register_outlook_stand_in(const std::wstring& server, const std::wstring& control) {
  auto set = [](const std::wstring& key, const std::wstring& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &handle, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    bool ok = RegSetValueExW(handle, nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
              ERROR_SUCCESS;
    RegCloseKey(handle);
    return ok;
  };
  const std::wstring classes = L"Software\\Classes\\";
  const std::wstring clsid_key = classes + L"CLSID\\" + kOutlookClsid;
  return set(classes + kOutlookProgId + L"\\CLSID", kOutlookClsid) &&
         set(clsid_key + L"\\ProgID", kOutlookProgId) &&
         set(clsid_key + L"\\LocalServer32",
             L"\"" + server + L"\" \"/control:" + control + L"\"");
}

}  // namespace dovrin::test_win32
