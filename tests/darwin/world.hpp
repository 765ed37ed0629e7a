// A simulated macOS for the macOS shell's tests: one state object behind every interface of
// dovrin/darwin/system.hpp.
//
// - Applications are installed with a profile (bundle id, bundle path, version, whether it is
//   scriptable, how it names documents, which owner file it writes, how long it takes to start).
// - Opening a document through the workspace starts the application (a new pid, the lowest free
//   one from 400 up, so pids of ended processes are reused) unless it runs.
//   The new process shows in the running-applications list only after the profile's launch delay,
//   as on a real Mac where that list changes only when the main run loop turns; the kernel's list
//   (processes_in_bundle) has it after the spawn delay. The document is open after the spawn
//   delay plus the profile's open delay: the process holds the file, the
//   application lists it in its scripting collection and writes its owner file (a real file
//   beside the document).
// - Tests schedule the user's actions (closing a document, quitting or crashing an application)
//   at virtual times. The clock's sleep advances virtual time and fires what falls due.
// - Scripting failures are injected per application and operation.
// - Scripting objects made through make() keep their properties and element arrays, so mail
//   drafts built through Mail's or Outlook's scripting can be read back.
//
// Threads: every call takes one lock, so a test may drive the World from a pump thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/darwin/system.hpp"

namespace dovrin::darwin::testing {

// How an application reports a document's "fullName".
enum class FullNameForm { Posix, Hfs };
// Which owner file an application writes beside an open document.
enum class OwnerFileRule { None, Office, Word };

struct AppProfile {
  std::string bundle_id;
  std::filesystem::path bundle_path;  // "/Applications/Microsoft Word.app"
  std::string name;                   // "Microsoft Word"
  std::string short_version = "16.80";
  bool is_bundle = true;    // false: the path is a plain executable, not an application bundle
  bool scriptable = true;   // false: no scripting object for the application
  bool refuses_open = false;  // the workspace refuses to open documents with it
  double spawn_delay = 0;     // seconds until a started process exists for the kernel
  double launch_delay = 0;    // seconds until a started process shows in the running list
  double open_delay = 0;      // seconds after the spawn until the document is open
  bool holds_files = true;    // the process holds its open documents' files
  bool reports_nfd = false;   // open files and scripting paths come in decomposed Unicode
  FullNameForm full_name = FullNameForm::Posix;
  OwnerFileRule owner_file = OwnerFileRule::None;
  std::string collection = "documents";  // "workbooks", "presentations"
};

// Common applications, ready to install (adjust fields as a test needs).
AppProfile preview_profile();
AppProfile textedit_profile();
AppProfile pages_profile();
AppProfile acrobat_profile();
AppProfile reader_profile();
AppProfile word_profile();
AppProfile excel_profile();
AppProfile powerpoint_profile(const std::string& short_version = "16.80");
AppProfile libreoffice_profile();
AppProfile mail_profile();
AppProfile outlook_profile();

class World;

// A scripting object of the World: a document of an application, the application itself, or an
// object made through make().
class WorldObject : public ScriptObject {
 public:
  WorldObject(World& world, std::string bundle_id, std::string class_name, nlohmann::json properties);
  nlohmann::json get(const std::string& property) override;
  std::shared_ptr<ScriptObject> object(const std::string& property) override;
  std::vector<std::shared_ptr<ScriptObject>> elements(const std::string& name) override;
  void add(const std::string& name, const std::shared_ptr<ScriptObject>& made) override;
  bool exists() override;
  void open_object() override;

  const std::string& class_name() const { return class_name_; }
  // True once the open command was sent to the object.
  bool opened() const;
  // The properties as made (or as they are now, for a document).
  nlohmann::json properties() const;
  // The element array of the name as added through add().
  std::vector<std::shared_ptr<WorldObject>> added(const std::string& name) const;

 protected:
  friend class World;
  World& world_;
  std::string bundle_id_;
  std::string class_name_;
  nlohmann::json properties_;
  std::map<std::string, std::shared_ptr<WorldObject>> children_;
  bool opened_ = false;
  std::map<std::string, std::vector<std::shared_ptr<WorldObject>>> elements_;
  std::filesystem::path document_;  // set for documents of an application
};

class WorldApplication : public ScriptApplication {
 public:
  WorldApplication(World& world, std::string bundle_id);
  nlohmann::json get(const std::string& property) override;
  std::shared_ptr<ScriptObject> object(const std::string& property) override;
  std::vector<std::shared_ptr<ScriptObject>> elements(const std::string& name) override;
  void add(const std::string& name, const std::shared_ptr<ScriptObject>& made) override;
  bool exists() override;
  void open_object() override;
  bool is_running() override;
  void activate() override;
  std::shared_ptr<ScriptObject> open(const std::filesystem::path& file) override;
  void open_invisible(const std::filesystem::path& file, bool invisible, const std::string& options) override;
  std::shared_ptr<ScriptObject> make(const std::string& class_name, const nlohmann::json& properties) override;

 private:
  World& world_;
  std::string bundle_id_;
};

class World : public Workspace, public ProcessTable, public Scripting, public Clock, public Paths {
 public:
  // `sandbox`: a directory the World may write into (Application Support, Documents).
  explicit World(std::filesystem::path sandbox);
  ~World() override;

  // The interfaces as the trackers take them.
  System system();

  // ---- Set-up ----
  void install(AppProfile profile);
  AppProfile& profile(const std::string& bundle_id);
  // The default application for an extension (".docx").
  void set_default_application(const std::string& extension, const std::string& bundle_id);
  // Starts the application now (visible in the running list after its launch delay); its pid.
  long start(const std::string& bundle_id);
  // Opens the document in the running (or starting) application at once, as if the user did.
  void open_now(const std::string& bundle_id, const std::filesystem::path& document);
  // Leaves an owner file beside the document, as a crashed application would.
  void leave_owner_file(const std::string& bundle_id, const std::filesystem::path& document);
  // The process of the application also holds this file open (for open-file checks).
  void hold_file(long pid, const std::filesystem::path& file);

  // ---- Scheduled user actions (virtual seconds from now) ----
  void at(double seconds, std::function<void()> action);
  void close_document_at(double seconds, const std::filesystem::path& document);
  // The application quits normally (documents closed, owner files removed).
  void quit_at(double seconds, const std::string& bundle_id);
  // The application crashes (owner files stay behind).
  void crash_at(double seconds, const std::string& bundle_id);

  // ---- Scripting failures ----
  // The next `times` calls of the operation ("get", "object", "elements", "add", "exists",
  // "activate", "open", "open_invisible", "open_object", "make", "is_running"; "*" for any) on the
  // application or its objects throw ScriptError(code). times < 0: every call.
  void fail(const std::string& bundle_id, const std::string& operation, int code, int times = -1);
  void clear_failures(const std::string& bundle_id);

  // ---- Observations ----
  std::optional<long> pid_of(const std::string& bundle_id) const;
  bool is_document_open(const std::string& bundle_id, const std::filesystem::path& document) const;
  // Every open_files request the workspace received: (bundle id, files).
  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> open_requests() const;
  std::vector<std::string> activations() const;  // bundle ids, in order
  double elapsed() const;  // virtual seconds slept since construction
  // The objects added to the application's element array of the name.
  std::vector<std::shared_ptr<WorldObject>> added(const std::string& bundle_id, const std::string& name) const;
  // Every object made through the application's make(), in order.
  std::vector<std::shared_ptr<WorldObject>> made(const std::string& bundle_id) const;
  // The owner file the application writes for the document (none when it writes none).
  std::optional<std::filesystem::path> owner_file(const std::string& bundle_id,
                                                  const std::filesystem::path& document) const;

  // ---- Workspace ----
  std::vector<RunningApplication> running_applications() override;
  std::optional<std::filesystem::path> application_for_file(const std::filesystem::path& file) override;
  std::optional<BundleInfo> bundle_at(const std::filesystem::path& path) override;
  bool open_files(const std::vector<std::filesystem::path>& files, const std::string& bundle_id) override;
  bool is_running(long pid) override;
  void activate(long pid) override;

  // ---- ProcessTable ----
  std::optional<std::vector<std::filesystem::path>> open_files(long pid) override;
  std::vector<long> processes_in_bundle(const std::filesystem::path& bundle) override;

  // ---- Scripting ----
  std::shared_ptr<ScriptApplication> application(const std::filesystem::path& bundle_path) override;

  // ---- Clock ----
  std::chrono::system_clock::time_point now() override;
  void sleep(std::chrono::duration<double> span) override;

  // ---- Paths ----
  std::string hfs_path(const std::filesystem::path& posix) override;
  std::filesystem::path application_support() override;
  std::filesystem::path documents() override;

 private:
  friend class WorldObject;
  friend class WorldApplication;

  struct Process {
    long pid = 0;
    std::string bundle_id;
    double spawned_at = 0;
    double visible_at = 0;
    bool alive = true;
    std::vector<std::filesystem::path> held;  // extra files held (hold_file)
  };
  struct OpenDocument {
    std::filesystem::path path;
    std::shared_ptr<WorldObject> object;
  };
  struct App {
    AppProfile profile;
    std::optional<long> pid;
    std::vector<OpenDocument> documents;
    std::shared_ptr<WorldApplication> scripting;
    std::shared_ptr<WorldObject> root;  // the application's own properties and made elements
    std::vector<std::shared_ptr<WorldObject>> made;
  };
  struct Failure {
    std::string operation;
    int code;
    int times;
  };
  struct Event {
    double when;
    long order;
    std::function<void()> action;
  };

  App* find(const std::string& bundle_id);
  const App* find(const std::string& bundle_id) const;
  App& app(const std::string& bundle_id);
  // Throws the injected failure for the operation, if any.
  void check_failure(const std::string& bundle_id, const std::string& operation);
  long start_locked(App& app);
  void open_document_locked(App& app, const std::filesystem::path& document);
  void close_document_locked(App& app, const std::filesystem::path& document);
  void stop_locked(App& app, bool crashed);
  std::string reported_path(const App& app, const std::filesystem::path& path);
  nlohmann::json document_property(const App& app, const OpenDocument& doc, const std::string& property);
  void schedule(double when, std::function<void()> action);

  mutable std::recursive_mutex mutex_;
  std::filesystem::path sandbox_;
  std::map<std::string, App> apps_;
  std::map<std::string, std::string> defaults_;  // extension -> bundle id
  std::map<long, Process> processes_;
  std::map<std::string, std::vector<Failure>> failures_;
  std::vector<Event> events_;
  static constexpr long kFirstPid = 400;
  long event_order_ = 0;
  double now_ = 0;
  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> open_requests_;
  std::vector<std::string> activations_;
};

}  // namespace dovrin::darwin::testing
