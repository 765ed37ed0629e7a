/*
 * Simulates a macOS machine in memory for tests. It models installed applications described by
 * AppProfile, their processes, open documents, scripting objects, default handlers and a virtual
 * clock, all behind the workspace, process-table, scripting, clock and paths interfaces that
 * system() hands out. Methods that touch shared state take mutex_, and the *_locked helpers expect
 * the caller to hold it already. Time moves only in sleep(), which runs the events queued by at(),
 * open_files() and the *_at helpers in time order, so launch and open delays resolve
 * deterministically. WorldApplication and WorldObject send each scripting call back into the
 * World, most of them first through check_failure, so tests can inject ScriptErrors per operation.
 */
#include "tests/darwin/world.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "dovrin/owner_files.hpp"
#include "dovrin/working_copy.hpp"

namespace dovrin::darwin::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Only the three identity fields are set here. Every other profile field keeps what AppProfile's
// default construction gives, and the factories below override fields case by case.
AppProfile make_profile(std::string bundle_id, std::string path, std::string name) {
  AppProfile p;
  p.bundle_id = std::move(bundle_id);
  p.bundle_path = std::move(path);
  p.name = std::move(name);
  return p;
}

}  // namespace

AppProfile preview_profile() {
  return make_profile("com.apple.Preview", "/System/Applications/Preview.app", "Preview");
}
AppProfile textedit_profile() {
  return make_profile("com.apple.TextEdit", "/System/Applications/TextEdit.app", "TextEdit");
}
AppProfile pages_profile() {
  return make_profile("com.apple.iWork.Pages", "/Applications/Pages.app", "Pages");
}
AppProfile acrobat_profile() {
  return make_profile("com.adobe.Acrobat.Pro", "/Applications/Adobe Acrobat DC/Adobe Acrobat.app",
                      "Adobe Acrobat");
}
// With scripting off, World::application returns nullptr for this bundle path, so the scripting
// interface offers no object for it.
AppProfile reader_profile() {
  auto p = make_profile("com.adobe.Reader", "/Applications/Adobe Acrobat Reader.app", "Adobe Acrobat Reader");
  p.scriptable = false;
  return p;
}
// The Word owner-file rule decides what open_document_locked writes beside a document. The HFS
// form decides what the fullName property reports.
AppProfile word_profile() {
  auto p = make_profile("com.microsoft.Word", "/Applications/Microsoft Word.app", "Microsoft Word");
  p.owner_file = OwnerFileRule::Word;
  p.full_name = FullNameForm::Hfs;
  return p;
}
// Setting collection makes WorldApplication::elements answer "workbooks" with the app's open
// documents instead of the root object's added elements.
AppProfile excel_profile() {
  auto p = make_profile("com.microsoft.Excel", "/Applications/Microsoft Excel.app", "Microsoft Excel");
  p.owner_file = OwnerFileRule::Office;
  p.collection = "workbooks";
  return p;
}
AppProfile powerpoint_profile(const std::string& short_version) {
  auto p = make_profile("com.microsoft.Powerpoint", "/Applications/Microsoft PowerPoint.app",
                        "Microsoft PowerPoint");
  p.owner_file = OwnerFileRule::Office;
  p.collection = "presentations";
  // short_version also becomes the scripting "version" property and the version in bundle_at's
  // BundleInfo.
  p.short_version = short_version;
  // PowerPoint 2011 (14) names its presentations by HFS path, later versions by POSIX path.
  p.full_name = short_version.rfind("14.", 0) == 0 ? FullNameForm::Hfs : FullNameForm::Posix;
  return p;
}
AppProfile libreoffice_profile() {
  auto p = make_profile("org.libreoffice.script", "/Applications/LibreOffice.app", "LibreOffice");
  p.scriptable = false;
  return p;
}
// With holds_files false, open_files(pid) lists none of this app's documents, so file-handle scans
// cannot find them even while they are open.
AppProfile mail_profile() {
  auto p = make_profile("com.apple.mail", "/System/Applications/Mail.app", "Mail");
  p.holds_files = false;
  return p;
}
AppProfile outlook_profile() {
  auto p = make_profile("com.microsoft.Outlook", "/Applications/Microsoft Outlook.app", "Microsoft Outlook");
  p.holds_files = false;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Scripting objects

WorldObject::WorldObject(World& world, std::string bundle_id, std::string class_name, json properties)
    : world_(world),
      bundle_id_(std::move(bundle_id)),
      class_name_(std::move(class_name)),
      properties_(properties.is_object() ? std::move(properties) : json::object()) {}

// Document objects answer from the live document list rather than properties_, so they stop
// resolving once the document closes or the app stops. Every other object reads properties_, and
// an unknown key gives null json.
json WorldObject::get(const std::string& property) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "get");
  if (!document_.empty()) {
    auto* app = world_.find(bundle_id_);
    // A document of a stopped app raises not-running before the no-such-object check is reached.
    if (!app || !app->pid) throw ScriptError(kScriptNotRunning, "Application isn't running.");
    for (const auto& doc : app->documents) {
      if (doc.path == document_) return world_.document_property(*app, doc, property);
    }
    throw ScriptError(kScriptNoSuchObject, "Can't get document.");
  }
  auto it = properties_.find(property);
  return it == properties_.end() ? json() : *it;
}

// A child is created on first access and cached by property name, so repeated calls return the
// same object and anything added to it persists. The child's class name is the property name.
std::shared_ptr<ScriptObject> WorldObject::object(const std::string& property) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "object");
  auto& child = children_[property];
  if (!child) child = std::make_shared<WorldObject>(world_, bundle_id_, property, json::object());
  return child;
}

// Returns a copy of the list, upcast to ScriptObject; a name that was never added to gives an
// empty vector.
std::vector<std::shared_ptr<ScriptObject>> WorldObject::elements(const std::string& name) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "elements");
  auto it = elements_.find(name);
  if (it == elements_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Only WorldObjects can be added. Anything else raises error -1700 and leaves the list untouched.
void WorldObject::add(const std::string& name, const std::shared_ptr<ScriptObject>& made) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "add");
  auto object = std::dynamic_pointer_cast<WorldObject>(made);
  if (!object) throw ScriptError(-1700, "Not an object of this application.");
  elements_[name].push_back(object);
}

void WorldObject::open_object() {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "open_object");
  opened_ = true;
}

// opened, properties and added skip check_failure, so tests can inspect objects while failures are
// injected.
bool WorldObject::opened() const {
  std::lock_guard lock(world_.mutex_);
  return opened_;
}

// A non-document object always exists. A document object exists only while its app has a pid and
// still lists that path.
bool WorldObject::exists() {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "exists");
  if (document_.empty()) return true;
  auto* app = world_.find(bundle_id_);
  if (!app || !app->pid) return false;
  return std::any_of(app->documents.begin(), app->documents.end(),
                     [&](const auto& d) { return d.path == document_; });
}

json WorldObject::properties() const {
  std::lock_guard lock(world_.mutex_);
  return properties_;
}

// This is the test-side view of add(): the same WorldObject pointers, without the upcast.
std::vector<std::shared_ptr<WorldObject>> WorldObject::added(const std::string& name) const {
  std::lock_guard lock(world_.mutex_);
  auto it = elements_.find(name);
  return it == elements_.end() ? std::vector<std::shared_ptr<WorldObject>>{} : it->second;
}

WorldApplication::WorldApplication(World& world, std::string bundle_id)
    : world_(world), bundle_id_(std::move(bundle_id)) {}

// name and version come straight from the profile. Any other property goes to the root object,
// which runs check_failure for "get" a second time and locks mutex_ again on the same thread, so
// this relies on mutex_ allowing that.
json WorldApplication::get(const std::string& property) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "get");
  const auto& app = world_.app(bundle_id_);
  if (property == "name") return app.profile.name;
  if (property == "version") return app.profile.short_version;
  return app.root->get(property);
}

// There is no failure check at this level; the root's object() runs the one for "object".
std::shared_ptr<ScriptObject> WorldApplication::object(const std::string& property) {
  std::lock_guard lock(world_.mutex_);
  return world_.app(bundle_id_).root->object(property);
}

std::vector<std::shared_ptr<ScriptObject>> WorldApplication::elements(const std::string& name) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "elements");
  auto& app = world_.app(bundle_id_);
  // The profile's collection name maps to the open documents in opening order, and a stopped app
  // raises not-running for it. Other names fall through to the root, even when the app is stopped.
  if (name == app.profile.collection) {
    if (!app.pid) throw ScriptError(kScriptNotRunning, "Application isn't running.");
    std::vector<std::shared_ptr<ScriptObject>> out;
    for (const auto& doc : app.documents) out.push_back(doc.object);
    return out;
  }
  return app.root->elements(name);
}

void WorldApplication::add(const std::string& name, const std::shared_ptr<ScriptObject>& made) {
  std::lock_guard lock(world_.mutex_);
  world_.app(bundle_id_).root->add(name, made);
}

// The application object itself exists whether or not the app is running.
bool WorldApplication::exists() { return true; }

bool WorldApplication::is_running() {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "is_running");
  return world_.app(bundle_id_).pid.has_value();
}

void WorldApplication::open_object() {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "open_object");
}

// Activating launches a stopped app at the current virtual time, then records the bundle id
// whether or not the app was already running.
void WorldApplication::activate() {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "activate");
  auto& app = world_.app(bundle_id_);
  if (!app.pid) world_.start_locked(app);
  world_.activations_.push_back(bundle_id_);
}

// The app starts even when the open then fails. A refusing profile or a missing file returns
// nullptr. fs::exists checks the real filesystem, so test documents must exist on disk. Reopening
// an open file returns its existing document object.
std::shared_ptr<ScriptObject> WorldApplication::open(const fs::path& file) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "open");
  auto& app = world_.app(bundle_id_);
  if (!app.pid) world_.start_locked(app);
  if (app.profile.refuses_open || !fs::exists(file)) return nullptr;
  world_.open_document_locked(app, file);
  for (const auto& doc : app.documents) {
    if (doc.path == file) return doc.object;
  }
  return nullptr;
}

// This follows the same path as open but returns nothing, so a refused or missing file passes
// silently.
void WorldApplication::open_invisible(const fs::path& file, bool, const std::string&) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "open_invisible");
  auto& app = world_.app(bundle_id_);
  if (!app.pid) world_.start_locked(app);
  if (!app.profile.refuses_open && fs::exists(file)) world_.open_document_locked(app, file);
}

// Made objects are only recorded in app.made for World::made to report; they join an element list
// only when passed to add.
std::shared_ptr<ScriptObject> WorldApplication::make(const std::string& class_name, const json& properties) {
  std::lock_guard lock(world_.mutex_);
  world_.check_failure(bundle_id_, "make");
  auto& app = world_.app(bundle_id_);
  auto object = std::make_shared<WorldObject>(world_, bundle_id_, class_name, properties);
  app.made.push_back(object);
  return object;
}

// ---------------------------------------------------------------------------------------------
// The World

World::World(fs::path sandbox) : sandbox_(std::move(sandbox)) {}
World::~World() = default;

// The System holds raw pointers to this World for all five interfaces, so the World must outlive
// every copy of it.
System World::system() {
  System s;
  s.workspace = this;
  s.processes = this;
  s.scripting = this;
  s.clock = this;
  s.paths = this;
  return s;
}

// insert_or_assign replaces any entry with the same id, dropping its pid and documents. Each
// install builds a fresh WorldApplication and root object.
void World::install(AppProfile profile) {
  std::lock_guard lock(mutex_);
  auto id = profile.bundle_id;
  App app;
  app.profile = std::move(profile);
  app.scripting = std::make_shared<WorldApplication>(*this, id);
  app.root = std::make_shared<WorldObject>(*this, id, "application", json::object());
  apps_.insert_or_assign(id, std::move(app));
}

// The returned reference outlives the lock, which covers only the lookup; callers can edit the
// profile in place.
AppProfile& World::profile(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  return app(bundle_id).profile;
}

// Lookups use path::extension(), which keeps the dot, so register ".pdf" and not "pdf".
void World::set_default_application(const std::string& extension, const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  defaults_[extension] = bundle_id;
}

World::App* World::find(const std::string& bundle_id) {
  auto it = apps_.find(bundle_id);
  return it == apps_.end() ? nullptr : &it->second;
}

const World::App* World::find(const std::string& bundle_id) const {
  auto it = apps_.find(bundle_id);
  return it == apps_.end() ? nullptr : &it->second;
}

// A missing app is a test-setup error, so it raises std::logic_error and not a ScriptError.
World::App& World::app(const std::string& bundle_id) {
  auto* found = find(bundle_id);
  if (!found) throw std::logic_error("World: no application " + bundle_id);
  return *found;
}

// Only the first entry matching the operation or "*" fires. A positive times counts down, and the
// entry is erased at zero; zero or a negative times fires forever. Example: fail(id, "open", -1,
// 2) makes two open calls throw and the third succeed.
void World::check_failure(const std::string& bundle_id, const std::string& operation) {
  auto it = failures_.find(bundle_id);
  if (it == failures_.end()) return;
  for (auto f = it->second.begin(); f != it->second.end(); ++f) {
    if (f->operation != operation && f->operation != "*") continue;
    int code = f->code;
    // The code is copied before erase because erase invalidates f.
    if (f->times > 0 && --f->times == 0) it->second.erase(f);
    throw ScriptError(code, "Injected failure of " + operation);
  }
}

// An app that is already running keeps its current pid. Starting on a dead process's pid
// overwrites that entry, held files included.
long World::start_locked(App& app) {
  if (app.pid) return *app.pid;
  // Pids are reused: the lowest one from 400 up that no live process has.
  long pid = kFirstPid;
  while (processes_.count(pid) && processes_[pid].alive) ++pid;
  Process process;
  process.pid = pid;
  process.bundle_id = app.profile.bundle_id;
  // Example: at now 10 with spawn_delay 1 and launch_delay 3, the process table sees the process
  // from 11 and the workspace from 13. The max keeps visible_at from coming before spawned_at.
  process.spawned_at = now_ + app.profile.spawn_delay;
  process.visible_at = now_ + std::max(app.profile.launch_delay, app.profile.spawn_delay);
  processes_[pid] = process;
  app.pid = pid;
  return pid;
}

long World::start(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  return start_locked(app(bundle_id));
}

// This locks mutex_ again when called from open_document_locked and close_document_locked. Unknown
// apps and the None rule give no owner file.
std::optional<fs::path> World::owner_file(const std::string& bundle_id, const fs::path& document) const {
  std::lock_guard lock(mutex_);
  const auto* found = find(bundle_id);
  if (!found) return std::nullopt;
  switch (found->profile.owner_file) {
    case OwnerFileRule::Office: return office_owner_file(document);
    case OwnerFileRule::Word: return word_owner_file(document);
    case OwnerFileRule::None: break;
  }
  return std::nullopt;
}

// Opening a path that is already open is a no-op, so the owner file is written once. That file is
// truncated and filled with the app's name on the real filesystem.
void World::open_document_locked(App& app, const fs::path& document) {
  for (const auto& doc : app.documents) {
    if (doc.path == document) return;
  }
  OpenDocument doc;
  doc.path = document;
  doc.object = std::make_shared<WorldObject>(*this, app.profile.bundle_id, "document", json::object());
  doc.object->document_ = document;
  app.documents.push_back(doc);
  if (auto owner = owner_file(app.profile.bundle_id, document)) {
    std::ofstream(*owner) << app.profile.name;
  }
}

// Closing deletes the owner file and ignores removal errors, such as the file being gone already.
void World::close_document_locked(App& app, const fs::path& document) {
  auto it = std::find_if(app.documents.begin(), app.documents.end(),
                         [&](const auto& d) { return d.path == document; });
  if (it == app.documents.end()) return;
  app.documents.erase(it);
  if (auto owner = owner_file(app.profile.bundle_id, document)) {
    std::error_code ec;
    fs::remove(*owner, ec);
  }
}

// A clean quit closes documents one by one so their owner files are deleted. A crash drops the
// documents and leaves their owner files on disk. The process entry stays, marked dead, so its pid
// can be reused.
void World::stop_locked(App& app, bool crashed) {
  if (!app.pid) return;
  if (!crashed) {
    while (!app.documents.empty()) close_document_locked(app, app.documents.front().path);
  }
  app.documents.clear();
  processes_[*app.pid].alive = false;
  app.pid.reset();
}

// Starts and opens at once, ignoring spawn and open delays, to set up a state before the code
// under test runs.
void World::open_now(const std::string& bundle_id, const fs::path& document) {
  std::lock_guard lock(mutex_);
  auto& a = app(bundle_id);
  start_locked(a);
  open_document_locked(a, document);
}

// Writes an owner file that no open document matches.
void World::leave_owner_file(const std::string& bundle_id, const fs::path& document) {
  std::lock_guard lock(mutex_);
  if (auto owner = owner_file(bundle_id, document)) std::ofstream(*owner) << "stale";
}

// at() throws std::out_of_range for a pid that was never started.
void World::hold_file(long pid, const fs::path& file) {
  std::lock_guard lock(mutex_);
  processes_.at(pid).held.push_back(file);
}

// Callers must hold mutex_. event_order_ breaks ties, so events due at the same time run in the
// order they were scheduled.
void World::schedule(double when, std::function<void()> action) {
  events_.push_back({when, event_order_++, std::move(action)});
}

void World::at(double seconds, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  schedule(now_ + seconds, std::move(action));
}

// The action runs inside sleep(), which already holds mutex_, so it calls the *_locked helper
// directly. It closes the path in every app that has it open.
void World::close_document_at(double seconds, const fs::path& document) {
  at(seconds, [this, document] {
    for (auto& [id, a] : apps_) close_document_locked(a, document);
  });
}

// app() inside the action throws if the bundle is no longer installed when the event fires.
void World::quit_at(double seconds, const std::string& bundle_id) {
  at(seconds, [this, bundle_id] { stop_locked(app(bundle_id), false); });
}

void World::crash_at(double seconds, const std::string& bundle_id) {
  at(seconds, [this, bundle_id] { stop_locked(app(bundle_id), true); });
}

void World::fail(const std::string& bundle_id, const std::string& operation, int code, int times) {
  std::lock_guard lock(mutex_);
  failures_[bundle_id].push_back({operation, code, times});
}

void World::clear_failures(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  failures_.erase(bundle_id);
}

std::optional<long> World::pid_of(const std::string& bundle_id) const {
  std::lock_guard lock(mutex_);
  const auto* a = find(bundle_id);
  return a ? a->pid : std::nullopt;
}

bool World::is_document_open(const std::string& bundle_id, const fs::path& document) const {
  std::lock_guard lock(mutex_);
  const auto* a = find(bundle_id);
  if (!a) return false;
  return std::any_of(a->documents.begin(), a->documents.end(),
                     [&](const auto& d) { return d.path == document; });
}

std::vector<std::pair<std::string, std::vector<fs::path>>> World::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_requests_;
}

std::vector<std::string> World::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

double World::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::vector<std::shared_ptr<WorldObject>> World::added(const std::string& bundle_id, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto* a = find(bundle_id);
  return a ? a->root->added(name) : std::vector<std::shared_ptr<WorldObject>>{};
}

std::vector<std::shared_ptr<WorldObject>> World::made(const std::string& bundle_id) const {
  std::lock_guard lock(mutex_);
  const auto* a = find(bundle_id);
  return a ? a->made : std::vector<std::shared_ptr<WorldObject>>{};
}

// With reports_nfd the whole path is decomposed, so a precomposed name such as café comes back in
// NFD form and differs byte for byte from the path the test opened.
std::string World::reported_path(const App& a, const fs::path& path) {
  return a.profile.reports_nfd ? normalize_name(path.string(), NameForm::NFD) : path.string();
}

// For /Users/me/a.docx, name gives a.docx, and path, file and fileAlias give the full POSIX path.
// fullName gives Macintosh HD:Users:me:a.docx under the HFS form. Unknown properties give null
// json.
json World::document_property(const App& a, const OpenDocument& doc, const std::string& property) {
  if (property == "name") return reported_path(a, doc.path.filename());
  if (property == "path" || property == "file" || property == "fileAlias") return reported_path(a, doc.path);
  if (property == "fullName") {
    return a.profile.full_name == FullNameForm::Hfs ? hfs_path(reported_path(a, doc.path))
                                                    : reported_path(a, doc.path);
  }
  return json();
}

// ---- Workspace ----

std::vector<RunningApplication> World::running_applications() {
  // Lists only processes that are alive and past visible_at, in processes_ order. app() throws if
  // a live process's bundle has been uninstalled.
  std::lock_guard lock(mutex_);
  std::vector<RunningApplication> out;
  for (const auto& [pid, process] : processes_) {
    if (!process.alive || process.visible_at > now_) continue;
    out.push_back({pid, process.bundle_id, app(process.bundle_id).profile.bundle_path});
  }
  return out;
}

// Only the last extension counts: a.tar.gz looks up ".gz".
std::optional<fs::path> World::application_for_file(const fs::path& file) {
  std::lock_guard lock(mutex_);
  auto it = defaults_.find(file.extension().string());
  if (it == defaults_.end()) return std::nullopt;
  return app(it->second).profile.bundle_path;
}

// The first profile at the path decides. If it is not a bundle, the answer is nullopt without
// checking any other profile.
std::optional<BundleInfo> World::bundle_at(const fs::path& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, a] : apps_) {
    if (a.profile.bundle_path != path) continue;
    if (!a.profile.is_bundle) return std::nullopt;
    return BundleInfo{path, id, a.profile.name, a.profile.short_version};
  }
  return std::nullopt;
}

// The request is logged before any check, so refused and unknown apps still appear in
// open_requests. Example: a stopped app with spawn_delay 2 and open_delay 0.5 opens the files at
// now + 2.5, while a running app with no open_delay opens them at once.
bool World::open_files(const std::vector<fs::path>& files, const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  open_requests_.push_back({bundle_id, files});
  auto* a = find(bundle_id);
  if (!a || a->profile.refuses_open) return false;
  bool was_running = a->pid.has_value();
  start_locked(*a);
  double delay =
      (was_running ? 0.0 : a->profile.spawn_delay) + a->profile.open_delay;
  for (const auto& file : files) {
    if (delay <= 0) {
      open_document_locked(*a, file);
    } else {
      // The event opens the file only if the app's pid still matches. A quit before it fires
      // cancels the open, but a restart that gets the same pid back does not.
      long pid = *a->pid;
      schedule(now_ + delay, [this, bundle_id, file, pid] {
        auto& target = app(bundle_id);
        if (target.pid == pid) open_document_locked(target, file);
      });
    }
  }
  return true;
}

// This is the workspace view, which sees a process only from visible_at; the process table sees it
// from spawned_at.
bool World::is_running(long pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it != processes_.end() && it->second.alive && it->second.visible_at <= now_;
}

// Records an activation for any known pid, even a dead one; unknown pids are ignored.
void World::activate(long pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it != processes_.end()) activations_.push_back(it->second.bundle_id);
}

// ---- ProcessTable ----

std::optional<std::vector<fs::path>> World::open_files(long pid) {
  // Unknown, dead or not-yet-spawned processes give nullopt. The list starts with /dev/null and
  // the executable, e.g. /Applications/X.app/Contents/MacOS/X, followed by held files, then
  // documents if holds_files is set.
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.alive || it->second.spawned_at > now_) return std::nullopt;
  const auto& a = app(it->second.bundle_id);
  std::vector<fs::path> out{"/dev/null", a.profile.bundle_path / "Contents/MacOS" / a.profile.name};
  for (const auto& held : it->second.held) out.emplace_back(reported_path(a, held));
  if (a.profile.holds_files) {
    for (const auto& doc : a.documents) out.emplace_back(reported_path(a, doc.path));
  }
  return out;
}

// Bundle paths are compared exactly, so a trailing slash or a different spelling does not match.
std::vector<long> World::processes_in_bundle(const fs::path& bundle) {
  std::lock_guard lock(mutex_);
  std::vector<long> out;
  for (const auto& [pid, process] : processes_) {
    if (process.alive && process.spawned_at <= now_ && app(process.bundle_id).profile.bundle_path == bundle) {
      out.push_back(pid);
    }
  }
  return out;
}

// ---- Scripting ----

std::shared_ptr<ScriptApplication> World::application(const fs::path& bundle_path) {
  // Returns the same WorldApplication on every call. An unscriptable or non-bundle profile at the
  // path gives nullptr, as does an unknown path.
  std::lock_guard lock(mutex_);
  for (auto& [id, a] : apps_) {
    if (a.profile.bundle_path == bundle_path) {
      return a.profile.scriptable && a.profile.is_bundle ? a.scripting : nullptr;
    }
  }
  return nullptr;
}

// ---- Clock ----

std::chrono::system_clock::time_point World::now() {
  // The clock is a fixed epoch plus now_, so timestamps repeat exactly from run to run.
  std::lock_guard lock(mutex_);
  // 2026-01-05 09:00 UTC plus the virtual time.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767603600)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(now_));
}

// Negative spans count as zero. Each pass runs the earliest due event by (when, order), so events
// that an action schedules within the span also run. now_ never moves back for an overdue event,
// and it ends at the target time even if no event ran.
void World::sleep(std::chrono::duration<double> span) {
  std::lock_guard lock(mutex_);
  double until = now_ + std::max(0.0, span.count());
  for (;;) {
    auto next = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.when != b.when ? a.when < b.when : a.order < b.order;
    });
    if (next == events_.end() || next->when > until) break;
    auto event = std::move(*next);
    events_.erase(next);
    now_ = std::max(now_, event.when);
    event.action();
  }
  now_ = until;
}

// ---- Paths ----

std::string World::hfs_path(const fs::path& posix) {
  // relative_path drops the leading slash, and the empty part left by a trailing slash is skipped,
  // so /Users/me/ and /Users/me both give Macintosh HD:Users:me.
  std::string out = "Macintosh HD";
  for (const auto& part : posix.relative_path()) {
    if (part.empty()) continue;
    out += ":" + part.string();
  }
  return out;
}

// Both folders are computed under the sandbox and are not created here.
fs::path World::application_support() { return sandbox_ / "Library" / "Application Support"; }

fs::path World::documents() { return sandbox_ / "Documents"; }

}  // namespace dovrin::darwin::testing
