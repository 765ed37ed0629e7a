// POSIX forms of the plain file operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dovrin/osutils.hpp"

namespace dovrin {

FilePtr open_file(const std::filesystem::path& path, const char* mode) {
  FilePtr f(std::fopen(path.c_str(), mode));
  if (!f) {
    throw_errno("open", path);
  }
  return f;
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    throw_errno("remove", path);
  }
}

double get_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw_errno("getmtime", path);
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) {
    return;
  }
  if (errno != EXDEV) {
    throw_errno("move", from);
  }
  // Another file system: copy, then remove the original.
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(from);
}

FilePtr create_exclusive_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw_errno("create", path);
  }
  FilePtr f(::fdopen(fd, "wb"));
  if (!f) {
    int error = errno;
    ::close(fd);
    errno = error;
    throw_errno("create", path);
  }
  return f;
}

void flush_to_disk(std::FILE* file, const std::filesystem::path& path) {
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
    throw_errno("flush", path);
  }
}

void flush_directory(const std::filesystem::path& directory) noexcept {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::string login_name() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
    return result->pw_name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr) {
    return user;
  }
  return {};
}

}  // namespace dovrin
