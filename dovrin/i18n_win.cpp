/*
 * Windows side of the language rule and the executable lookup: the user-interface language
 * identifier goes through the shared identifier table, and the module path is read into a growing
 * buffer.
 */
#include <windows.h>

#include "dovrin/i18n.hpp"

namespace dovrin {

std::string system_language() {
  return language_from_windows_langid(GetUserDefaultUILanguage());
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, ...) and the call repeats.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

}  // namespace dovrin
