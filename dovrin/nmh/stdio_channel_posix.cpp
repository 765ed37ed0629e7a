// The host's standard streams on POSIX systems. SIGPIPE is ignored, so that a browser that closed
// its end turns a write into EPIPE instead of killing the host.
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "dovrin/nmh/nmh.hpp"

namespace dovrin::nmh {

namespace {

class StdioChannel final : public Channel {
 public:
  StdioChannel() { std::signal(SIGPIPE, SIG_IGN); }

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, buffer, size);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "reading standard input");
      }
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t done = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (done < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EPIPE) {
          return false;
        }
        throw std::system_error(errno, std::generic_category(), "writing standard output");
      }
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
  }

  void mark_diagnostics() override {
    if (stderr_present()) {
      ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
      (void)ignored;
    }
  }
};

}  // namespace

bool stderr_present() {
  static const bool present = ::fcntl(STDERR_FILENO, F_GETFD) != -1;
  return present;
}

std::unique_ptr<Channel> standard_channel() {
  return std::make_unique<StdioChannel>();
}

}  // namespace dovrin::nmh
