/*
 * Reads other processes straight from /proc, opening the files afresh on each call and treating an
 * entry it cannot read as absent rather than as an error. parse_pid filters directory names down
 * to positive process ids, so the two scans over /proc skip entries such as "self". Both scans
 * keep only directories whose owner uid is the caller's. process_tree expands child_processes
 * breadth first. process_holds_file matches each descriptor by path, then by device and inode.
 */
#include "dovrin/linux/proc.hpp"

#include <charconv>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace dovrin::linux_shell {

namespace fs = std::filesystem;

namespace {

fs::path proc_dir(pid_t pid) {
  return fs::path("/proc") / std::to_string(pid);
}

// Accepts only a whole string that is a positive number: "123" gives 123, while "123a", "self" and
// "0" give nothing.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// The state letter of /proc/<pid>/stat: after the command name, which sits in parentheses and
// may itself hold parentheses and blanks.
char process_state(pid_t pid) {
  std::ifstream in(proc_dir(pid) / "stat");
  std::string line;
  if (!std::getline(in, line)) {
    return '\0';
  }
  // Searches from the end because the command name may itself contain ')'; the last one closes the
  // name. For "42 (a) b) S 1" it finds the ')' at index 8, and the state 'S' sits two characters
  // on, after one blank.
  auto close = line.rfind(')');
  // A missing or truncated stat line yields '\0', which process_running treats as not running.
  if (close == std::string::npos || close + 2 >= line.size()) {
    return '\0';
  }
  return line[close + 2];
}

}  // namespace

bool process_running(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  char state = process_state(pid);
  // Zombie and dead states count as ended, so a finished but unreaped process is not mistaken for
  // a running one.
  return state != '\0' && state != 'Z' && state != 'X' && state != 'x';
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  // Each thread has its own children file, so every task is read. The error code turns a vanished
  // process into an empty list instead of an exception.
  for (const auto& task : fs::directory_iterator(proc_dir(pid) / "task", ec)) {
    std::ifstream in(task.path() / "children");
    std::string word;
    while (in >> word) {
      if (auto child = parse_pid(word)) {
        children.push_back(*child);
      }
    }
  }
  return children;
}

std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree;
  std::set<pid_t> seen;
  std::deque<pid_t> queue{pid};
  while (!queue.empty()) {
    pid_t next = queue.front();
    queue.pop_front();
    // The seen set makes a pid that turns up twice contribute only once, so the walk always ends.
    if (!seen.insert(next).second) {
      continue;
    }
    tree.push_back(next);
    for (pid_t child : child_processes(next)) {
      queue.push_back(child);
    }
  }
  return tree;
}

bool process_holds_file(pid_t pid, const fs::path& file) {
  struct stat target {};
  bool have_target = ::stat(file.c_str(), &target) == 0;
  std::error_code ec;
  // Symlinks in the existing part of the path are resolved, because descriptor links name resolved
  // paths. On failure the path as given is compared instead.
  fs::path canonical = fs::weakly_canonical(file, ec);
  if (ec) {
    canonical = file;
  }
  for (const auto& fd : fs::directory_iterator(proc_dir(pid) / "fd", ec)) {
    std::error_code link_ec;
    fs::path link = fs::read_symlink(fd.path(), link_ec);
    if (!link_ec && (link == canonical || link == file)) {
      return true;
    }
    struct stat held {};
    // stat on the descriptor entry follows it to the open file, so a file opened through another
    // path or a hard link still matches. Only regular files are compared, and only when the target
    // itself could be stat'ed.
    if (have_target && ::stat(fd.path().c_str(), &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_dev == target.st_dev && held.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

fs::path process_executable(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir(pid) / "exe", ec);
  return ec ? fs::path() : exe;
}

std::vector<pid_t> same_user_processes_named(const std::string& name) {
  std::vector<pid_t> found;
  uid_t uid = ::getuid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto pid = parse_pid(entry.path().filename().native());
    struct stat info {};
    // The owner of /proc/<pid> is the process's owner, so this keeps the current user's processes
    // only.
    if (!pid || ::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) {
      continue;
    }
    if (process_executable(*pid).filename() == name && process_running(*pid)) {
      found.push_back(*pid);
    }
  }
  return found;
}

std::optional<pid_t> same_user_process_holding(const fs::path& file) {
  uid_t uid = ::getuid();
  pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto pid = parse_pid(entry.path().filename().native());
    struct stat info {};
    // This process is skipped so that its own descriptors never count. The first match in
    // directory order is returned.
    if (!pid || *pid == self || ::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) {
      continue;
    }
    if (process_holds_file(*pid, file) && process_running(*pid)) {
      return pid;
    }
  }
  return std::nullopt;
}

}  // namespace dovrin::linux_shell
