// The classes the stand-in automation server plays, and their registration in the test prefix.
// Under Wine only machine-wide class registrations are seen, so they go under HKLM.
#pragma once

#include <windows.h>

#include <string>

namespace dovrin::test_win32 {

struct AutomationClass {
  const wchar_t* progid;
  const wchar_t* clsid;  // made up for the tests
};

inline constexpr AutomationClass kAutomationClasses[] = {
    {L"Illustrator.Application", L"{FDE3936E-3333-4412-9B6A-4B1A1147528D}"},
    {L"InDesign.Application", L"{5A5C6CE5-8524-44E8-B564-6EC1F458A2B2}"},
    {L"Photoshop.Application", L"{201BF422-DADB-4E4F-8DE7-3C25EC899B0F}"},
    {L"AcroExch.AVDoc", L"{94589FCA-480F-48E2-9167-50EE89A82D04}"},
    // An application object for tests that crash the server: under Wine a dead server's class
    // stays registered for a while, so no other test may need this one afterwards.
    {L"DovrinTest.Vanishing", L"{720D553B-F38B-46AE-AFAA-9CED190EDA23}"},
    // The same for the trackers' tests.
    {L"DovrinTest.Crashing", L"{3C7E51A2-9D4B-4F0E-8A36-51D2C7B9E014}"},
};

// Registers every class with `server` (the stand-in's Windows path) as its local server, told to
// take its orders from `control`. False when the registry refuses.
inline bool register_automation_stand_in(const std::wstring& server, const std::wstring& control) {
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
  for (const auto& entry : kAutomationClasses) {
    const std::wstring clsid_key = classes + L"CLSID\\" + entry.clsid;
    if (!set(classes + entry.progid + L"\\CLSID", entry.clsid) ||
        !set(clsid_key + L"\\ProgID", entry.progid) ||
        !set(clsid_key + L"\\LocalServer32", L"\"" + server + L"\" /progid:" + entry.progid +
                                                 L" \"/control:" + control + L"\"")) {
      return false;
    }
  }
  return true;
}

}  // namespace dovrin::test_win32
