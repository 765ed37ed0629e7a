// The control directory through which tests drive the stand-in programs: orders are files the test
// renames into place, answers are files the stand-in writes aside and renames, so that neither
// side ever reads a file half written.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace dovrin::test_win32 {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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
    // An order that cannot be opened yet is left for a later turn, never taken as empty.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    *content = out.str();
  }
  std::filesystem::remove(path, ec);
  return true;
}

}  // namespace dovrin::test_win32
