// The platform's part of crash handling: fatal signals (POSIX) or unhandled structured
// exceptions (Windows) write a crash.log entry before the process ends, and the call stack is
// read as far as the platform can tell.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace dovrin::detail {

// Set once a crash.log entry has been written for the crash that is ending the process, so
// that the abort which follows an uncaught exception does not write a second one.
std::atomic<bool>& crash_entry_written();

void install_fatal_handlers(const std::filesystem::path& crash_log);
void remove_fatal_handlers();

// The calling thread's stack, one frame a line, skipping `skip` innermost frames.
std::string platform_stack_trace(int skip);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string crash_time_stamp();

}  // namespace dovrin::detail
