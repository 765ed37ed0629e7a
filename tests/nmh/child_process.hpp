// Runs a program as a child process connected through pipes, the way a browser runs its
// native-messaging host.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dovrin::test {

struct ChildOptions {
  // Variables added to the child's environment (POSIX only; Windows children inherit ours).
  std::map<std::string, std::string> env;
  // Close our end of the child's standard output before writing its input, as a browser does
  // when it disconnects.
  bool close_output_first = false;
};

struct ChildResult {
  int exit_code = -1;  // 128 + signal when a POSIX child was killed
  std::string out;
  std::string err;
};

// Starts `program` with `args`, writes `input` to its standard input and closes it, collects
// standard output and error until the child ends, and answers them with the exit status.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input, const ChildOptions& options = {});

// The directory of the running test executable (the programs under test are built beside it).
std::filesystem::path executable_dir();

// The executable file name for `stem` on this platform ("dovrin" or "dovrin.exe").
std::string executable_name(const std::string& stem);

}  // namespace dovrin::test
