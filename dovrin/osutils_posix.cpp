// POSIX forms of the plain file operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"

namespace dovrin {

FilePtr open_file(const std::filesystem::path& path, const char* mode) {
  FilePtr f(std::fopen(path.c_str(), mode));
  if (!f) {
    // fopen sets errno on failure, which throw_errno turns into a filesystem_error.
    throw_errno("open", path);
  }
  return f;
}

void make_private_directory(const std::filesystem::path& path) {
  // Only the last directory is narrowed to 0700; parents created on the way keep the permissions
  // the umask gives.
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);  // a file system without modes keeps what it has
}

FilePtr open_private_file(const std::filesystem::path& path, const char* mode) {
  std::string_view m(mode);
  // The mode picks the flags: "wb" gives O_WRONLY, O_CREAT and O_TRUNC; "a+" gives O_RDWR, O_CREAT
  // and O_APPEND; a mode beginning with anything else goes to open_file.
  int flags = O_CLOEXEC | (m.find('+') != std::string_view::npos ? O_RDWR : O_WRONLY);
  if (m.starts_with('a')) {
    flags |= O_CREAT | O_APPEND;
  } else if (m.starts_with('w')) {
    flags |= O_CREAT | O_TRUNC;
  } else {
    return open_file(path, mode);  // reading creates nothing
  }
  // The 0600 applies only when the file is created, and the umask may narrow it further.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    throw_errno("open", path);
  }
  ::fchmod(fd, 0600);  // an older file may have been created with wider permissions
  FilePtr f(::fdopen(fd, mode));
  if (!f) {
    // close may change errno, so fdopen's error is saved and restored for throw_errno.
    int error = errno;
    ::close(fd);
    errno = error;
    throw_errno("open", path);
  }
  return f;
}

void make_private_file(const std::filesystem::path& path) noexcept {
  struct stat st {};
  // lstat does not follow a link, so only a regular file at the path itself is narrowed; any
  // failure is ignored.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::chmod(path.c_str(), 0600);
  }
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
  // Seconds and nanoseconds are joined, so tv_sec 100 with tv_nsec 500000000 gives 100.5.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Within one file system rename replaces an existing target in one step.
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
  // This fallback is not atomic: a failure after the copy leaves both copies, and its
  // filesystem_error lets retrying_move try again.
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
  // fflush moves the stream's buffer into the kernel first; fsync then writes the kernel's copy to
  // the disk.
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
  // pw_name points into the local buffer, so it is copied into the returned string before the
  // buffer goes away; failure falls back to $USER, then to empty.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
    return result->pw_name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr) {
    return user;
  }
  return {};
}

}  // namespace dovrin
