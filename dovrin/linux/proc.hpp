// What the editor trackers read of other processes, from /proc: whether a process runs, its
// children, the files it holds open and its executable. Only the processes asked about are read;
// nothing here walks every process except same_user_processes_named, which the trackers use during
// a launch only.
//
// Threads: any; every call reads the file system afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace dovrin::linux_shell {

// True while the process exists and has not ended (a zombie counts as ended).
bool process_running(pid_t pid);

// The process's direct children, from /proc/<pid>/task/<tid>/children.
std::vector<pid_t> child_processes(pid_t pid);

// The process followed by all its descendants, breadth first.
std::vector<pid_t> process_tree(pid_t pid);

// True when one of the process's open file descriptors refers to `file`: the same path, or the
// same device and inode. False for a process that is gone or cannot be read.
bool process_holds_file(pid_t pid, const std::filesystem::path& file);

// The path of the process's executable; empty when it cannot be read.
std::filesystem::path process_executable(pid_t pid);

// Running processes of the current user whose executable's file name is `name` (scans /proc).
std::vector<pid_t> same_user_processes_named(const std::string& name);

// A running process of the current user, other than this one, that holds `file` open (scans the
// open files of every such process under /proc); nothing when there is none.
std::optional<pid_t> same_user_process_holding(const std::filesystem::path& file);

}  // namespace dovrin::linux_shell
