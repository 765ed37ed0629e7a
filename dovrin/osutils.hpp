// File-system helpers shared by the whole core.
//
// Every file operation on a document's files goes through the retrying wrappers: desktop
// applications, virus scanners and indexers often hold a file for a moment. Operating-system
// errors (std::system_error, std::filesystem::filesystem_error) are retried, six attempts in
// all, waiting 0.5 s after the first failure and 1.5 times longer after each further one; any
// other error passes at once. The last operating-system error passes to the caller.
//
// Threads: callable from any thread. The wait can be replaced for tests (ScopedRetrySleep).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dovrin {

// Paths are UTF-8 in the core; these convert without going through the ANSI code page.
std::filesystem::path u8path(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

struct RetryPolicy {
  int attempts = 6;
  double first_wait = 0.5;  // seconds
  double growth = 1.5;
  double max_wait = 300.0;
};

inline constexpr RetryPolicy kFileRetryPolicy{};

// How the retrying operations wait; seconds as a double.
using SleepFunction = std::function<void(double)>;

// Replaces the wait of every retrying operation for the lifetime of the object (tests).
class ScopedRetrySleep {
 public:
  explicit ScopedRetrySleep(SleepFunction sleep);
  ~ScopedRetrySleep();
  ScopedRetrySleep(const ScopedRetrySleep&) = delete;
  ScopedRetrySleep& operator=(const ScopedRetrySleep&) = delete;

 private:
  SleepFunction previous_;
};

namespace detail {
void retry_sleep(double seconds);
}  // namespace detail

// Calls `op` until it succeeds, retrying operating-system errors by the policy.
template <typename Op>
auto retry_os_errors(Op&& op, const RetryPolicy& policy = kFileRetryPolicy) -> decltype(op()) {
  double wait = policy.first_wait;
  for (int attempt = 1;; ++attempt) {
    try {
      return op();
    } catch (const std::system_error&) {
      if (attempt >= policy.attempts) {
        throw;
      }
    }
    detail::retry_sleep(wait);
    wait = std::min(wait * policy.growth, policy.max_wait);
  }
}

// An open C stream, closed when the object goes.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Plain operations; each throws std::system_error (or filesystem_error) on failure.
FilePtr open_file(const std::filesystem::path& path, const char* mode);
void remove_file(const std::filesystem::path& path);
void remove_tree(const std::filesystem::path& path);
double get_mtime(const std::filesystem::path& path);  // seconds since the epoch
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new file for writing, owner-only (mode 0600 where the platform has modes), never
// following a link and never opening a file that already exists (EEXIST / ERROR_FILE_EXISTS).
FilePtr create_exclusive_file(const std::filesystem::path& path);
// Writes the stream's buffers and has the operating system put the file's bytes on the disk.
void flush_to_disk(std::FILE* file, const std::filesystem::path& path);
// Makes the names changed in a directory (a rename into it) durable where the platform needs
// that asked for; best effort, errors are ignored.
void flush_directory(const std::filesystem::path& directory) noexcept;

// The retrying forms. Only the opening is retried by retrying_open, not reading or writing.
FilePtr retrying_open(const std::filesystem::path& path, const char* mode);
void retrying_remove(const std::filesystem::path& path);
void retrying_rmtree(const std::filesystem::path& path);
double retrying_getmtime(const std::filesystem::path& path);
void retrying_move(const std::filesystem::path& from, const std::filesystem::path& to);

// Whole-file helpers for small files (metadata, settings); documents are streamed instead.
std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view content);

// True when standard input is present and a terminal (the agent was started from a shell).
bool stdin_is_terminal();
// The operating-system login name of the current user; empty when it cannot be told.
std::string login_name();

// The operating-system error for the last failed C call (errno).
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path);

}  // namespace dovrin
