/*
 * Installs a process-wide unhandled-exception filter that appends one crash entry to a log file
 * and then passes the exception on to whichever filter was installed before. Each entry holds a
 * separator, a local time stamp, a raw stack trace with module offsets, and the exception code and
 * address. Nothing is written unless install_fatal_handlers ran first with a non-empty path.
 * remove_fatal_handlers puts the earlier filter back and empties the path. The flag returned by
 * crash_entry_written lets only its first setter write an entry.
 */
#include <windows.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "dovrin/crash_handler.hpp"
#include "dovrin/osutils.hpp"

namespace dovrin::detail {

namespace {

std::filesystem::path g_crash_log;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;
bool g_installed = false;

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  // exchange(true) lets only the first fault write, so a later fault skips straight to chaining;
  // an empty path means the handlers were never installed or have been removed.
  if (!crash_entry_written().exchange(true) && !g_crash_log.empty()) {
    FILE* f = _wfopen(g_crash_log.c_str(), L"ab");
    if (f != nullptr) {
      DWORD code = info != nullptr && info->ExceptionRecord != nullptr
                       ? info->ExceptionRecord->ExceptionCode
                       : 0;
      void* address = info != nullptr && info->ExceptionRecord != nullptr
                          ? info->ExceptionRecord->ExceptionAddress
                          : nullptr;
      std::string entry =
          fmt::format("------\n{} Uncaught exception\n{}Unhandled exception 0x{:08X} at {}\n",
                      crash_time_stamp(), platform_stack_trace(0), code, address);
      std::fwrite(entry.data(), 1, entry.size(), f);
      std::fclose(f);
    }
  }
  // Chaining keeps an earlier filter's behaviour; with none, EXCEPTION_CONTINUE_SEARCH leaves the
  // fault to the system's default handling.
  return g_previous != nullptr ? g_previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::atomic<bool>& crash_entry_written() {
  static std::atomic<bool> written{false};
  return written;
}

void install_fatal_handlers(const std::filesystem::path& crash_log) {
  g_crash_log = crash_log;
  g_previous = SetUnhandledExceptionFilter(on_unhandled_exception);
  g_installed = true;
}

void remove_fatal_handlers() {
  if (!g_installed) {
    return;
  }
  SetUnhandledExceptionFilter(g_previous);
  g_crash_log.clear();
  g_installed = false;
}

std::string platform_stack_trace(int skip) {
  void* frames[62];
  // skip + 1 also drops this function's own frame, so platform_stack_trace(0) starts at its
  // caller.
  USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 62, frames, nullptr);
  std::string out;
  HMODULE base = GetModuleHandleW(nullptr);
  for (USHORT i = 0; i < n; ++i) {
    // The offset is taken from the executable's base: a frame at base + 0x1a2b prints
    // module+0x1a2b, which only locates frames inside the executable itself.
    out += fmt::format(
        "  #{} {} (module+0x{:x})\n", i, frames[i],
        reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(base));
  }
  return out;
}

std::string crash_time_stamp() {
  char stamp[64] = "";
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  // If localtime_s fails, the stamp stays the empty string.
  if (localtime_s(&tm, &now) == 0) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return stamp;
}

}  // namespace dovrin::detail
