// Windows forms of the plain file operations, through the wide-character API so that every
// Unicode path works whatever the ANSI code page is.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <lmcons.h>

#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"

namespace dovrin {

namespace {

[[noreturn]] void throw_last_error(const char* what, const std::filesystem::path& path) {
  DWORD err = GetLastError();
  throw std::filesystem::filesystem_error(
      what, path, std::error_code(static_cast<int>(err), std::system_category()));
}

std::wstring wide_mode(const char* mode) {
  std::wstring w;
  for (const char* p = mode; *p != '\0'; ++p) {
    w.push_back(static_cast<wchar_t>(*p));
  }
  return w;
}

}  // namespace

FilePtr open_file(const std::filesystem::path& path, const char* mode) {
  FilePtr f(_wfopen(path.c_str(), wide_mode(mode).c_str()));
  if (!f) {
    throw_errno("open", path);
  }
  return f;
}

// A folder below the user's profile is already the user's alone by its inherited access list.
void make_private_directory(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
}

FilePtr open_private_file(const std::filesystem::path& path, const char* mode) {
  return open_file(path, mode);
}

void make_private_file(const std::filesystem::path& /*path*/) noexcept {}

void remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str()) == 0) {
    throw_last_error("remove", path);
  }
}

double get_mtime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) {
    throw_last_error("getmtime", path);
  }
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  constexpr unsigned long long kEpochDifference = 116444736000000000ULL;
  return static_cast<double>(static_cast<long long>(t.QuadPart - kEpochDifference)) / 1e7;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) ==
      0) {
    throw_last_error("move", from);
  }
}

FilePtr create_exclusive_file(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name, links included; the file inherits the folder's
  // access list (the user's own data directory).
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw_last_error("create", path);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    throw_errno("create", path);
  }
  FilePtr f(_fdopen(fd, "wb"));
  if (!f) {
    _close(fd);
    throw_errno("create", path);
  }
  return f;
}

void flush_to_disk(std::FILE* file, const std::filesystem::path& path) {
  if (std::fflush(file) != 0) {
    throw_errno("flush", path);
  }
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (FlushFileBuffers(handle) == 0) {
    throw_last_error("flush", path);
  }
}

void flush_directory(const std::filesystem::path& /*directory*/) noexcept {
  // Windows has no flush for the entries of a directory; NTFS journals the rename itself.
}

bool stdin_is_terminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

std::string login_name() {
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  if (GetUserNameW(name, &size) == 0) {
    return {};
  }
  return path_to_utf8(std::filesystem::path(std::wstring(name, size > 0 ? size - 1 : 0)));
}

}  // namespace dovrin
