// Test helper: opens a file the way a desktop application holding a document does (reading
// shared, writing not), creates "<file>.held" once it holds it, and keeps it open until killed
// or the given number of milliseconds has passed. With a third argument it then closes the
// file, creates "<file>.released" and keeps running for that many milliseconds more.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void touch(const std::wstring& path) {
  HANDLE m = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(m);
}

DWORD milliseconds(const wchar_t* text) {
  return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return 1;
  }
  touch(std::wstring(argv[1]) + L".held");
  Sleep(argc > 2 ? milliseconds(argv[2]) : 30000);
  CloseHandle(h);
  if (argc > 3) {
    touch(std::wstring(argv[1]) + L".released");
    Sleep(milliseconds(argv[3]));
  }
  return 0;
}
