/*
 * Starts the child with posix_spawn, handing it the read end of one pipe as standard input and the
 * write ends of two others as standard output and error, with an environment built from ours plus
 * the overrides. After the spawn the parent closes the child's ends, so each side sees end of file
 * once the other lets go. Two threads drain output and error while the calling thread writes the
 * input, so a child that fills one pipe cannot stall the write. The input end is then closed, both
 * readers joined and the child reaped with waitpid.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/nmh/child_process.hpp"

// The parent's environment, walked below to build the child's; POSIX leaves declaring it to the
// program.
extern char** environ;

namespace dovrin::test {

namespace {

// Owns both ends of one pipe, with -1 marking a closed end so each is closed at most once. Both
// ends are close-on-exec, so the child gets only the copies made by the dup2 actions, which do not
// carry that flag.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) {
      ::close(read);
      read = -1;
    }
  }
  void close_write() {
    if (write >= 0) {
      ::close(write);
      write = -1;
    }
  }
};

// Reads until end of file, retrying a read cut short by a signal; any other error ends the loop
// quietly, keeping what was read.
void drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input, const ChildOptions& options) {
  // With SIGPIPE ignored, writing to a child that has closed its input returns an error, which the
  // write loop below treats as the end, instead of killing the test process.
  std::signal(SIGPIPE, SIG_IGN);  // the child may stop reading before we stop writing
  Pipe in;
  Pipe out;
  Pipe err;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An entry whose name is overridden is dropped here, so the override replaces it instead of
    // appearing twice; an override with an empty value still yields "NAME=", not a removal.
    if (!options.env.contains(entry.substr(0, entry.find('=')))) {
      env_text.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : options.env) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // The child starts with SIGPIPE at its default (we ignore it here), as under a browser.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The default set above only takes effect with this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }
  // Our copies of the child's ends must go, or the readers would never see end of file while we
  // still hold the write ends of output and error.
  in.close_read();
  out.close_write();
  err.close_write();
  // The child's writes to standard output then meet a pipe with no reader.
  if (options.close_output_first) {
    out.close_read();
  }

  ChildResult result;
  std::thread out_reader([&] {
    // The read end is -1 when close_output_first closed it, and then this thread reads nothing.
    if (out.read >= 0) {
      drain(out.read, result.out);
    }
  });
  std::thread err_reader([&] { drain(err.read, result.err); });
  std::string_view rest = input;
  while (!rest.empty()) {
    // A write may take only part of the rest; the loop resumes after the bytes taken.
    ssize_t done = ::write(in.write, rest.data(), rest.size());
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // the child has stopped reading
    }
    rest.remove_prefix(static_cast<std::size_t>(done));
  }
  in.close_write();
  out_reader.join();
  err_reader.join();

  int status = 0;
  // Retries waitpid only when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9, for example, gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path executable_dir() {
  // Reads the Linux /proc link to the running executable.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::string executable_name(const std::string& stem) {
  return stem;
}

}  // namespace dovrin::test
