// Temporary directories owned by a test.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace dovrin::test {

// A fresh directory below the system's temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Test fixture with a sandbox directory (`sandbox()`) that stands in for the agent's data
// directory.
class Sandbox : public ::testing::Test {
 protected:
  const std::filesystem::path& sandbox() const { return dir_.path(); }
  // Writes a file below the sandbox, creating its directories; answers its path.
  std::filesystem::path write_file(const std::string& relative, const std::string& content) const;

 private:
  TempDir dir_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace dovrin::test
