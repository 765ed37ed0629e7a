/*
 * Starts, watches and stops server processes for tests, and prepares the account, files and ports
 * they use. peer_account decides once whether peers run as nobody/nogroup through setpriv, and
 * hand_to_peer and PeerProcess both follow that choice. PeerProcess forks the child into its own
 * process group and learns of an exec failure through a close-on-exec pipe. It observes exit with
 * waitid WNOWAIT, so the zombie keeps its group id reserved until stop() kills the group and reaps
 * it. launch_on_free_port wraps PeerProcess in a loop: pick a port, launch, wait until it accepts
 * and is ready, and relaunch when the logs say the port was in use.
 */
#include "tests/support/peers/process.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/peers/net.hpp"

namespace dovrin::test::peers {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// When not effective root, peers keep the tests' effective uid and gid and need no setpriv
// wrapper. As root, a missing nobody or nogroup entry throws instead of falling back to running
// the peer as root.
PeerAccount find_peer_account() {
  if (::geteuid() != 0) {
    return {::geteuid(), ::getegid(), false};
  }
  const passwd* user = ::getpwnam("nobody");
  const group* grp = ::getgrnam("nogroup");
  if (user == nullptr || grp == nullptr) {
    throw std::runtime_error(
        "running as root, but there is no nobody/nogroup account to run peers as");
  }
  return {user->pw_uid, grp->gr_gid, true};
}

}  // namespace

const PeerAccount& peer_account() {
  // The lookup runs once, on the first call; if it throws, the static stays uninitialised and the
  // next call tries again.
  static const PeerAccount account = find_peer_account();
  return account;
}

void hand_to_peer(const std::filesystem::path& path) {
  const auto& account = peer_account();
  if (!account.drops_privileges) {
    return;
  }
  auto give = [&](const std::filesystem::path& p) {
    // lchown changes a symlink itself rather than its target, so links inside the tree do not hand
    // over files outside it.
    if (::lchown(p.c_str(), account.uid, account.gid) != 0) {
      throw std::runtime_error("cannot hand " + p.string() +
                               " to the peer account: " + std::strerror(errno));
    }
  };
  give(path);
  if (std::filesystem::is_directory(path)) {
    // recursive_directory_iterator does not follow directory symlinks by default, so only the real
    // tree below `path` is visited.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      give(entry.path());
    }
  }
  // The account must be able to reach the path from the root.
  for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    // For /tmp/a/b the loop checks /tmp/a and then /tmp, and stops at /; only the others-execute
    // bit is tested, and a directory that stat cannot read is passed over.
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
      throw std::runtime_error(dir.string() +
                               " cannot be entered by the peer account (nobody); point TMPDIR at "
                               "a directory that others may enter, such as /tmp");
    }
  }
}

std::string missing_program(const std::filesystem::path& program, const std::string& package) {
  // access() tests with the real uid, so as root this asks whether root could execute it, not
  // nobody.
  if (::access(program.c_str(), X_OK) == 0) {
    return {};
  }
  return program.string() + " is not installed (Debian package " + package +
         "; scripts/setup installs it)";
}

std::string log_tail(const std::filesystem::path& path, std::size_t lines) {
  std::ifstream in(path);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(std::move(line));
    if (last.size() > lines) {
      last.pop_front();
    }
  }
  std::string text;
  for (const auto& line : last) {
    text += line;
    text += '\n';
  }
  return text;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& console_log) {
  if (argv.empty()) {
    throw std::invalid_argument("PeerProcess: no program");
  }
  const auto& account = peer_account();
  std::vector<std::string> args;
  if (account.drops_privileges) {
    // setpriv changes the account and only then sets the parent-death signal (a change of
    // account clears it).
    args = {kSetpriv,
            "--reuid=" + std::to_string(account.uid),
            "--regid=" + std::to_string(account.gid),
            "--clear-groups",
            "--pdeathsig",
            "TERM",
            "--"};
  }
  // The caller's argv follows setpriv's "--", so its options are never taken as setpriv's own.
  args.insert(args.end(), argv.begin(), argv.end());
  // c_args points into the strings of `args`, which must stay alive until execv; it is built
  // before fork because the child must not allocate.
  std::vector<char*> c_args;
  for (auto& arg : args) {
    c_args.push_back(arg.data());
  }
  c_args.push_back(nullptr);

  // All three descriptors are close-on-exec, so only the dup2 copies on 0 to 2 reach the peer;
  // O_APPEND lets relaunches add to one log.
  Fd log(::open(console_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int report[2];
  if (!log || !null_input || ::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot prepare to start " + argv[0] + ": " + std::strerror(errno));
  }
  // Wrapping both pipe ends closes them on every throw below.
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  if (account.drops_privileges) {
    ::fchown(log.get(), account.uid, account.gid);
  }
  // Read before fork for the child's fallback close loop.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Taken before fork, so the child can tell whether its parent died before PR_SET_PDEATHSIG took
  // hold.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("cannot fork to start " + argv[0] + ": " + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl would never send the death signal, so the child gives up
    // here.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::dup2(null_input.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    // Descriptors the test process opened without close-on-exec (listening sockets of other
    // test servers, say) must not live on in the peer.
    int keep = report_write.get();
    // Closes everything from 3 upward except the report pipe. If either call fails, for instance
    // when keep is 3 and the first range has first greater than last, each descriptor is closed
    // one by one up to the soft limit, capped at 65536.
    if (::close_range(3, static_cast<unsigned>(keep) - 1, 0) != 0 ||
        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) {
      for (int fd = 3; fd < static_cast<int>(files.rlim_cur) && fd < 65536; ++fd) {
        if (fd != keep) {
          ::close(fd);
        }
      }
    }
    // The signal mask survives fork and exec, so the peer starts with no signal blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(c_args[0], c_args.data());
    // Reaching here means execv failed; errno goes to the parent through the pipe.
    int error = errno;
    [[maybe_unused]] auto n = ::write(keep, &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  // Closing the parent's write end lets read see EOF once the child's copy closes on a successful
  // exec.
  report_write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // A whole int means exec failed; zero bytes (EOF) means it succeeded.
  if (n == sizeof error) {
    // Zero grace kills the group and reaps the child at once.
    stop(std::chrono::milliseconds(0));
    throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(error));
  }
}

PeerProcess::~PeerProcess() {
  stop();
}

bool PeerProcess::running() {
  // exited_ latches, so once an exit is seen no further waitid is made.
  return !exited_ && pid_ >= 0 && !observe_exit(false);
}

// Looks whether the process has exited (waiting for it when `block`) without reaping it, and
// records how it ended.
bool PeerProcess::observe_exit(bool block) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so stop() can still reap it with waitpid.
  int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, options)) != 0 &&
         errno == EINTR) {
  }
  // Any error besides EINTR, such as the child having been reaped elsewhere, counts as an exit.
  if (result != 0) {
    exited_ = true;
    status_ = std::string("not a child any more: ") + std::strerror(errno);
    return true;
  }
  // With WNOHANG and nothing to report, si_pid keeps its zeroed value.
  if (info.si_pid == 0) {
    return false;
  }
  exited_ = true;
  // Otherwise si_code is CLD_KILLED or CLD_DUMPED and si_status holds the signal number.
  if (info.si_code == CLD_EXITED) {
    status_ = "exited with status " + std::to_string(info.si_status);
  } else {
    status_ = std::string("killed by signal ") + std::to_string(info.si_status) + " (" +
              ::strsignal(info.si_status) + ")";
  }
  return true;
}

std::string PeerProcess::status() {
  return running() ? "running" : status_;
}

void PeerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0 || reaped_) {
    return;
  }
  // The poll every 5 ms ends at the deadline or at the first running() that observes the exit.
  if (running() && grace.count() > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The leader is at most a zombie here, so the group id is still its own.
  ::killpg(pid_, SIGKILL);
  // Blocking until the leader has exited makes the waitpid below reap it and fills status_.
  if (!exited_) {
    observe_exit(true);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Later calls, including the destructor's, return at once.
  reaped_ = true;
}

LaunchedPeer launch_on_free_port(
    const std::string& name, const std::function<std::unique_ptr<PeerProcess>(int port)>& launch,
    const std::function<bool()>& ready, const std::function<std::string()>& diagnostics,
    std::chrono::milliseconds timeout) {
  // Each attempt gets a port that was free a moment ago, so another process can still take it
  // before the server binds.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    LaunchedPeer peer;
    peer.port = free_loopback_port();
    peer.process = launch(peer.port);
    auto* process = peer.process.get();
    // The deadline is set before the accept wait, so accepting and readiness share one `timeout`.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (wait_until_accepting(peer.port, timeout, [process] { return process->running(); })) {
      while (process->running() && !ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (process->running() && ready()) {
        return peer;
      }
    }
    // Taken before stop(), which would make running() false in every case.
    bool ended = !process->running();
    std::string status = process->status();
    process->stop(std::chrono::milliseconds(0));
    std::string logs = diagnostics();
    // Only a server that ended on its own and logged "in use" is retried; a third failure throws
    // even then.
    if (ended && attempt < kAttempts && logs.find("in use") != std::string::npos) {
      continue;
    }
    std::string where = "127.0.0.1:" + std::to_string(peer.port);
    throw std::runtime_error(ended ? name + " " + status + " before it was ready on " + where +
                                         "\n" + logs
                                   : name + " was not ready on " + where + " within " +
                                         std::to_string(timeout.count()) + " ms\n" + logs);
  }
}

}  // namespace dovrin::test::peers
