// What the editor trackers learn of the system's processes: the process list (executable path,
// user, parent), a handle on one process that tells whether it still runs, and the kernel names
// of the disk files a process holds open. Behind an interface, so that the trackers' rules can be
// tested over a made-up set of processes (other users' processes, launchers, vanished ones).
//
// Windows compares file names without regard to letter case, and the process list gives paths in
// the case they are stored in, not the case a program was started with: every comparison of
// executables and file names here goes through same_name.
//
// Threads: the main thread.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::win32 {

struct ProcessEntry {
  DWORD pid = 0;
  DWORD parent = 0;
  std::wstring name;        // the executable's file name, as the list gives it
  std::wstring executable;  // full path; empty where the process cannot be asked
  std::wstring user;        // "DOMAIN\name"; empty where the process cannot be asked
};

// One process, held so that a reused process id is never taken for it.
class Process {
 public:
  virtual ~Process() = default;
  virtual DWORD id() const = 0;
  // False once the process has ended.
  virtual bool running() = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process, in the system's order.
  virtual std::vector<ProcessEntry> list() = 0;
  // The user the agent runs as, in the form the list gives ("DOMAIN\name").
  virtual std::wstring own_user() = 0;
  // The process with this id; null when there is none (or it cannot be opened).
  virtual std::unique_ptr<Process> open(DWORD pid) = 0;
  // Takes over a handle the shell gave for a started process; null when the handle is null.
  virtual std::unique_ptr<Process> adopt(HANDLE handle) = 0;
  // The kernel names ("\Device\...") of the disk files the process holds open; nothing when the
  // process cannot be asked (it has ended, or access is denied).
  virtual std::optional<std::vector<std::wstring>> open_files(DWORD pid) = 0;
};

// The system's processes, or what a test put in their place.
ProcessTable& process_table();
// Null restores the system's.
void set_process_table(ProcessTable* table);

// The processes of the agent's own user whose executable is `executable` or `short_executable`
// (compared without regard to case), in the order of the list.
std::vector<ProcessEntry> user_processes_of(const std::wstring& executable,
                                            const std::wstring& short_executable);

// The processes whose parent is `pid`.
std::vector<ProcessEntry> children_of(DWORD pid);

// The names ("\Device\...") of the files process `pid` holds open, or with `directories` the
// folder of each (all before the last backslash); nothing when the process cannot be asked. The
// idle and system processes (0 and 4) hold none.
std::optional<std::vector<std::wstring>> open_files_of(DWORD pid, bool directories = false);

// All before the last backslash; the name itself when it has none.
std::wstring directory_part(const std::wstring& name);

}  // namespace dovrin::win32
