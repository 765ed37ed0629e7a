/*
 * Converts between paths and UTF-8, runs the retrying wrappers and reads or writes small whole
 * files. Every retrying wrapper hands a plain operation to retry_os_errors, whose waits go through
 * retry_sleep. retry_sleep calls the function ScopedRetrySleep installed in one mutex-guarded
 * slot, or really sleeps when none is set.
 */
#include "dovrin/osutils.hpp"

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace dovrin {

namespace {

std::mutex g_sleep_mutex;
// A function-local static is built on first use, so it exists before any retry, whatever order
// statics start in.
SleepFunction& sleep_function() {
  static SleepFunction fn;
  return fn;
}

}  // namespace

// Copying each byte into a char8_t string makes the path constructor take the text as UTF-8 rather
// than in the locale's encoding.
std::filesystem::path u8path(std::string_view utf8) {
  return {std::u8string(utf8.begin(), utf8.end())};
}

std::string path_to_utf8(const std::filesystem::path& path) {
  auto s = path.u8string();
  return {s.begin(), s.end()};
}

ScopedRetrySleep::ScopedRetrySleep(SleepFunction sleep) {
  std::lock_guard lock(g_sleep_mutex);
  // The replaced function is kept so the destructor can put it back; nested scopes therefore
  // unwind in reverse order.
  previous_ = std::exchange(sleep_function(), std::move(sleep));
}

ScopedRetrySleep::~ScopedRetrySleep() {
  std::lock_guard lock(g_sleep_mutex);
  sleep_function() = std::move(previous_);
}

namespace detail {

void retry_sleep(double seconds) {
  // The function is copied under the lock and called outside it, so a slow replacement never holds
  // the mutex and a scope ending meanwhile cannot pull it away mid-call.
  SleepFunction fn;
  {
    std::lock_guard lock(g_sleep_mutex);
    fn = sleep_function();
  }
  if (fn) {
    fn(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

}  // namespace detail

void throw_errno(const std::string& what, const std::filesystem::path& path) {
  // errno is saved first, because building the exception's strings may call functions that change
  // it.
  int err = errno;
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(err, std::generic_category()));
}

void remove_tree(const std::filesystem::path& path) {
  // Like remove_file, a missing directory is an error: the caller asked for something that is
  // not there.
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as present and is
  // removed itself, not its target.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    throw std::filesystem::filesystem_error(
        "remove_tree", path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::filesystem::remove_all(path);
}

FilePtr retrying_open(const std::filesystem::path& path, const char* mode) {
  return retry_os_errors([&] { return open_file(path, mode); });
}

void retrying_remove(const std::filesystem::path& path) {
  retry_os_errors([&] { remove_file(path); });
}

void retrying_rmtree(const std::filesystem::path& path) {
  retry_os_errors([&] { remove_tree(path); });
}

double retrying_getmtime(const std::filesystem::path& path) {
  return retry_os_errors([&] { return get_mtime(path); });
}

void retrying_move(const std::filesystem::path& from, const std::filesystem::path& to) {
  retry_os_errors([&] { move_file(from, to); });
}

std::string read_text_file(const std::filesystem::path& path) {
  auto f = open_file(path, "rb");
  std::string content;
  char buffer[8192];
  std::size_t n = 0;
  // fread answering 0 means either end of file or an error; ferror below tells the two apart.
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
    content.append(buffer, n);
  }
  if (std::ferror(f.get()) != 0) {
    throw_errno("read", path);
  }
  return content;
}

void write_text_file(const std::filesystem::path& path, std::string_view content) {
  auto f = open_file(path, "wb");
  // The flush makes buffered write errors show here, because FileCloser ignores what fclose
  // answers.
  if (std::fwrite(content.data(), 1, content.size(), f.get()) != content.size() ||
      std::fflush(f.get()) != 0) {
    throw_errno("write", path);
  }
}

}  // namespace dovrin
