// What the macOS trackers need of the system, as portable interfaces.
//
// The Objective-C++ files (*.mm, built on Apple only) implement these by converting types: UTF-8
// text to NSString and back, file URLs to POSIX paths, an Apple event error to ScriptError. They
// make no decisions; every rule lives in portable code, which the tests run on Linux against a
// simulated system (tests/darwin/world.hpp).
//
// Threads: the editor processes call these from the main thread (launch) and from the sync pass
// (is_open); implementations must allow both.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrin::darwin {

struct RunningApplication {
  long pid = 0;
  std::string bundle_id;
  std::filesystem::path bundle_path;
};

struct BundleInfo {
  std::filesystem::path path;
  std::string bundle_id;
  std::string name;           // CFBundleName, or the bundle's file name without ".app"
  std::string short_version;  // CFBundleShortVersionString; empty when absent
};

// The shared workspace and running applications.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // The running applications as the system lists them now. On a real Mac the list changes only
  // when the main run loop turns, so a just-launched application may be missing for a while.
  virtual std::vector<RunningApplication> running_applications() = 0;
  // The application that would open the file; none when no application claims it.
  virtual std::optional<std::filesystem::path> application_for_file(const std::filesystem::path& file) = 0;
  // What the bundle at the path says of itself; none when it is no application bundle.
  virtual std::optional<BundleInfo> bundle_at(const std::filesystem::path& path) = 0;
  // Opens the files with the application of the bundle id, without adding them to the recent
  // items; false when the workspace refuses.
  virtual bool open_files(const std::vector<std::filesystem::path>& files, const std::string& bundle_id) = 0;
  // True while a running application has the process id.
  virtual bool is_running(long pid) = 0;
  virtual void activate(long pid) = 0;
};

// Open files of processes (libproc on a Mac).
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The paths of the files the process has open, as the kernel reports them (which may be the
  // decomposed Unicode form); none when the process does not exist (any more).
  virtual std::optional<std::vector<std::filesystem::path>> open_files(long pid) = 0;
  // The processes whose executable lies inside the application bundle, as the kernel lists them
  // now. Unlike the workspace's running applications this does not wait for the main run loop.
  virtual std::vector<long> processes_in_bundle(const std::filesystem::path& bundle) = 0;
};

// A failed scripting call: the Apple event error code and its text. Known codes:
// -1743 not allowed, -1712 timed out, -600 application not running, -1728 no such object.
struct ScriptError : std::runtime_error {
  ScriptError(int error_code, const std::string& text) : std::runtime_error(text), code(error_code) {}
  int code;
};

inline constexpr int kScriptNotAllowed = -1743;
inline constexpr int kScriptTimedOut = -1712;
inline constexpr int kScriptNotRunning = -600;
inline constexpr int kScriptNoSuchObject = -1728;

// A scripting object (an object specifier in the application). Every call may throw ScriptError.
class ScriptObject {
 public:
  virtual ~ScriptObject() = default;
  // A plain property: text, number, boolean, a record (JSON object) or null when missing. File
  // and alias properties come as their POSIX path text. Names are the Scripting Bridge's keys
  // ("name", "path", "file", "fileAlias", "fullName").
  virtual nlohmann::json get(const std::string& property) = 0;
  // An object-valued property (for example a message's "content"); none when missing.
  virtual std::shared_ptr<ScriptObject> object(const std::string& property) = 0;
  // The element array of the name ("documents", "workbooks", "presentations", "attachments").
  virtual std::vector<std::shared_ptr<ScriptObject>> elements(const std::string& name) = 0;
  // Adds a made object to the element array of the name.
  virtual void add(const std::string& name, const std::shared_ptr<ScriptObject>& made) = 0;
  // True while the object still resolves in the application.
  virtual bool exists() = 0;
  // The standard open command with this object as its subject (Outlook shows a message in a
  // window of its own).
  virtual void open_object() = 0;
};

class ScriptApplication : public ScriptObject {
 public:
  virtual bool is_running() = 0;
  virtual void activate() = 0;
  // The application's open: command; the opened document, or none.
  virtual std::shared_ptr<ScriptObject> open(const std::filesystem::path& file) = 0;
  // open:invisible:options: (Acrobat); answers nothing.
  virtual void open_invisible(const std::filesystem::path& file, bool invisible, const std::string& options) = 0;
  // A new object of the scripting class with the properties (a JSON object), not yet added.
  virtual std::shared_ptr<ScriptObject> make(const std::string& class_name, const nlohmann::json& properties) = 0;
};

class Scripting {
 public:
  virtual ~Scripting() = default;
  // The scripting object of the application bundle; none when the application is not
  // scriptable (or not there).
  virtual std::shared_ptr<ScriptApplication> application(const std::filesystem::path& bundle_path) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep(std::chrono::duration<double> span) = 0;
};

class Paths {
 public:
  virtual ~Paths() = default;
  // The HFS form of a POSIX path (volume name first, colons as separators).
  virtual std::string hfs_path(const std::filesystem::path& posix) = 0;
  // The user's Application Support and Documents folders.
  virtual std::filesystem::path application_support() = 0;
  virtual std::filesystem::path documents() = 0;
};

// The system as the trackers see it. The shell fills it once; tests point it at the World.
struct System {
  Workspace* workspace = nullptr;
  ProcessTable* processes = nullptr;
  Scripting* scripting = nullptr;
  Clock* clock = nullptr;
  Paths* paths = nullptr;
};

}  // namespace dovrin::darwin
