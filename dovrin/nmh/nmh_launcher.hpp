// Host mode: whether the browser started this process as its native-messaging host, the host's
// log (nmh.log) and its one operation, getVersionInfo.
//
// The decision leans towards host mode: a browser that got a desktop agent instead of its host
// would start one every time it tries to reach the host. Any argument that contains, ignoring
// case, the Firefox extension id, the host manifest's file name (NMH_NAME + ".json", Firefox's
// first argument) or "chrome-extension://" (the calling extension's origin, Chromium's first
// argument) selects host mode; number, order and platform play no part. Texts of fewer than two
// characters never match, so that an empty setting cannot select host mode for every argument.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "dovrin/nmh/nmh.hpp"
#include "dovrin/nmh/nmh_config.hpp"

namespace dovrin::nmh {

inline constexpr std::string_view kChromiumOriginScheme = "chrome-extension://";

class NMHArgumentParser {
 public:
  NMHArgumentParser(std::string nmh_name, std::string gecko_ext_id)
      : nmh_name_(std::move(nmh_name)), gecko_ext_id_(std::move(gecko_ext_id)) {}

  // `args` are the arguments after the program path.
  bool is_nmh_invocation(const std::vector<std::string>& args) const;
  bool contains_gecko_ext_id(std::string_view arg) const;
  bool contains_nmh_name(std::string_view arg) const;  // NMH_NAME + ".json"
  static bool is_a_chromium_extension_origin(std::string_view arg);
  // Every text has more than one character.
  static bool all_plausible(std::initializer_list<std::string_view> values);

 private:
  std::string nmh_name_;
  std::string gecko_ext_id_;
};

// The parser with this build's names applied to `args` (program path excluded).
bool is_nmh_invocation(const std::vector<std::string>& args);

// Always "ok" and {"versionInfo": {dovrinVersion, osinfo, osinfoVersion, osinfoName, platform}};
// the request's payload is not read.
std::pair<std::string, Json> get_version_info(const Request& request);

// The operations of this build's host: "getVersionInfo".
HandlerTable nmh_handlers();

// The "NMH" logger, at information level: lines "2026-12-15 12:00:00,123 message" appended to
// `log_path`, and "INFO:NMH:message" on standard error when the process has that stream. Throws
// std::system_error when the file cannot be opened.
std::shared_ptr<spdlog::logger> setup_logger(const std::filesystem::path& log_path);

// Sets up the log and runs the host with `handlers` until the browser closes the channel.
// `command_line` is the whole command line, program path first. Returns the exit status: 0 when
// the channel ended, 1 after a failure (the log file included).
int run_nmh(const std::filesystem::path& log_path, const std::vector<std::string>& command_line,
            HandlerTable handlers = nmh_handlers());

}  // namespace dovrin::nmh
