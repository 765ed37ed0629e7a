/*
 * Sets up and runs the agent's logging on top of spdlog. Every named logger writes to one shared
 * distributing sink, whose children setup_logging replaces as a whole: a crash-report sink, a
 * terminal sink for interactive starts, and the size-rotated debug.log. Two custom pattern flags
 * spell levels the way the log files do and mask secrets in each message. Exception type, stack
 * trace and extra data reach the crash-report sink through thread-local pointers, which are set
 * only for the duration of one log call. A terminate handler and fatal-signal handlers write
 * crash.log, and shutdown_logging undoes all of this and flushes pending reports.
 */
#include "dovrin/log.hpp"

#include <cstdlib>
#include <mutex>

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "dovrin/crash_handler.hpp"
#include "dovrin/crash_report.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"
#include "dovrin/text.hpp"
#include "dovrin/version.hpp"

namespace dovrin {

namespace {

// A single record longer than this is cut, so that no record can overrun the debug log's limit.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// An exception split into its demangled type name and its what() text; type stays empty when there
// was no active exception.
struct ExceptionDetails {
  std::string type;
  std::string what;
};

// All logging configuration, guarded by mutex; outputs is the one sink every logger is built on,
// so replacing its children reconfigures loggers that already exist.
struct LoggingState {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::shared_ptr<CrashReporter> reporter;
  // Kept here so that a reporter created by a later setup_logging starts with a transport set
  // earlier.
  CrashReportTransport report_transport;  // the agent's session, once it exists
  std::filesystem::path crash_log_path;
  std::terminate_handler previous_terminate = nullptr;
  bool terminate_installed = false;
};

LoggingState& logging() {
  static auto* state = new LoggingState;  // NOLINT: lives until exit; loggers may log during exit
  return *state;
}

// What the current log call carries besides its message (set only during the call).
thread_local const nlohmann::json* t_extra = nullptr;
// Each pointer refers to an object in a caller's stack frame and is valid only while that caller's
// log call runs.
thread_local const ExceptionDetails* t_exception = nullptr;
thread_local const std::string* t_stack = nullptr;

// Falls back to the mangled name when demangling fails; the buffer is freed in both cases.
std::string demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): allocated by the demangler
  return out;
}

// Rethrowing is how an exception_ptr is inspected; a non-std exception gets its type from the
// ABI's current exception type and an empty what.
ExceptionDetails exception_details(std::exception_ptr error) {
  if (!error) {
    return {"", "terminate called without an active exception"};
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {demangle(typeid(e).name()), e.what()};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type != nullptr ? demangle(type->name()) : "unknown", ""};
  }
}

// Maps spdlog levels onto the names the log files use: trace and debug both print DEBUG, warn
// prints WARNING, and anything else prints NOTSET.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// %* : the level name as the log files spell it.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*tm*/,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// %& : the message with credentials masked, cut to the record limit.
class ScrubbedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*tm*/,
              spdlog::memory_buf_t& dest) override {
    // Masking runs before the cut, so the limit applies to the masked text; a 2 MiB payload keeps
    // its first 1048576 bytes and gains " ...[cut]".
    std::string text = scrub_secrets(std::string_view(msg.payload.data(), msg.payload.size()));
    if (text.size() > kMaxRecordBytes) {
      text.resize(kMaxRecordBytes);
      text += " ...[cut]";
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ScrubbedMessageFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool with_logger_name) {
  // Only the debug log's pattern carries the logger name (%n); the terminal pattern leaves it out.
  return make_log_formatter(with_logger_name ? "%Y-%m-%d %H:%M:%S,%e - %n - %* - %&"
                                             : "%Y-%m-%d %H:%M:%S,%e - %* - %&");
}

// debug.log: before a record would make the file reach the limit, the file becomes debug.log.1
// (replacing any older one) and a new one is begun.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(std::filesystem::path path, std::uintmax_t max_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {
    open("ab");
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The check comes before the write: with a limit of 100 bytes and 90 already written, a
    // 10-byte record reaches the limit, so the file rotates first and the record starts the new
    // file.
    if (size_ + formatted.size() >= rotate_at_) {
      rotate();
    }
    // With no open file the record is dropped; a short write leaves size_ unchanged, so only bytes
    // fully written count toward rotation.
    if (file_ &&
        std::fwrite(formatted.data(), 1, formatted.size(), file_.get()) == formatted.size()) {
      size_ += formatted.size();
      std::fflush(file_.get());
    }
  }
  void flush_() override {
    if (file_) {
      std::fflush(file_.get());
    }
  }

 private:
  // The size is measured by seeking to the end, so the bytes of an earlier run's log count toward
  // the limit; if opening fails, records are dropped until the next rotation tries again.
  void open(const char* mode) {
    try {
      file_ = open_private_file(path_, mode);
      std::fseek(file_.get(), 0, SEEK_END);
      long pos = std::ftell(file_.get());
      size_ = pos > 0 ? static_cast<std::uintmax_t>(pos) : 0;
    } catch (const std::system_error&) {
      file_.reset();
      size_ = 0;
    }
  }

  // The file is closed before it is moved, and any older .1 is removed first, because the move
  // needs its target free.
  void rotate() {
    file_.reset();
    auto old = path_;
    old += ".1";
    std::error_code ec;
    std::filesystem::remove(old, ec);
    try {
      move_file(path_, old);
      // An earlier failed attempt may have raised rotate_at_; a successful move sets it back to
      // the full limit.
      rotate_at_ = max_bytes_;
    } catch (const std::system_error&) {
      // The file cannot be set aside (another program holds it, the folder refuses): keep what
      // it holds and go on appending; try again once another slice has been written.
      rotate_at_ = size_ + kRotationRetryBytes;
    }
    // The log is reopened whatever the outcome: as a new empty file after a move, or as the same
    // file with its size measured again after a failure.
    open("ab");
  }

  // How much a log that could not be rotated grows before the next attempt.
  static constexpr std::uintmax_t kRotationRetryBytes = 1024 * 1024;

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  // Initialised from max_bytes_, which is declared earlier and is therefore already set.
  std::uintmax_t rotate_at_ = max_bytes_;
  FilePtr file_;
  std::uintmax_t size_ = 0;
};

// Error records become crash reports; info and warning records are their trail.
class CrashReportSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CrashReportSink(std::shared_ptr<CrashReporter> reporter)
      : reporter_(std::move(reporter)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string logger(msg.logger_name.data(), msg.logger_name.size());
    std::string message(msg.payload.data(), msg.payload.size());
    // Error and critical records become events (critical as fatal) carrying the current call's
    // thread-local details; info and warning records become breadcrumbs; debug and trace records
    // are not sent.
    if (msg.level >= spdlog::level::err) {
      CrashReportEvent event;
      event.level = msg.level == spdlog::level::critical ? "fatal" : "error";
      event.logger = logger;
      event.message = message;
      if (t_extra != nullptr) {
        event.extra = *t_extra;
      }
      if (t_exception != nullptr) {
        event.exception_type = t_exception->type;
        event.exception_value = t_exception->what;
      }
      if (t_stack != nullptr) {
        event.stack_trace = *t_stack;
      }
      reporter_->capture(event);
    } else if (msg.level >= spdlog::level::info) {
      reporter_->add_breadcrumb(msg.level == spdlog::level::warn ? "warning" : "info", logger,
                                message);
    }
  }
  void flush_() override {}

 private:
  std::shared_ptr<CrashReporter> reporter_;
};

// Only the first entry does the work: it sets the crash-entry flag, writes crash.log, then gives a
// configured reporter up to 3 seconds to send. A later entry goes straight to abort. The reporter
// is copied out under the lock, so the flush runs without holding it.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    detail::crash_entry_written().store(true);
    crash_log(std::current_exception(), detail::platform_stack_trace(1));
    std::shared_ptr<CrashReporter> reporter;
    {
      std::lock_guard lock(logging().mutex);
      reporter = logging().reporter;
    }
    if (reporter) {
      reporter->flush(std::chrono::seconds(3));
    }
  }
  std::abort();
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& state = logging();
  std::lock_guard lock(state.mutex);
  // Any logger already registered under the name is returned as it is; a new one shares the common
  // outputs and takes the current level.
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(name, state.outputs);
  logger->set_level(state.level);
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> main_logger() {
  // Created once on first use; because it shares the outputs sink, it follows every later
  // setup_logging.
  static std::shared_ptr<spdlog::logger> logger = get_logger(kMainLogger);
  return logger;
}

LogConfig log_config_from(OSAdapter& adapter) {
  LogConfig config;
  config.data_dir = adapter.app_data_dir();
  Settings settings = adapter.settings();
  // Debug logging is on only when the DebugLog setting equals "1".
  config.debug = settings.text_equals("DebugLog", "1");
  config.crash_report_endpoint = settings.text("CrashReportEndpoint").value_or("");
  config.interactive = stdin_is_terminal();
  config.username = login_name();
  return config;
}

std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern) {
  auto formatter =
      std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  formatter->add_flag<LevelNameFlag>('*').add_flag<ScrubbedMessageFlag>('&');
  formatter->set_pattern(pattern);
  return formatter;
}

void setup_logging(const LogConfig& config) {
  auto& state = logging();
  try {
    // A failure here is tolerated; the debug log's sink then simply has no file.
    make_private_directory(config.data_dir);
  } catch (const std::filesystem::filesystem_error&) {
    // Without the directory there is no debug log; the agent still runs.
  }
  // Logs of an older run may have been created readable by everyone.
  for (const char* name : {"debug.log.1", "crash.log"}) {
    make_private_file(config.data_dir / name);
  }

  std::string invalid_endpoint;
  {
    std::lock_guard lock(state.mutex);
    // 1. Uncaught exceptions and fatal signals end in crash.log.
    state.crash_log_path = config.data_dir / "crash.log";
    // The handler is installed only once even when setup_logging runs again, so previous_terminate
    // keeps the handler from before the first call.
    if (!state.terminate_installed) {
      state.previous_terminate = std::set_terminate(on_terminate);
      state.terminate_installed = true;
    }
    detail::install_fatal_handlers(state.crash_log_path);

    // The sinks are rebuilt from nothing on every call, so a second setup replaces the outputs
    // rather than adding to them.
    state.outputs->set_sinks({});
    // 2. Crash reports, unless started from a terminal.
    state.reporter.reset();
    // A bad endpoint is only remembered here, and the warning comes after the lock is released,
    // because main_logger() takes the same non-recursive mutex.
    if (!config.interactive && !config.crash_report_endpoint.empty()) {
      if (auto dsn = CrashReportDsn::parse(config.crash_report_endpoint)) {
        const auto& info = version_info();
        state.reporter = std::make_shared<CrashReporter>(
            CrashReporter::Options{*dsn,
                                   info.version,
                                   config.username,
                                   {{"os", info.osinfo_version}, {"os.name", info.osinfo_name}}},
            state.report_transport);
        state.outputs->add_sink(std::make_shared<CrashReportSink>(state.reporter));
      } else {
        invalid_endpoint = config.crash_report_endpoint;
      }
    }
    // 3. The level, the terminal and the debug log.
    state.level = config.debug ? spdlog::level::debug : spdlog::level::info;
    if (config.interactive) {
      auto terminal = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      terminal->set_formatter(make_formatter(false));
      state.outputs->add_sink(terminal);
    }
    auto file = std::make_shared<RotatingLogSink>(config.data_dir / "debug.log", kDebugLogMaxBytes);
    file->set_formatter(make_formatter(true));
    state.outputs->add_sink(file);
  }
  // Loggers created before this call keep their own level, so every registered logger is given the
  // new one.
  spdlog::set_level(state.level);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(state.level); });
  if (!invalid_endpoint.empty()) {
    main_logger()->warn(
        "Crash reports are off: the endpoint setting is not a valid project address (https, "
        "or http to this machine only): {}",
        invalid_endpoint);
  }
}

// The transport is stored even when there is no reporter, so a reporter created later starts with
// it.
void set_crash_report_transport(CrashReportTransport transport) {
  auto& state = logging();
  std::lock_guard lock(state.mutex);
  state.report_transport = transport;
  if (state.reporter) {
    state.reporter->set_transport(std::move(transport));
  }
}

// The reporter is moved out under the lock and flushed afterwards, so the two-second wait holds no
// lock; levels return to info, and the terminate handler from before setup is restored.
void shutdown_logging() {
  auto& state = logging();
  std::shared_ptr<CrashReporter> reporter;
  {
    std::lock_guard lock(state.mutex);
    reporter = std::move(state.reporter);
    state.report_transport = nullptr;
    state.outputs->set_sinks({});
    detail::remove_fatal_handlers();
    if (state.terminate_installed) {
      std::set_terminate(state.previous_terminate);
      state.terminate_installed = false;
    }
    state.crash_log_path.clear();
    state.level = spdlog::level::info;
  }
  if (reporter) {
    reporter->flush(std::chrono::seconds(2));
  }
  spdlog::apply_all(
      [](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::info); });
  detail::crash_entry_written().store(false);
}

std::string describe_exception(std::exception_ptr error) {
  auto details = exception_details(std::move(error));
  // Gives "type: what", or the what text alone when the type is empty, as with a terminate that
  // has no exception.
  return details.type.empty() ? details.what : details.type + ": " + details.what;
}

std::string current_stack_trace() {
  return detail::platform_stack_trace(1);
}

// Appends a time-stamped entry to crash.log when a path is configured, then logs the same
// exception as an error, so the crash-report sink also receives it with the stack trace.
void crash_log(std::exception_ptr error, const std::string& stack_trace) {
  auto details = exception_details(error);
  std::filesystem::path path;
  {
    std::lock_guard lock(logging().mutex);
    path = logging().crash_log_path;
  }
  if (!path.empty()) {
    std::string entry =
        "------\n" + detail::crash_time_stamp() + " Uncaught exception\n" + stack_trace;
    if (details.type.empty()) {
      entry += details.what + "\n";
    } else {
      entry += "terminate called after throwing an instance of '" + details.type +
               "'\n  what():  " + details.what + "\n";
    }
    try {
      auto f = retry_os_errors([&] { return open_private_file(path, "ab"); });
      std::fwrite(entry.data(), 1, entry.size(), f.get());
    } catch (const std::system_error&) {
      // A crash log that cannot be written is skipped.
    }
  }
  // t_stack points at the caller's string only around this call; log_exception puts the trace into
  // the text and the report sink copies it into the event.
  t_stack = &stack_trace;
  log_exception(*main_logger(), spdlog::level::err, "Uncaught exception.", error);
  t_stack = nullptr;
}

void log_with_extra(spdlog::logger& logger, spdlog::level::level_enum level,
                    const std::string& message, const nlohmann::json& extra) {
  // The previous pointer is put back afterwards, so a nested call with its own extras leaves the
  // outer call's extras in place.
  const auto* previous = std::exchange(t_extra, &extra);
  logger.log(level, spdlog::string_view_t(message));
  t_extra = previous;
}

void log_exception(spdlog::logger& logger, spdlog::level::level_enum level,
                   const std::string& message, std::exception_ptr error,
                   const nlohmann::json& extra) {
  auto details = exception_details(std::move(error));
  const auto* previous_exception = std::exchange(t_exception, &details);
  // The text is the message, then any stack trace that crash_log set, then the exception, e.g.
  // "Uncaught exception.\n" + trace + "std::runtime_error: boom".
  std::string text = message + "\n" + (t_stack != nullptr ? *t_stack : std::string()) +
                     (details.type.empty() ? details.what : details.type + ": " + details.what);
  if (extra.is_null()) {
    logger.log(level, spdlog::string_view_t(text));
  } else {
    log_with_extra(logger, level, text, extra);
  }
  t_exception = previous_exception;
}

}  // namespace dovrin
