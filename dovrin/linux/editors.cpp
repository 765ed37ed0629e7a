/*
 * Starts a document editor on Linux and tracks whether it still has the document open, so the
 * caller can tell when editing is over. A Starter spawns the editor and reports its pid.
 * PIDEditorProcess then polls for a process holding the document and watches that pid, while
 * OwnerFileEditorProcess also treats the application's owner file beside the document as the sign
 * that it is open. launch sets the watched pid that is_open and is_alive later rely on.
 * make_editor_process picks the class from a strategy name, and every poll wait goes through one
 * shared hook that can be replaced.
 */
#include "dovrin/linux/editors.hpp"

#include <algorithm>
#include <system_error>

#include <glib.h>
#include <spdlog/spdlog.h>

#include "dovrin/linux/proc.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"

namespace dovrin::linux_shell {

namespace fs = std::filesystem;

namespace {

// Empty until set_poll_wait installs a function; shared by every poll in the process.
PollWait& poll_wait() {
  static PollWait wait;
  return wait;
}

// Polls: the first at once, then pauses of 0.5 s growing by half each time, capped.
template <typename Poll>
bool poll_on_schedule(int polls, double max_pause, Poll&& poll) {
  // With 10 polls and a 300 s cap there are nine waits of 0.5, 0.75, 1.125 ... seconds, about 37.4
  // s in all. With 20 polls and a 10 s cap, the ninth wait and those after it are capped, about
  // 134.6 s in all.
  double pause = 0.5;
  for (int i = 0; i < polls; ++i) {
    if (poll()) {
      return true;
    }
    // There is no wait after the last poll, so a failed schedule returns as soon as its final poll
    // fails.
    if (i + 1 < polls) {
      double seconds = std::min(pause, max_pause);
      if (poll_wait()) {
        poll_wait()(seconds);
      } else {
        detail::retry_sleep(seconds);
      }
      pause *= 1.5;
    }
  }
  return false;
}

// Formats pids as "[12, 34]" for the log. text.size() > 1 is false only before the first pid is
// added, so no comma leads.
std::string describe(const std::vector<pid_t>& pids) {
  std::string text = "[";
  for (pid_t p : pids) {
    text += (text.size() > 1 ? ", " : "") + std::to_string(p);
  }
  return text + "]";
}

}  // namespace

void set_poll_wait(PollWait wait) {
  poll_wait() = std::move(wait);
}

Starter command_starter(std::vector<std::string> argv) {
  return [argv = std::move(argv)](const fs::path& document) -> Started {
    // argv is copied on each call so the starter can be used again; the document path goes last.
    std::vector<std::string> args = argv;
    args.push_back(document.string());
    std::vector<char*> raw;
    for (auto& a : args) {
      raw.push_back(a.data());
    }
    // g_spawn_async needs a null-terminated array, and the char pointers point into args, which
    // outlives the call.
    raw.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // SEARCH_PATH lets argv[0] be a bare program name; DO_NOT_REAP_CHILD keeps the pid valid until
    // the child watch below reaps it.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async(nullptr, raw.data(), nullptr, flags, nullptr, nullptr, &pid, &error)) {
      Started failed{false, std::nullopt, error != nullptr ? error->message : "spawn failed"};
      g_clear_error(&error);
      return failed;
    }
    // The main loop reaps the editor when it ends; until then it counts as ended once a zombie.
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {true, pid, {}};
  };
}

PIDEditorProcess::PIDEditorProcess(fs::path filename, Starter start, ProcessNames names)
    : EditorProcess(std::move(filename)), names_(std::move(names)), start_(std::move(start)) {}

LaunchResult PIDEditorProcess::launch() {
  Started started = start();
  if (!started.ok) {
    main_logger()->error("{}#launch() -> [error, {}]", type_name(), started.error);
    return LaunchResult::error();
  }
  if (started.pid) {
    watch(*started.pid);
  }
  // Logs 0 when the starter gave no pid.
  main_logger()->info("{}#launch() -> [ok, pid={}]", type_name(), started.pid ? *started.pid : 0);
  // Waits for a process that holds the document; find_doc_process also moves the watch to that
  // process.
  if (poll_on_schedule(10, 300.0, [this] { return find_doc_process(); })) {
    return LaunchResult::ok();
  }
  main_logger()->info("{}#launch() -> [ok, doc_in_open_files=False]", type_name());
  return LaunchResult::error("document_open_timeout");
}

std::vector<pid_t> PIDEditorProcess::application_processes() const {
  std::vector<pid_t> found;
  for (const auto& name : names_) {
    // Only processes named like the application are asked for their executable.
    for (pid_t p : same_user_processes_named(name)) {
      found.push_back(p);
    }
  }
  return found;
}

bool PIDEditorProcess::find_doc_process() {
  std::vector<pid_t> candidates;
  // While the watched process runs, only its process tree is searched. Once it has ended, every
  // process named like the application is searched together with its tree.
  auto current = watched();
  if (current && process_running(*current)) {
    candidates = process_tree(*current);
  } else {
    main_logger()->info("PIDEditorProcess#find_doc_process() process {} not running.",
                        current ? *current : 0);
    for (pid_t p : application_processes()) {
      for (pid_t q : process_tree(p)) {
        candidates.push_back(q);
      }
    }
  }
  main_logger()->debug("PIDEditorProcess#find_doc_process() checking processes {}",
                       describe(candidates));
  for (pid_t p : candidates) {
    // The first holder wins and becomes the watched process, so later is_open calls check that
    // pid.
    if (process_holds_file(p, filename_)) {
      watch(p);
      main_logger()->info("PIDEditorProcess#find_doc_process() -> True [pid={}]", p);
      return true;
    }
  }
  main_logger()->debug("PIDEditorProcess#find_doc_process() -> False");
  return false;
}

bool PIDEditorProcess::is_open() {
  auto current = watched();
  // A missing watch and a watched process that has ended both count as closed.
  if (!current || !process_running(*current)) {
    main_logger()->info("PIDEditorProcess#doc_in_open_files() -> [NoSuchProcess, pid={}]",
                        current ? *current : 0);
    return false;
  }
  bool open = process_holds_file(*current, filename_);
  main_logger()->debug("PIDEditorProcess#doc_in_open_files() -> [{}, pid={}]",
                       open ? "True" : "False", *current);
  return open;
}

bool PIDEditorProcess::is_alive() {
  auto current = watched();
  return current && process_running(*current);
}

OwnerFileEditorProcess::OwnerFileEditorProcess(fs::path filename, Starter start, ProcessNames names)
    : PIDEditorProcess(std::move(filename), std::move(start), std::move(names)),
      owner_file_(owner_file_for(filename_)) {
  main_logger()->info("OwnerFileEditorProcess owner file {}", owner_file_.string());
}

fs::path OwnerFileEditorProcess::owner_file_for(const fs::path& document) {
  return libreoffice_lock_file(document);
}

bool OwnerFileEditorProcess::owner_file_exists() const {
  std::error_code ec;
  return fs::exists(owner_file_, ec);
}

bool OwnerFileEditorProcess::is_open() {
  if (owner_file_exists()) {
    // Records that the owner file was present, so absence_ can judge later gaps.
    absence_.seen();
    return true;
  }
  // A missing owner file still counts as open while absence_ allows it, given whether the
  // application is alive.
  if (absence_.may_come_back(is_alive())) {
    main_logger()->debug("OwnerFileEditorProcess#is_open() -> [owner file missing, application runs]");
    return true;
  }
  return false;
}

bool OwnerFileEditorProcess::is_alive() {
  if (PIDEditorProcess::is_alive()) {
    return true;
  }
  auto running = application_processes();
  if (running.empty()) {
    main_logger()->info("OwnerFileEditorProcess#is_alive() -> No running process found.");
    return false;
  }
  // Only a single process is adopted as the watched one. With several, the application is reported
  // alive and the watch stays as it was.
  if (running.size() == 1) {
    watch(running.front());
    main_logger()->info("OwnerFileEditorProcess#is_alive() -> Found process {}.", running.front());
  }
  return true;
}

LaunchResult OwnerFileEditorProcess::launch() {
  // An owner file left by an application that ended without removing it would read as open.
  std::error_code ec;
  // A leftover file is removed only when no application process is alive; if removal fails, the
  // failure is logged and launch goes on.
  if (owner_file_exists() && !is_alive()) {
    if (fs::remove(owner_file_, ec)) {
      main_logger()->info("Removed old owner file {}.", owner_file_.string());
    } else {
      main_logger()->warn("Could not remove old owner file. {}", ec.message());
    }
  }
  Started started = start();
  if (!started.ok) {
    main_logger()->error("OwnerFileEditorProcess#launch() -> [error, {}]", started.error);
    return LaunchResult::error();
  }
  if (started.pid) {
    watch(*started.pid);
  }
  bool process_found = false;
  bool owner_file_created = false;
  bool exited = false;
  // Succeeds once the application has been seen alive and the owner file has appeared, in either
  // order; owner_file_created stays true once set.
  bool ok = poll_on_schedule(20, 10.0, [&] {
    if (is_alive()) {
      process_found = true;
    } else if (process_found) {
      exited = true;
      return true;
    }
    owner_file_created = owner_file_created || owner_file_exists();
    return process_found && owner_file_created;
  });
  if (exited) {
    main_logger()->info("OwnerFileEditorProcess#launch() -> [error, process ended]");
    return LaunchResult::error();
  }
  if (!ok) {
    main_logger()->info("OwnerFileEditorProcess#launch() -> [error, doc_in_open_files=False]");
    return LaunchResult::error("document_open_timeout");
  }
  main_logger()->info("OwnerFileEditorProcess#launch() -> [ok]");
  return LaunchResult::ok();
}

EditorEntry editor_entry_for(const fs::path& program) {
  std::string name = program.filename().string();
  for (const auto& entry : kEditors) {
    if (entry.executable == name) {
      return entry;
    }
  }
  // An unknown program gets the pid strategy and empty strings.
  return {"", kPidStrategy, ""};
}

std::unique_ptr<EditorProcess> make_editor_process(std::string_view strategy, fs::path filename,
                                                   Starter start, ProcessNames names) {
  if (strategy == kPidStrategy) {
    return std::make_unique<PIDEditorProcess>(std::move(filename), std::move(start),
                                              std::move(names));
  }
  if (strategy == kSingleDocumentStrategy) {
    return std::make_unique<SingleDocumentEditorProcess>(std::move(filename), std::move(start),
                                                         std::move(names));
  }
  if (strategy == kOwnerFileStrategy) {
    return std::make_unique<OwnerFileEditorProcess>(std::move(filename), std::move(start),
                                                    std::move(names));
  }
  // An unrecognised strategy yields a null pointer, which the caller must check.
  return nullptr;
}

}  // namespace dovrin::linux_shell
