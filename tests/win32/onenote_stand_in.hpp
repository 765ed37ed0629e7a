// The stand-in for OneNote's automation interface: its classes, its type library's registration
// in the test prefix, and the state it answers from. The stand-in application (ONENOTE.EXE)
// writes the sections it has open into the state; the automation server reads them at every
// GetHierarchy, as OneNote's object reads the running OneNote. Tests order failures there too.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <oleauto.h>

namespace dovrin::test_win32 {

inline constexpr const wchar_t* kOneNoteState = L"Software\\DovrinTest\\OneNote";

struct OneNoteClass {
  const wchar_t* progid;
  const wchar_t* clsid;  // made up for the tests
  const char* ns;        // the namespace of its hierarchy
};

inline constexpr OneNoteClass kOneNoteClasses[] = {
    {L"OneNote.Application.15", L"{5E3B6F2A-9C4D-4B8E-A1F0-2D7C6B5A4E39}",
     "http://schemas.microsoft.com/office/onenote/2013/onenote"},
    {L"OneNote.Application.14", L"{8F1D2C3B-4A5E-4F60-9B7A-1C2D3E4F5A6B}",
     "http://schemas.microsoft.com/office/onenote/2010/onenote"},
};

// The interface IApplication of the stand-in's type library.
inline constexpr IID kOneNoteApplicationInterface = {
    0x3C5A97E1, 0x1B0C, 0x4D6B, {0x9B, 0x58, 0x2B, 0x3E, 0x59, 0xF1, 0xD0, 0xA4}};
inline constexpr GUID kOneNoteLibrary = {
    0x0EA692EE, 0xBB50, 0x4E3C, {0xAE, 0xF0, 0x35, 0x6D, 0x91, 0x73, 0x27, 0x25}};

inline bool set_text_value(HKEY root, const std::wstring& key, const wchar_t* name,
                           const std::wstring& value, DWORD type = REG_SZ) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool ok =
      RegSetValueExW(handle, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  RegCloseKey(handle);
  return ok;
}

// Registers the classes with `server` as their local server, and the type library at `library`
// (which also registers its interface with the system's type-library marshaller).
inline bool register_onenote_stand_in(const std::wstring& server, const std::wstring& library) {
  const std::wstring classes = L"Software\\Classes\\";
  for (const auto& entry : kOneNoteClasses) {
    const std::wstring clsid_key = classes + L"CLSID\\" + entry.clsid;
    if (!set_text_value(HKEY_LOCAL_MACHINE, classes + entry.progid + L"\\CLSID", nullptr,
                        entry.clsid) ||
        !set_text_value(HKEY_LOCAL_MACHINE, clsid_key + L"\\ProgID", nullptr, entry.progid) ||
        !set_text_value(HKEY_LOCAL_MACHINE, clsid_key + L"\\LocalServer32", nullptr,
                        L"\"" + server + L"\" /progid:" + entry.progid)) {
      return false;
    }
  }
  ITypeLib* loaded = nullptr;
  if (FAILED(LoadTypeLibEx(library.c_str(), REGKIND_REGISTER, &loaded))) {
    return false;
  }
  loaded->Release();
  return true;
}

// Takes the type library's registration away again, as on a system whose OneNote offers none.
inline void unregister_onenote_library() {
  UnRegisterTypeLib(kOneNoteLibrary, 1, 1, LOCALE_NEUTRAL, SYS_WIN64);
}

// The sections the OneNote process `pid` has open.
inline void set_onenote_sections(DWORD pid, const std::vector<std::wstring>& paths) {
  std::wstring list;
  for (const auto& path : paths) {
    list += path;
    list.push_back(L'\0');
  }
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kOneNoteState, 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(handle, L"Pid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  // A REG_MULTI_SZ ends with an empty string.
  RegSetValueExW(handle, L"Sections", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                 static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

// The next `count` calls of GetHierarchy fail with `code`.
inline void order_onenote_failure(HRESULT code, int count) {
  wchar_t text[64];
  swprintf(text, 64, L"0x%08lX %d", static_cast<unsigned long>(code), count);
  set_text_value(HKEY_CURRENT_USER, kOneNoteState, L"Fail", text);
}

}  // namespace dovrin::test_win32
