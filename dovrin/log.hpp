// Logging: the named loggers, the debug log, the crash log and crash reports.
//
// Lines have the form "2026-12-15 12:00:00,123 - Dovrin - INFO - message"; level names are
// DEBUG, INFO, WARNING, ERROR and CRITICAL. debug.log is rotated before a record would make it
// reach 10,383,360 bytes, keeping exactly one older file (debug.log.1). crash.log is only ever
// appended to. Error-level records become crash reports when a report endpoint is configured
// and the agent was not started from a terminal; info and warning records form the trail that
// goes with a report. Credentials never reach a line or a report whole: every message passes
// through scrub_secrets, and credential members of an extra map are masked.
//
// Threads: loggers may be used from any thread; each output writes whole records.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dovrin/crash_report.hpp"

namespace dovrin {

class OSAdapter;

inline constexpr const char* kMainLogger = "Dovrin";
inline constexpr const char* kDocugateLogger = "Dovrin.docugate";
inline constexpr const char* kNmhLogger = "NMH";
inline constexpr std::uintmax_t kDebugLogMaxBytes = 10'383'360;

// The logger of that name, created on first use; it writes to whatever outputs setup_logging
// installed (none before that).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
std::shared_ptr<spdlog::logger> main_logger();

struct LogConfig {
  std::filesystem::path data_dir;     // debug.log and crash.log go here
  bool debug = false;                 // the "DebugLog" setting is "1"
  bool interactive = false;           // started from a terminal
  std::string crash_report_endpoint;  // empty: no reports
  std::string username;               // the login name, for reports
};

// The configuration the shells use: data directory and settings from the adapter, terminal
// detection and login name from the system.
LogConfig log_config_from(OSAdapter& adapter);

// Called once by the shell before anything is logged: installs the crash handlers, the crash
// report client (unless interactive), the terminal output (when interactive) and debug.log.
void setup_logging(const LogConfig& config);

// A formatter for `pattern` with the agent's own flags: "%*" the level name as the log files spell
// it (DEBUG, INFO, WARNING, ERROR, CRITICAL), "%&" the message with credentials masked and cut to
// the record limit. Lines end in a plain line feed.
std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern);

// Crash reports travel through the agent's own server session: the controller hands its
// session's transport here once it is built. Reports logged before wait for it.
void set_crash_report_transport(CrashReportTransport transport);

// Removes every output and handler again (tests, orderly shutdown). Waits briefly for queued
// crash reports.
void shutdown_logging();

// Writes one crash.log entry for an exception: "------", the time and "Uncaught exception",
// then its stack and its type and message; then logs "Uncaught exception." at error level.
void crash_log(std::exception_ptr error, const std::string& stack_trace = {});

// Logs with a structured extra map attached (see the controller's log extra); the map goes to
// crash reports, never into the log file.
void log_with_extra(spdlog::logger& logger, spdlog::level::level_enum level,
                    const std::string& message, const nlohmann::json& extra);

// Logs a message followed by the exception's description on the next lines.
void log_exception(spdlog::logger& logger, spdlog::level::level_enum level,
                   const std::string& message, std::exception_ptr error,
                   const nlohmann::json& extra = nullptr);

// "TypeName: message" of an exception, as the runtime would name it.
std::string describe_exception(std::exception_ptr error);

// The current call stack, one frame a line (as far as the platform can tell).
std::string current_stack_trace();

}  // namespace dovrin
