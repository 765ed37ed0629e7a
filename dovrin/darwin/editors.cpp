/*
 * Picks, builds and runs the macOS trackers that open a working copy in its application and later
 * tell whether that application still has it. select_editor turns the document and the "Editors"
 * setting into a table key. make_editor_process turns that key into one of four tracker classes,
 * each of which carries the matching EditorProfile row. PIDEditorProcess supplies process lookup
 * and the file-handle check that the others reuse. OwnerFileEditorProcess watches for the "~$"
 * file, SBEditorProcess asks through scripting, and OfficeEditorProcess opens through the
 * workspace and then finds the document in a scripting collection. Each launch() polls through the
 * shared poll helper, sleeping on the system clock.
 */
#include "dovrin/darwin/editors.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "dovrin/log.hpp"
#include "dovrin/owner_files.hpp"
#include "dovrin/text.hpp"
#include "dovrin/working_copy.hpp"

namespace dovrin::darwin {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Every path or name comparison below goes through this, so composed and decomposed spellings of
// the same name compare equal.
std::string nfc(std::string_view text) { return normalize_name(text, NameForm::NFC); }

// The text of a scripting property that should hold a path or name; empty for anything else.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

// Worked values: pause 0 is 0.5 s, pause 3 is 0.5 × 3.375 = 1.6875 s, and pause 8 is 12.81 s,
// which a cap of 10 clips to 10 s. With cap 10 and 12 polls the 11 pauses add up to 24.63 + 3 × 10
// = 54.63 s.
double poll_pause(int pauses_made, double cap) { return std::min(cap, 0.5 * std::pow(1.5, pauses_made)); }

// ---------------------------------------------------------------------------------------------
// PIDEditorProcess

PIDEditorProcess::PIDEditorProcess(System system, EditorTarget target)
    : EditorProcess(target.document),
      system_(system),
      target_(std::move(target)),
      doc_path_nfc_(nfc(target_.document.string())) {}

bool PIDEditorProcess::open_through_workspace() {
  return system_.workspace->open_files({target_.document}, target_.bundle_id);
}

std::optional<long> PIDEditorProcess::get_pid() {
  // The workspace list is tried first because it carries the bundle path. The kernel's in-bundle
  // list catches a process that the workspace has not listed yet.
  for (const auto& app : system_.workspace->running_applications()) {
    if (app.bundle_path == target_.app_path) return app.pid;
  }
  auto in_bundle = system_.processes->processes_in_bundle(target_.app_path);
  if (!in_bundle.empty()) return in_bundle.front();
  return std::nullopt;
}

bool PIDEditorProcess::process_runs(long pid) {
  // A pid of another application (pids are reused) does not count.
  for (const auto& app : system_.workspace->running_applications()) {
    // The first workspace entry with this pid settles the answer. If the bundle path differs, the
    // pid was reused by another application and the kernel list is not consulted.
    if (app.pid == pid) return app.bundle_path == target_.app_path;
  }
  auto in_bundle = system_.processes->processes_in_bundle(target_.app_path);
  return std::find(in_bundle.begin(), in_bundle.end(), pid) != in_bundle.end();
}

std::optional<long> PIDEditorProcess::refresh_pid() {
  // The cached pid is kept while it still runs. Otherwise a fresh lookup may find a new process or
  // none, and in either case it replaces pid_.
  if (pid_ && process_runs(*pid_)) return pid_;
  auto found = get_pid();
  if (found != pid_) {
    main_logger()->debug("PIDEditorProcess#refresh_pid() -> [pid={}]", found ? *found : 0);
  }
  pid_ = found;
  return pid_;
}

bool PIDEditorProcess::is_document_path(std::string_view reported) const {
  // The raw comparison is cheap and covers the usual case. The NFC form is compared only after
  // that fails.
  return reported == target_.document.string() || nfc(reported) == doc_path_nfc_;
}

bool PIDEditorProcess::doc_in_open_files() {
  auto pid = refresh_pid();
  if (!pid) {
    main_logger()->debug("PIDEditorProcess#doc_in_open_files() -> [False, no process]");
    return false;
  }
  auto files = system_.processes->open_files(*pid);
  if (!files) {
    main_logger()->info("PIDEditorProcess#doc_in_open_files() -> [NoSuchProcess, pid={}]", *pid);
    // An unreadable open-file list means the process is gone. Dropping pid_ makes the next
    // refresh_pid look the application up again instead of trusting a dead pid.
    pid_.reset();
    return false;
  }
  for (const auto& file : *files) {
    if (is_document_path(file.string())) {
      main_logger()->debug("PIDEditorProcess#doc_in_open_files() -> [True]");
      return true;
    }
  }
  main_logger()->debug("PIDEditorProcess#doc_in_open_files() -> [False]");
  return false;
}

bool PIDEditorProcess::is_alive() {
  return refresh_pid().has_value();
}

LaunchResult PIDEditorProcess::launch() {
  // The base tracker has no before-open check, so a workspace refusal is the only early failure.
  if (!open_through_workspace()) {
    main_logger()->error("base.PIDEditorProcess#launch() -> [error]");
    return LaunchResult::error();
  }
  auto pid = get_pid();
  pid_ = pid;
  main_logger()->info("base.PIDEditorProcess#launch() -> [ok, pid={}]", pid ? *pid : 0);
  // A cold start shows in the running list late: doc_in_open_files looks the process up again.
  for (int i = 0; i < 15; ++i) {
    if (doc_in_open_files()) return LaunchResult::ok();
    if (i + 1 < 15) system_.clock->sleep(std::chrono::seconds(1));
  }
  main_logger()->info("base.PIDEditorProcess#launch() -> [ok, doc_in_open_files=False]");
  return LaunchResult::error("document_open_timeout");
}

// Answers with the refusing check's {"title", "message"} when one was set (the duplicate-name
// case), otherwise with a bare error.
LaunchResult PIDEditorProcess::refused_by_check(const char* where) const {
  main_logger()->info("{}#launch() -> [before_open_document=False]", where);
  if (custom_error_) return LaunchResult::error("custom_error", *custom_error_);
  return LaunchResult::error();
}

// ---------------------------------------------------------------------------------------------
// Owner files

OwnerFileEditorProcess::OwnerFileEditorProcess(System system, EditorTarget target, const EditorProfile& profile)
    : PIDEditorProcess(system, std::move(target)),
      profile_(profile),
      owner_file_name_(profile.owner_rule == OwnerRule::Word ? word_owner_file(target_.document)
                                                              : office_owner_file(target_.document)) {
  // owner_file_name_ is computed from target_ rather than from the parameter, because the
  // parameter has already been moved into the base by then.
  main_logger()->info("OwnerFileEditorProcess owner file: {}", owner_file_name_.string());
}

bool OwnerFileEditorProcess::has_owner_file() const {
  std::error_code ec;
  return fs::exists(owner_file_name_, ec);
}

void OwnerFileEditorProcess::remove_old_owner_file() {
  // The file is left alone while any process of the application is found, because that process may
  // own it. A false return from remove with no error code means the file was already gone, so
  // nothing is logged.
  if (!has_owner_file() || get_pid()) return;
  std::error_code ec;
  if (fs::remove(owner_file_name_, ec)) {
    main_logger()->info("Removed old owner file {}.", owner_file_name_.string());
  } else if (ec) {
    main_logger()->warn("Could not remove old owner file. {}", ec.message());
  }
}

bool OwnerFileEditorProcess::is_open() {
  if (!has_owner_file()) return false;
  // The owner file of a crashed application stays behind: it counts only while the application
  // runs.
  if (!is_alive()) {
    main_logger()->info("OwnerFileEditorProcess#is_open() -> [owner file without process]");
    return false;
  }
  return true;
}

LaunchResult OwnerFileEditorProcess::launch() {
  if (!before_open_document()) return refused_by_check("OwnerFileEditorProcess");
  remove_old_owner_file();
  if (!open_through_workspace()) {
    main_logger()->error("OwnerFileEditorProcess#launch() -> [error]");
    return LaunchResult::error();
  }
  pid_ = get_pid();
  main_logger()->info("OwnerFileEditorProcess#launch() -> [pid={}]", pid_ ? *pid_ : 0);
  bool lost = false;
  // The two flags are members, so a poll keeps what earlier polls saw. Success needs both a
  // process and the owner file. A process that was seen and then vanished makes the check return
  // true, ending the poll early with `lost` set. With the 20 attempts of the name-checking row,
  // the 19 pauses add up to 24.63 + 11 × 10 = 134.63 s.
  bool ok = poll(*system_.clock, profile_.attempts, 10.0, [&] {
    if (is_alive()) {
      process_found_ = true;
    } else if (process_found_) {
      lost = true;
      return true;
    }
    if (has_owner_file()) owner_file_created_ = true;
    return process_found_ && owner_file_created_;
  });
  if (lost) {
    main_logger()->error("OwnerFileEditorProcess#launch() -> [error, process gone]");
    return LaunchResult::error();
  }
  if (ok) {
    main_logger()->info("OwnerFileEditorProcess#launch() -> [ok]");
    return LaunchResult::ok();
  }
  main_logger()->info("OwnerFileEditorProcess#launch() -> [error, document_open_timeout]");
  return LaunchResult::error("document_open_timeout");
}

bool excel_name_is_free(ScriptApplication& app, const fs::path& document, std::optional<json>& custom_error) {
  // Without a running application no workbook can be open, so the name is free. A ScriptError from
  // the collection or a name lookup propagates to the caller.
  if (!app.is_running()) return true;
  auto name = document.filename().string();
  auto wanted = nfc(name);
  for (const auto& workbook : app.elements("workbooks")) {
    // Workbook names and the document's file name are compared in NFC. A non-string name reads as
    // empty and never matches a real file name.
    if (nfc(text_of(workbook->get("name"))) != wanted) continue;
    custom_error = json{
        {"title", "Editing canceled"},
        {"message", fill_placeholders("You already have opened a workbook with the name \"{name}\". Excel does not "
                                      "support opening multiple workbooks with the same name. Close the workbook "
                                      "and try again.",
                                      {{"name", name}})}};
    return false;
  }
  return true;
}

bool OwnerFileEditorProcess::before_open_document() {
  if (!profile_.excel_name_check) return true;
  // A missing scripting interface does not stop the owner-file launch; only the optional name
  // check is lost.
  auto app = system_.scripting->application(target_.app_path);
  if (!app) {
    main_logger()->info("excel.OwnerFileEditorProcess: no scripting, name check skipped");
    return true;
  }
  try {
    return excel_name_is_free(*app, target_.document, custom_error_);
  } catch (const ScriptError& e) {
    // Without an answer Excel itself will refuse a duplicate name; the launch goes on.
    main_logger()->info("excel.OwnerFileEditorProcess: name check failed ({}, {})", e.code, e.what());
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Scripting

SBEditorProcess::SBEditorProcess(System system, EditorTarget target, const EditorProfile& profile)
    : PIDEditorProcess(system, std::move(target)), profile_(profile) {}

bool SBEditorProcess::before_open_document() { return true; }

LaunchResult SBEditorProcess::launch() {
  // app_ is kept after launch because is_alive and is_open ask the same scripting object later.
  // Without it the tracker answers "missing_editor".
  app_ = system_.scripting->application(target_.app_path);
  if (!app_) return LaunchResult::error("missing_editor");
  bool opened = false;
  try {
    // Any ScriptError here, including one thrown by a subclass's before_open_document check, ends
    // the launch as a plain error. A false from either step is answered through refused_by_check.
    opened = before_open_document() && open_document();
  } catch (const ScriptError& e) {
    main_logger()->error("SBEditorProcess#launch() -> [ScriptError {}, {}]", e.code, e.what());
    return LaunchResult::error();
  }
  if (!opened) return refused_by_check("SBEditorProcess");
  pid_ = get_pid();
  return LaunchResult::ok();
}

bool SBEditorProcess::is_alive() {
  if (!app_) return false;
  try {
    // A scripting error does not decide the answer. The process lookup of the base class is asked
    // instead.
    return app_->is_running();
  } catch (const ScriptError& e) {
    main_logger()->info("SBEditorProcess#is_alive() -> [ScriptError {}]", e.code);
    return PIDEditorProcess::is_alive();
  }
}

void SBEditorProcess::activate_app() {
  try {
    app_->activate();
  } catch (const ScriptError& e) {
    main_logger()->info("{}: activate failed ({}, {})", type_name(), e.code, e.what());
  }
}

bool SBEditorProcess::map_script_error(const ScriptError& error) {
  switch (error.code) {
    case kScriptNoSuchObject:
      main_logger()->info("{}#is_open() -> [False, no such object]", type_name());
      return false;
    case kScriptNotRunning: {
      bool running = PIDEditorProcess::is_alive();
      main_logger()->info("{}#is_open() -> [{}, not running, process={}]", type_name(), running, running);
      return running;
    }
    default:
      // Time-out, busy, not allowed: the application did not answer; the document stays open.
      main_logger()->info("{}#is_open() -> [True, ScriptError {}: {}]", type_name(), error.code, error.what());
      return true;
  }
}

bool SBEditorProcess::is_open() {
  // Neither an application nor a document means launch never got that far, so there is nothing to
  // ask.
  if (!doc_ && !app_) return false;
  if (!is_alive()) {
    main_logger()->info("{}#is_open() -> [is_alive=False]", type_name());
    return false;
  }
  try {
    return document_is_open();
  } catch (const ScriptError& e) {
    return map_script_error(e);
  }
}

bool SBEditorProcess::open_document() {
  if (profile_.open_by == OpenBy::Open) {
    doc_ = app_->open(target_.document);
  } else {
    // The invisible open returns no handle. The document is then found by scanning the
    // application's documents for a fileAlias that names the working copy, and the first match is
    // taken.
    app_->open_invisible(target_.document, false, "");
    for (const auto& doc : app_->elements("documents")) {
      if (is_document_path(text_of(doc->get("fileAlias")))) {
        doc_ = doc;
        break;
      }
    }
  }
  if (!doc_) {
    main_logger()->info("{}#open_document() -> [False, no document]", type_name());
    return false;
  }
  activate_app();
  return true;
}

bool SBEditorProcess::document_is_open() {
  if (!doc_) return false;
  switch (profile_.open_check) {
    // Each row's open_check picks one question. The final false is reached only for a value
    // outside the enum.
    case OpenCheck::Path: return is_document_path(text_of(doc_->get("path")));
    case OpenCheck::HasFile: return !text_of(doc_->get("file")).empty();
    case OpenCheck::FileAlias: return doc_->exists() && is_document_path(text_of(doc_->get("fileAlias")));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Office through scripting

OfficeEditorProcess::OfficeEditorProcess(System system, EditorTarget target, const EditorProfile& profile)
    : SBEditorProcess(system, std::move(target), profile) {
  auto bundle = system_.workspace->bundle_at(target_.app_path);
  // The major version is the text before the first dot: "16.78" gives "16". A bundle without a
  // short version becomes "0.0" and so "0", and a version without a dot is kept whole.
  std::string version = bundle && !bundle->short_version.empty() ? bundle->short_version : "0.0";
  version_ = version.substr(0, version.find('.'));
}

std::string OfficeEditorProcess::doc_name() {
  switch (profile_.office_name) {
    case OfficeName::FileName: return target_.document.filename().string();
    case OfficeName::Hfs: return system_.paths->hfs_path(target_.document);
    case OfficeName::HfsForVersion14:
      return version_ == "14" ? system_.paths->hfs_path(target_.document) : target_.document.string();
  }
  return {};
}

std::string OfficeEditorProcess::fullname() {
  // Only FileName rows differ here: they are listed by file name but report the POSIX path as
  // their full name. The other rows use doc_name for both.
  return profile_.office_name == OfficeName::FileName ? target_.document.string() : doc_name();
}

bool OfficeEditorProcess::before_open_document() {
  return !profile_.excel_name_check || excel_name_is_free(*app_, target_.document, custom_error_);
}

bool OfficeEditorProcess::open_document() {
  if (!open_through_workspace()) {
    main_logger()->error("msoffice.EditorProcess#open_document() -> [False, ret=False]");
    return false;
  }
  auto wanted = nfc(doc_name());
  std::vector<std::string> listed;
  // The cap of 300 is never reached in 10 polls: the largest pause is 12.81 s and the nine pauses
  // add up to 37.44 s. listed is cleared each poll, so the failure log shows what the last poll
  // saw.
  bool found = poll(*system_.clock, 10, 300.0, [&] {
    listed.clear();
    std::vector<std::shared_ptr<ScriptObject>> docs;
    try {
      docs = app_->elements(std::string(profile_.collection));
    } catch (const ScriptError& e) {
      // Still starting, or busy opening the document.
      main_logger()->debug("msoffice.EditorProcess#open_document() -> [ScriptError {}]", e.code);
      return false;
    }
    // A ScriptError on one document is logged and that document is skipped, so one bad entry does
    // not hide a later match. A match on either fullName or name is enough.
    for (const auto& doc : docs) {
      try {
        auto full = text_of(doc->get("fullName"));
        listed.push_back(full);
        if (nfc(full) == wanted || nfc(text_of(doc->get("name"))) == wanted) {
          doc_ = doc;
          return true;
        }
      } catch (const ScriptError& e) {
        main_logger()->debug("msoffice.EditorProcess#open_document() -> [ScriptError {}]", e.code);
      }
    }
    return false;
  });
  if (found) {
    activate_app();
    return true;
  }
  main_logger()->info("msoffice.EditorProcess#open_document() -> document {} not found in {}", doc_name(),
                      json(listed).dump());
  return false;
}

bool OfficeEditorProcess::document_is_open() {
  if (!doc_) return false;
  auto full = text_of(doc_->get("fullName"));
  auto expected = fullname();
  if (nfc(full) == nfc(expected)) return true;
  main_logger()->debug("msoffice.EditorProcess#is_open() full name {} is not {}", full, expected);
  // When the reported full name differs, the file handle held by the process still counts as open.
  // That lookup also refreshes pid_, which the following log prints.
  if (doc_in_open_files()) return true;
  main_logger()->info("msoffice.EditorProcess#is_open() -> [doc_in_open_files=False, pid={}]", pid_ ? *pid_ : 0);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The table

namespace {

// Keys are matched exactly, and the first row with a key wins. The "-SB" keys are reached only
// through editor_key_for. The rows without a strategy use ProcessId by default.
const EditorProfile kEditors[] = {
    {.key = "com.apple.Preview", .type_name = "apple.EditorProcess", .strategy = Strategy::Scripting},
    {.key = "com.apple.TextEdit", .type_name = "apple.EditorProcess", .strategy = Strategy::Scripting},
    {.key = "com.apple.iWork.Pages", .type_name = "iwork.EditorProcess", .strategy = Strategy::Scripting,
     .open_check = OpenCheck::HasFile},
    {.key = "com.apple.iWork.Keynote", .type_name = "iwork.EditorProcess", .strategy = Strategy::Scripting,
     .open_check = OpenCheck::HasFile},
    {.key = "com.apple.iWork.Numbers", .type_name = "iwork.EditorProcess", .strategy = Strategy::Scripting,
     .open_check = OpenCheck::HasFile},
    {.key = "com.microsoft.Excel", .type_name = "excel.OwnerFileEditorProcess", .strategy = Strategy::OwnerFile,
     .attempts = 20, .excel_name_check = true},
    {.key = "com.microsoft.Excel-SB", .type_name = "excel.EditorProcess", .strategy = Strategy::OfficeScripting,
     .collection = "workbooks", .office_name = OfficeName::FileName, .excel_name_check = true},
    {.key = "com.microsoft.Powerpoint", .type_name = "owner.OwnerFileEditorProcess", .strategy = Strategy::OwnerFile},
    {.key = "com.microsoft.Powerpoint-SB", .type_name = "powerpoint.EditorProcess",
     .strategy = Strategy::OfficeScripting, .collection = "presentations", .office_name = OfficeName::HfsForVersion14},
    {.key = "com.microsoft.Word", .type_name = "word.OwnerFileEditorProcess", .strategy = Strategy::OwnerFile,
     .owner_rule = OwnerRule::Word},
    {.key = "com.microsoft.Word-SB", .type_name = "word.EditorProcess", .strategy = Strategy::OfficeScripting,
     .collection = "documents", .office_name = OfficeName::Hfs},
    {.key = "com.adobe.Acrobat.Pro", .type_name = "acrobat.EditorProcess", .strategy = Strategy::Scripting,
     .open_by = OpenBy::OpenInvisible, .open_check = OpenCheck::FileAlias},
    {.key = "com.adobe.Reader", .type_name = "PIDEditorProcess"},
    {.key = "org.openoffice.script", .type_name = "PIDEditorProcess"},
    {.key = "org.libreoffice.script", .type_name = "PIDEditorProcess"},
    {.key = "PIDEditorProcess", .type_name = "PIDEditorProcess"},
};

}  // namespace

std::span<const EditorProfile> editors() { return kEditors; }

std::unique_ptr<EditorProcess> make_editor_process(std::string_view key, System system, EditorTarget target) {
  for (const auto& profile : kEditors) {
    // Every Strategy value has a case, so only a key missing from the table reaches the null
    // return.
    if (profile.key != key) continue;
    switch (profile.strategy) {
      case Strategy::ProcessId: return std::make_unique<PIDEditorProcess>(system, std::move(target));
      case Strategy::OwnerFile: return std::make_unique<OwnerFileEditorProcess>(system, std::move(target), profile);
      case Strategy::Scripting: return std::make_unique<SBEditorProcess>(system, std::move(target), profile);
      case Strategy::OfficeScripting:
        return std::make_unique<OfficeEditorProcess>(system, std::move(target), profile);
    }
  }
  return nullptr;
}

std::string extension_of(const fs::path& document) {
  auto name = document.filename().string();
  // The last dot counts: "a.tar.gz" gives ".gz", "README" gives "", and ".profile" gives the whole
  // name.
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string editor_key_for(const std::string& bundle_id, const std::string& extension) {
  // The comparisons are exact, so ".XLS" or ".PPT" keep the bundle id's own row.
  if (bundle_id == "com.microsoft.Excel" && extension == ".xls") return "com.microsoft.Excel-SB";
  if (bundle_id == "com.microsoft.Powerpoint" && extension == ".ppt") return "com.microsoft.Powerpoint-SB";
  return bundle_id;
}

EditorSelection select_editor(System system, const fs::path& document, const json& editors_setting) {
  EditorSelection out;
  out.target.document = document;
  auto extension = extension_of(document);
  std::optional<fs::path> app_path;
  std::string key;
  const json* entry = nullptr;
  if (editors_setting.is_object() && !extension.empty()) {
    auto it = editors_setting.find(extension);
    if (it != editors_setting.end() && it->is_object()) entry = &*it;
  }
  // The setting overrides the workspace only when both fields are strings. Otherwise the
  // application registered for the file is used, and the key later falls back to its bundle id.
  if (entry && entry->contains("Editor") && entry->contains("Executable") && (*entry)["Editor"].is_string() &&
      (*entry)["Executable"].is_string()) {
    app_path = fs::path((*entry)["Executable"].get<std::string>());
    key = (*entry)["Editor"].get<std::string>();
  } else {
    app_path = system.workspace->application_for_file(document);
  }
  if (!app_path) {
    out.error = LaunchResult::error("missing_editor");
    return out;
  }
  auto bundle = system.workspace->bundle_at(*app_path);
  if (!bundle) {
    main_logger()->error("select_editor: {} is no application bundle", app_path->string());
    out.error = LaunchResult::error("missing_editor");
    return out;
  }
  // An empty "Editor" string also falls back to the bundle id. editor_key_for then applies to
  // either source of the key.
  if (key.empty()) key = bundle->bundle_id;
  out.key = editor_key_for(key, extension);
  out.target.bundle_id = bundle->bundle_id;
  out.target.app_path = *app_path;
  out.process = make_editor_process(out.key, system, out.target);
  // A bundle whose key has no row gets "unsupported_editor" with the bundle's display name. The
  // key and target stay filled in.
  if (!out.process) out.error = LaunchResult::error("unsupported_editor", json{{"editor_name", bundle->name}});
  return out;
}

}  // namespace dovrin::darwin
