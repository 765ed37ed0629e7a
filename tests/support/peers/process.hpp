// Server processes that tests start themselves: started in their own process group, run as an
// unprivileged account when the tests run as root, stopped (with everything they started) when
// the object goes, and sent SIGTERM by the kernel should the test process die first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace dovrin::test::peers {

// The account peers run under: nobody/nogroup when the tests run as root (Apache and squid must
// not run as root), else the tests' own account.
struct PeerAccount {
  uid_t uid;
  gid_t gid;
  bool drops_privileges;  // true when running as root: the peer is started through setpriv
};
const PeerAccount& peer_account();

// Gives `path` and everything below it to the peer account, so that the peer can write there.
// Does nothing when the tests do not run as root.
void hand_to_peer(const std::filesystem::path& path);

// Answers an empty string when `program` is an executable file, else why a test cannot use it.
std::string missing_program(const std::filesystem::path& program, const std::string& package);

// The last `lines` lines of a log file ("" when there is none).
std::string log_tail(const std::filesystem::path& path, std::size_t lines = 30);

class PeerProcess {
 public:
  // Starts argv (argv[0] an absolute path) with standard output and error appended to
  // `console_log` and standard input from /dev/null. Throws std::runtime_error when it cannot
  // be started at all.
  PeerProcess(const std::vector<std::string>& argv, const std::filesystem::path& console_log);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has exited (it stays a zombie until stop(), so that its process
  // group cannot be reused in the meantime).
  bool running();
  // "exited with status 1", "killed by signal 9", or "running".
  std::string status();

  // Sends SIGTERM, waits up to `grace` for the process to end, then kills whatever is left of
  // its process group (helpers, worker children) with SIGKILL and reaps it. A zero grace kills at
  // once. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  bool observe_exit(bool block);

  pid_t pid_ = -1;
  bool exited_ = false;
  bool reaped_ = false;
  std::string status_;
};

// A server process and the loopback port it accepts connections on.
struct LaunchedPeer {
  std::unique_ptr<PeerProcess> process;
  int port = 0;
};

// Starts a server that must be told its port: `launch(port)` starts it on a port that was just
// free, and the call returns once the port accepts connections and `ready()` agrees (a server
// may listen before it has finished checking its configuration). When the server ends because
// another process took the port in between, it is launched again on another port. Throws
// std::runtime_error naming `name`, the port and the process status, followed by
// `diagnostics()` (log tails), when the server ends or `timeout` passes first.
LaunchedPeer launch_on_free_port(
    const std::string& name, const std::function<std::unique_ptr<PeerProcess>(int port)>& launch,
    const std::function<bool()>& ready, const std::function<std::string()>& diagnostics,
    std::chrono::milliseconds timeout);

}  // namespace dovrin::test::peers
