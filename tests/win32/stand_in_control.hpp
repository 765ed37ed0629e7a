// The control directory through which tests drive the stand-in programs: orders are files the test
// renames into place, answers are files the stand-in writes aside and renames, so that neither
// side ever reads a file half written.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace dovrin::test_win32 {

// The whole file, or nothing when it cannot be opened. The file is opened sharing read, write and
// delete: MoveFileEx holds the file it renamed open with delete access for a moment after the
// rename, and an open that does not share delete fails in that moment with a sharing violation.
// The C and C++ libraries' opens do not share delete, so a file just renamed into place could
// read as missing (or, read through them, as empty).
inline std::optional<std::string> try_read_all(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) {
    content.append(buffer, got);
  }
  CloseHandle(file);
  if (!ok) {
    return std::nullopt;
  }
  return content;
}

inline std::string read_all(const std::filesystem::path& path) {
  return try_read_all(path).value_or(std::string());
}

inline void answer(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temp = path;
  temp += L".tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

// Takes the order at `path` if there is one: true, with its content in `content` where asked.
inline bool take_order(const std::filesystem::path& path, std::string* content = nullptr) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return false;
  }
  if (content != nullptr) {
    // An order that cannot be read yet is left for a later turn, never taken as empty.
    std::optional<std::string> order = try_read_all(path);
    if (!order) {
      return false;
    }
    *content = std::move(*order);
  }
  std::filesystem::remove(path, ec);
  return true;
}

}  // namespace dovrin::test_win32
