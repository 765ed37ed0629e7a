// Entry point: resolves the data directory and decides between the browser's native-messaging
// host and the desktop shell before anything else runs.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "dovrin/nmh/nmh_launcher.hpp"
#include "dovrin/nmh/startup.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/version.hpp"
#ifdef DOVRIN_LINUX_SHELL
#include "dovrin/linux/shell.hpp"
#endif
#ifdef DOVRIN_WINDOWS_SHELL
#include "dovrin/win32/application.hpp"
#endif
#ifdef DOVRIN_MACOS_SHELL
#include "dovrin/darwin/mac_parts.hpp"
#endif

// Decides between the native-messaging host and the desktop shell before anything else, and
// returns the chosen runner's exit code; 1 means no data directory and 2 means this build has no
// shell.
int main(int argc, char** argv) {
  dovrin::use_binary_stdio();
  const std::vector<std::string> args = dovrin::command_line(argc, argv);
  // Drops the program name so that only the passed arguments remain; the empty check keeps begin()
  // + 1 from going past end() when the command line comes back empty.
  const std::vector<std::string> arguments(args.begin() + (args.empty() ? 0 : 1), args.end());
  const bool host_mode = dovrin::nmh::is_nmh_invocation(arguments);

  // The version is printed only outside host mode and only when it is the sole argument, so
  // something like "--version x" falls through to the shell.
  if (!host_mode && arguments.size() == 1 && arguments[0] == "--version") {
    std::printf("Dovrin %s\n", dovrin::version_info().version.c_str());
    return 0;
  }

  std::filesystem::path data_dir;
  try {
    data_dir = dovrin::resolve_app_data_dir();
  } catch (const std::exception& e) {
    // In host mode the message is written only when stderr_present reports true; otherwise the
    // exit code 1 is the only sign of the failure.
    if (!host_mode || dovrin::nmh::stderr_present()) {
      std::fprintf(stderr, "Dovrin: no data directory: %s\n", e.what());
    }
    return 1;
  }

  if (host_mode) {
    // The host gets the full argument list, program name included, and logs to a file inside the
    // resolved data directory.
    return dovrin::nmh::run_nmh(data_dir / "nmh.log", args);
  }

#if defined(DOVRIN_LINUX_SHELL)
  // The Linux shell receives the raw argc/argv as well as the filtered arguments and the data
  // directory.
  return dovrin::linux_shell::run_shell(argc, argv, arguments, data_dir);
#elif defined(DOVRIN_WINDOWS_SHELL)
  (void)data_dir;
  return dovrin::win32::run_shell(arguments);
#elif defined(DOVRIN_MACOS_SHELL)
  (void)data_dir;
  return dovrin::darwin::run_shell(argc, argv);
#else
  std::fprintf(stderr,
               "Dovrin %s: the desktop shell for this platform is not available in this build.\n",
               dovrin::version_info().version.c_str());
  // A distinct code from the data-directory failure (1), so a caller can tell the two apart.
  return 2;
#endif
}
