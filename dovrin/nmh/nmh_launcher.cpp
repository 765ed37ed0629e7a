/*
 * Decides host mode from the arguments, provides the host's one operation and builds its logger
 * before handing over to launch_nmh. run_nmh is the entry point: setup_logger opens nmh.log
 * through AppendFileSink and adds a standard-error sink only when stderr_present reports that the
 * stream exists. If opening the log throws std::system_error, the process ends with status 1
 * before any message is read.
 */
#include "dovrin/nmh/nmh_launcher.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "dovrin/log.hpp"
#include "dovrin/nmh/startup.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"
#include "dovrin/text.hpp"
#include "dovrin/version.hpp"

namespace dovrin::nmh {

namespace {

bool contains_icase(std::string_view text, std::string_view part) {
  // Both sides pass through to_lower_ascii, so only ASCII letters are folded.
  return to_lower_ascii(text).find(to_lower_ascii(part)) != std::string::npos;
}

// nmh.log, opened once for appending; every record reaches the file at once.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::filesystem::path& path) : file_(open_private_file(path, "ab")) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    // base_sink holds its mutex around sink_it_, so records from different threads never
    // interleave in the file.
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_.get());
    // The flush after each record puts the line in the file before the logging call returns.
    std::fflush(file_.get());
  }
  void flush_() override { std::fflush(file_.get()); }

 private:
  FilePtr file_;
};

}  // namespace

// --- NMHArgumentParser ---------------------------------------------------------------------------

bool NMHArgumentParser::all_plausible(std::initializer_list<std::string_view> values) {
  for (auto value : values) {
    // Rejects "" and one-character texts alike.
    if (value.size() <= 1) {
      return false;
    }
  }
  return true;
}

bool NMHArgumentParser::contains_gecko_ext_id(std::string_view arg) const {
  // The configured id is checked too: an empty id would otherwise match every argument, since any
  // text contains the empty string.
  return all_plausible({arg, gecko_ext_id_}) && contains_icase(arg, gecko_ext_id_);
}

bool NMHArgumentParser::contains_nmh_name(std::string_view arg) const {
  // Plausibility is judged on the bare name, so an empty name fails even though ".json" alone is
  // five characters.
  return all_plausible({arg, nmh_name_}) && contains_icase(arg, nmh_name_ + ".json");
}

bool NMHArgumentParser::is_a_chromium_extension_origin(std::string_view arg) {
  return all_plausible({arg}) && contains_icase(arg, kChromiumOriginScheme);
}

bool NMHArgumentParser::is_nmh_invocation(const std::vector<std::string>& args) const {
  auto any = [&](auto test) {
    for (const auto& arg : args) {
      if (test(arg)) {
        return true;
      }
    }
    return false;
  };
  // Any one of the three tests suffices, so their order and the order of the arguments do not
  // change the answer.
  return any([&](std::string_view a) { return contains_gecko_ext_id(a); }) ||
         any([&](std::string_view a) { return contains_nmh_name(a); }) ||
         any([](std::string_view a) { return is_a_chromium_extension_origin(a); });
}

bool is_nmh_invocation(const std::vector<std::string>& args) {
  return NMHArgumentParser(kNmhName, kGeckoExtId).is_nmh_invocation(args);
}

// --- The host's operations -----------------------------------------------------------------------

std::pair<std::string, Json> get_version_info(const Request& /*request*/) {
  const auto& info = version_info();
  Json version = Json::object();
  version["dovrinVersion"] = info.version;
  version["osinfo"] = info.osinfo;
  version["osinfoVersion"] = info.osinfo_version;
  version["osinfoName"] = info.osinfo_name;
  version["platform"] = platform_name();
  Json payload = Json::object();
  payload["versionInfo"] = std::move(version);
  return {"ok", std::move(payload)};
}

HandlerTable nmh_handlers() {
  // The keys are matched against Request::op exactly, case included.
  return {{"getVersionInfo", get_version_info}};
}

// --- Start ---------------------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> setup_logger(const std::filesystem::path& log_path) {
  bool with_stderr = stderr_present();  // before the file takes a free descriptor
  auto file = std::make_shared<AppendFileSink>(log_path);
  file->set_formatter(make_log_formatter("%Y-%m-%d %H:%M:%S,%e %&"));
  auto logger = std::make_shared<spdlog::logger>(kNmhLogger, file);
  if (with_stderr) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_log_formatter("%*:%n:%&"));
    logger->sinks().push_back(std::move(console));
  }
  // Debug records are dropped; information and above reach every sink.
  logger->set_level(spdlog::level::info);
  return logger;
}

int run_nmh(const std::filesystem::path& log_path, const std::vector<std::string>& command_line,
            HandlerTable handlers) {
  std::shared_ptr<spdlog::logger> logger;
  try {
    logger = setup_logger(log_path);
  } catch (const std::system_error& e) {
    // The error goes to standard error only when that stream exists, because there is no log to
    // write it to.
    if (stderr_present()) {
      std::fprintf(stderr, "ERROR:NMH:cannot open %s: %s\n", path_to_utf8(log_path).c_str(),
                   e.what());
    }
    return 1;
  }
  return launch_nmh(std::move(handlers), std::move(logger), command_line);
}

}  // namespace dovrin::nmh
