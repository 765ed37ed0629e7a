// The Linux desktop shell: decides between resident instance and hand-off, and runs the resident
// instance (the Qt event loop, the tray icon, the synchronisation ticks and the requests handed
// off by later starts).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dovrin::linux_shell {

// The whole life of a start of the shell; answers the process's exit code. `arguments` exclude
// the program path; `data_dir` is the agent's data directory.
int run_shell(int argc, char** argv, const std::vector<std::string>& arguments,
              const std::filesystem::path& data_dir);

}  // namespace dovrin::linux_shell
