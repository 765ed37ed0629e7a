// Registered for http and https in the test prefix in place of a browser: appends its argument
// (the address it was asked to open) as a UTF-8 line to the file named by DOVRIN_URL_RECORD.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t record[32768];
  DWORD n = GetEnvironmentVariableW(L"DOVRIN_URL_RECORD", record, 32768);
  if (n == 0 || n >= 32768) {
    return 2;
  }
  std::wstring address = argc > 1 ? argv[1] : L"";
  int size = WideCharToMultiByte(CP_UTF8, 0, address.data(), static_cast<int>(address.size()),
                                 nullptr, 0, nullptr, nullptr);
  std::string line(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), line.data(),
                      size, nullptr, nullptr);
  line += '\n';
  HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 1;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return ok ? 0 : 1;
}
