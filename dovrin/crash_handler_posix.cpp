#include <cstring>
#include <ctime>
#include <memory>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "dovrin/crash_handler.hpp"
#include "dovrin/osutils.hpp"

namespace dovrin::detail {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
char g_crash_log_path[4096];
struct sigaction g_previous[std::size(kFatalSignals)];
bool g_installed = false;

void write_all(int fd, const char* text) {
  std::size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) {
      return;
    }
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls from here on (localtime_r is not strictly, but the process is
// ending anyway and the time stamp is worth the risk).
void on_fatal_signal(int sig) {
  if (!crash_entry_written().exchange(true) && g_crash_log_path[0] != '\0') {
    int fd = ::open(g_crash_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char stamp[64] = "";
      std::time_t now = std::time(nullptr);
      struct tm tm {};
      if (localtime_r(&now, &tm) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      }
      write_all(fd, "------\n");
      write_all(fd, stamp);
      write_all(fd, " Uncaught exception\n");
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, fd);
      write_all(fd, "Fatal signal ");
      write_all(fd, sigabbrev_np(sig) != nullptr ? sigabbrev_np(sig) : "?");
      write_all(fd, ": ");
      write_all(fd, sigdescr_np(sig) != nullptr ? sigdescr_np(sig) : "");
      write_all(fd, "\n");
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Gives the calling thread a stack for signal handlers, unless it has one already (a sanitizer's,
// for one) that is large enough. Kept for the life of the process.
void use_alternate_signal_stack() {
  constexpr std::size_t kSize = 64 * 1024;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kSize) {
    return;
  }
  static std::unique_ptr<char[]> memory;  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  if (!memory) {
    memory = std::make_unique<char[]>(kSize);  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  }
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = kSize;
  stack.ss_flags = 0;
  ::sigaltstack(&stack, nullptr);
}

}  // namespace

std::atomic<bool>& crash_entry_written() {
  static std::atomic<bool> written{false};
  return written;
}

void install_fatal_handlers(const std::filesystem::path& crash_log) {
  std::string path = crash_log.string();
  if (path.size() >= sizeof g_crash_log_path) {
    return;
  }
  std::memcpy(g_crash_log_path, path.c_str(), path.size() + 1);
  // backtrace() loads its unwinder lazily; do it now rather than inside a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  use_alternate_signal_stack();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // On the alternate stack, so that a stack overflow still reaches the handler.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
  }
  g_installed = true;
}

void remove_fatal_handlers() {
  if (!g_installed) {
    return;
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  }
  g_crash_log_path[0] = '\0';
  g_installed = false;
}

std::string platform_stack_trace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = skip + 1; i < n; ++i) {
    out += "  ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  return out;
}

std::string crash_time_stamp() {
  char stamp[64] = "";
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return stamp;
}

}  // namespace dovrin::detail
