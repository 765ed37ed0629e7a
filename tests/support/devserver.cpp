/*
 * Starts the development server as a child `node` process with its stdout piped back, waits for
 * the "READY <port>" line it prints, and then points the inherited client at that port. The state
 * directory and the server's stderr log live in a temporary directory owned by the object. The
 * destructor stops the child, first gently and then by force.
 */
#include "tests/support/devserver.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/build_paths.hpp"

extern char** environ;

namespace dovrin::test {

namespace {

// Built from the source tree, so `build_paths::source_dir` must be defined in this build (a native
// build).
std::filesystem::path server_script() {
  return std::filesystem::path(dovrin::test::build_paths::source_dir) / "tools" / "devserver" /
         "server.js";
}

}  // namespace

DevServer::DevServer() {
  int out[2];
  if (pipe(out) != 0) {
    throw std::runtime_error("pipe");
  }
  std::string state = (state_.path() / "state").string();
  std::string log = (state_.path() / "server.log").string();
  std::string script = server_script().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end. The parent closes its own copy right after
  // spawning, so `read` returns 0 once the child exits or closes stdout.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // stderr goes to server.log, truncated at each start. Its text is added to the error when no
  // READY line arrives.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Port 0 lets the server pick a free port, which it reports on the READY line.
  std::vector<std::string> args = {"node", script,   "--state",   state,   "--port",
                                   "0",    "--host", "127.0.0.1", "--seed"};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // `posix_spawnp` searches PATH for node. It returns an error number rather than setting errno,
  // and a nonzero `rc` means no child was created.
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  pid_ = pid;

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads up to the first newline, for at most 30 s. It polls in 200 ms slices so the deadline is
  // checked even while nothing arrives, and it stops early on EOF or a read error.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      line.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(out[0]);
  if (!line.starts_with("READY ")) {
    throw std::runtime_error("the development server did not start: " + line + "\n" +
                             read_file(log));
  }
  // For "READY 41234\n", `substr(6)` is "41234\n" and `stoi` stops at the newline, giving 41234.
  port_ = std::stoi(line.substr(6));
  connect("http://127.0.0.1:" + std::to_string(port_));
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 50 checks 100 ms apart, about 5 s, for the child to exit after SIGTERM.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      usleep(100000);
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      // Still running: SIGKILL, then a blocking `waitpid` so the child is reaped.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

}  // namespace dovrin::test
