/*
 * Gives each TempDir its own fresh directory under the system temporary directory, removed with
 * its contents on destruction. Sandbox writes test files beneath that directory, and read_file
 * reads a file back whole, byte for byte.
 */
#include "tests/support/sandbox.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace dovrin::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  // An existing name or an error makes create_directory return false, so the loop tries again with
  // a new random number and the next counter value.
  for (;;) {
    auto name = "dovrin-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path Sandbox::write_file(const std::string& relative,
                                          const std::string& content) const {
  auto path = sandbox() / std::filesystem::path(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace dovrin::test
