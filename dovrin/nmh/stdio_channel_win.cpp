// The host's standard streams on Windows, through the handles themselves: no CRT buffering or
// newline translation, and a reader that has gone away shows as ERROR_BROKEN_PIPE or
// ERROR_NO_DATA. A browser may start the host without a standard error handle.
#include <windows.h>

#include <cstdio>
#include <system_error>

#include "dovrin/nmh/nmh.hpp"

namespace dovrin::nmh {

namespace {

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

class StdioChannel final : public Channel {
 public:
  std::size_t read(char* buffer, std::size_t size) override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!usable(in)) {
      return 0;
    }
    DWORD got = 0;
    DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (!ReadFile(in, buffer, want, &got, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return 0;
      }
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "reading standard input");
    }
    return got;
  }

  bool write(std::string_view bytes) override {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!usable(out)) {
      return false;
    }
    while (!bytes.empty()) {
      DWORD done = 0;
      DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
      if (!WriteFile(out, bytes.data(), want, &done, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
          return false;
        }
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "writing standard output");
      }
      bytes.remove_prefix(done);
    }
    return true;
  }

  void mark_diagnostics() override {
    if (stderr_present()) {
      std::fputc('\n', stderr);
      std::fflush(stderr);
    }
  }
};

}  // namespace

bool stderr_present() {
  static const bool present = usable(GetStdHandle(STD_ERROR_HANDLE));
  return present;
}

std::unique_ptr<Channel> standard_channel() {
  return std::make_unique<StdioChannel>();
}

}  // namespace dovrin::nmh
