/*
 * Holds the process-id family's shared machinery. Polling and pausing go through one replaceable
 * wait. The editor for a document comes from its file association. A document's path is turned
 * into normal, UNC and kernel device forms, because a process's open-file list names files by
 * device path. PIDEditorProcess resolves the executable and these forms at construction. Its
 * launch runs pre_open_document, open_document (a ShellExecuteEx start), up to ten
 * find_doc_process polls and then show. doc_in_open_files checks the watched process's open files
 * against the device name.
 */
#include "dovrin/win32/editors/pid.hpp"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include <shellapi.h>
#include <shlwapi.h>
#include <spdlog/spdlog.h>
#include <winnetwk.h>

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"
#include "dovrin/win32/window.hpp"

namespace dovrin::win32 {

namespace fs = std::filesystem;

namespace {

PollWait& poll_wait() {
  // A function-local static initialized on first use; it is shared by every pause, poll and
  // poll_for_window in the program.
  static PollWait wait = wait_answering_sent_messages;
  return wait;
}

}  // namespace

void set_poll_wait(PollWait wait) {
  // An empty wait restores the default instead of leaving a wait that cannot be called.
  poll_wait() = wait ? std::move(wait) : PollWait(wait_answering_sent_messages);
}

void pause(double seconds) {
  poll_wait()(seconds);
}

// Checks first and waits only between checks, never after the last one. After failed check i it
// waits min(cap, 0.5·1.5^i): 0.5, 0.75, 1.125 s and so on. With polls ≤ 0, check is never called
// and the result is false.
bool poll(int polls, const std::function<bool()>& check, double cap) {
  for (int i = 0; i < polls; ++i) {
    if (check()) {
      return true;
    }
    if (i + 1 < polls) {
      poll_wait()(std::min(cap, 0.5 * std::pow(1.5, i)));
    }
  }
  return false;
}

std::wstring extension_of(const fs::path& filename) {
  // Only the file name is searched, so a dot in a directory does not count. "a.tar.gz" gives
  // ".gz", "README" gives an empty string, and ".bashrc" gives ".bashrc".
  std::wstring name = filename.filename().wstring();
  auto dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

bool Association::none() const {
  // A failed query, an empty program, or shell32.dll or OpenWith.exe as the program all count as
  // no associated program.
  if (result != S_OK || program.empty()) {
    return true;
  }
  std::wstring name = program.filename().wstring();
  return same_name(name, L"shell32.dll") || same_name(name, L"OpenWith.exe");
}

Association query_association(const std::wstring& extension, ASSOCF flags) {
  // The result must fit in 512 characters; if it does not, the call does not return S_OK, and
  // none() then reports no program.
  wchar_t buffer[512];
  DWORD size = 512;
  Association answer;
  answer.result =
      AssocQueryStringW(flags, ASSOCSTR_EXECUTABLE, extension.c_str(), nullptr, buffer, &size);
  if (answer.result == S_OK) {
    answer.program = fs::path(buffer);
  }
  return answer;
}

std::optional<fs::path> find_executable(const fs::path& document) {
  std::wstring extension = extension_of(document);
  // A document without an extension has no association to look up.
  if (extension.empty()) {
    return std::nullopt;
  }
  Association association = query_association(extension);
  if (association.none()) {
    return std::nullopt;
  }
  return association.program;
}

namespace {

std::optional<std::wstring> system_universal_name(const std::wstring& path) {
  std::vector<BYTE> buffer(4096);
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD result =
      WNetGetUniversalNameW(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
  // Retried once with the size that the first call reported; any failure, including that of a path
  // that is not on a network drive, gives nothing.
  if (result == ERROR_MORE_DATA) {
    buffer.resize(size);
    result = WNetGetUniversalNameW(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
  }
  if (result != NO_ERROR) {
    return std::nullopt;
  }
  auto* info = reinterpret_cast<UNIVERSAL_NAME_INFOW*>(buffer.data());
  if (info->lpUniversalName == nullptr) {
    return std::nullopt;
  }
  return std::wstring(info->lpUniversalName);
}

std::optional<std::wstring> system_volume_path(const std::wstring& path) {
  // Sized for the longest extended-length path and cut at the first terminator.
  std::wstring out(32768, L'\0');
  if (!GetVolumePathNameW(path.c_str(), out.data(), static_cast<DWORD>(out.size()))) {
    return std::nullopt;
  }
  out.resize(wcslen(out.c_str()));
  return out;
}

std::optional<std::wstring> system_volume_name(const std::wstring& volume_path) {
  wchar_t out[MAX_PATH];
  if (!GetVolumeNameForVolumeMountPointW(volume_path.c_str(), out, MAX_PATH)) {
    return std::nullopt;
  }
  return std::wstring(out);
}

std::optional<std::wstring> system_dos_device(const std::wstring& name) {
  std::wstring out(32768, L'\0');
  if (QueryDosDeviceW(name.c_str(), out.data(), static_cast<DWORD>(out.size())) == 0) {
    return std::nullopt;
  }
  out.resize(wcslen(out.c_str()));  // the first of the names it gives
  return out;
}

bool contains_name(const std::vector<std::wstring>& names, const std::wstring& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::wstring& each) { return same_name(each, name); });
}

std::string pids_text(const std::vector<DWORD>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(pids[i]);
  }
  return out + "]";
}

std::string names_text(const std::vector<std::wstring>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i ? ", " : "") + narrow(names[i]);
  }
  return out + "]";
}

}  // namespace

PathQueries PathQueries::system() {
  return {system_universal_name, system_volume_path, system_volume_name, system_dos_device};
}

// Delegates with the UNC form found through the system queries for the normalized path.
DocumentNames::DocumentNames(const fs::path& document)
    : DocumentNames(document, path_forms(normal_path(document)).unc) {}

DocumentNames::DocumentNames(const fs::path& document, std::optional<std::wstring> unc_form)
    : path(document.wstring()), normal(normal_path(document)), unc(std::move(unc_form)) {}

bool DocumentNames::names(const std::wstring& name) const {
  return same_name(name, path) || same_name(name, normal) || (unc && same_name(name, *unc));
}

// Makes the path absolute, then expands short 8.3 components. A failure at either step returns the
// last form obtained; for example, a file that does not exist fails GetLongPathNameW and gives the
// full path.
std::wstring normal_path(const fs::path& path) {
  std::wstring given = fs::path(path).make_preferred().wstring();
  std::wstring full(32768, L'\0');
  DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) {
    return given;
  }
  full.resize(n);
  std::wstring long_form(32768, L'\0');
  n = GetLongPathNameW(full.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
  if (n == 0 || n >= long_form.size()) {
    return full;
  }
  long_form.resize(n);
  return long_form;
}

std::wstring mup_device_name(const std::wstring& unc) {
  // Drops one of the two leading backslashes: "\\server\share\a.docx" gives
  // "\Device\Mup\server\share\a.docx". `unc` must not be empty.
  return L"\\Device\\Mup" + unc.substr(1);
}

std::optional<std::wstring> dos_device_query(const std::wstring& volume_name) {
  // "\\?\Volume{X}\" gives "Volume{X}"; at least one character must lie between the prefix and the
  // trailing backslash.
  if (volume_name.size() <= 5 || !volume_name.starts_with(L"\\\\?\\") ||
      !volume_name.ends_with(L"\\")) {
    return std::nullopt;
  }
  return volume_name.substr(4, volume_name.size() - 5);
}

std::optional<std::wstring> with_device(const std::wstring& path, const std::wstring& volume_path,
                                        const std::wstring& device) {
  std::wstring volume = volume_path;
  if (volume.ends_with(L"\\")) {
    volume.pop_back();
  }
  // The path must start with the volume (compared by same_name) and continue with a backslash or
  // end there, so "C:\mnt\xy" does not match volume "C:\mnt\x\". For example, "C:\docs\a.txt" with
  // "C:\" and "\Device\HarddiskVolume3" gives "\Device\HarddiskVolume3\docs\a.txt".
  if (volume.empty() || path.size() < volume.size() ||
      !same_name(std::wstring_view(path).substr(0, volume.size()), volume) ||
      (path.size() > volume.size() && path[volume.size()] != L'\\')) {
    return std::nullopt;
  }
  return device + path.substr(volume.size());
}

// A path starting with "\\" is its own UNC form; otherwise a mapped drive yields one through
// universal_name. Any UNC form gives a Mup device name at once. Other paths go from volume path to
// volume name to DOS device, and a failure at any step leaves the device name empty. Only
// universal_name is checked for null before it is called.
PathForms path_forms(const std::wstring& path, const PathQueries& queries) {
  PathForms forms;
  if (path.starts_with(L"\\\\")) {
    forms.unc = path;
  } else if (queries.universal_name) {
    forms.unc = queries.universal_name(path);
  }
  if (forms.unc) {
    forms.device = mup_device_name(*forms.unc);
    return forms;
  }
  auto volume = queries.volume_path(path);
  if (!volume) {
    return forms;
  }
  auto name = queries.volume_name(*volume);
  auto query = name ? dos_device_query(*name) : std::nullopt;
  auto device = query ? queries.dos_device(*query) : std::nullopt;
  if (device) {
    forms.device = with_device(path, *volume, *device);
  }
  return forms;
}

// An absent or empty executable falls back to the document's association. If the long form cannot
// be had, the path is kept as given; the short form stays empty when GetShortPathNameW fails.
ExecutableForms executable_forms(std::optional<fs::path> given, const fs::path& document) {
  if (!given || given->empty()) {
    given = find_executable(document);
  }
  ExecutableForms forms;
  if (!given) {
    return forms;
  }
  std::wstring path = given->wstring();
  std::wstring long_form(32768, L'\0');
  DWORD n = GetLongPathNameW(path.c_str(), long_form.data(), 32768);
  forms.executable = (n > 0 && n < 32768) ? fs::path(long_form.substr(0, n)) : *given;
  std::wstring short_form(32768, L'\0');
  n = GetShortPathNameW(path.c_str(), short_form.data(), 32768);
  if (n > 0 && n < 32768) {
    forms.short_executable = short_form.substr(0, n);
  }
  return forms;
}

bool start_on_document(const fs::path& executable, const fs::path& document, HANDLE* process) {
  // Both paths are quoted so that spaces do not split them into several arguments.
  std::wstring file = L"\"" + executable.wstring() + L"\"";
  std::wstring parameters = L"\"" + document.wstring() + L"\"";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOW;
  *process = nullptr;
  if (!ShellExecuteExW(&info)) {
    return false;
  }
  *process = info.hProcess;
  return true;
}

HWND poll_for_window(const wchar_t* classname, const wchar_t* title) {
  HWND found = nullptr;
  // Five tries, with at most four pauses between them.
  poll(5, [&] {
    found = FindWindowW(classname, title);
    return found != nullptr;
  });
  if (found == nullptr) {
    main_logger()->warn("Could not find a window.");
  }
  return found;
}

void raise_window(HWND window) {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr || foreground != window) {
    main_logger()->info("Application window not on top. Bringing to foreground...");
    // The sequence ends with HWND_NOTOPMOST, so the window is lifted above the others without
    // staying always on top; SWP_NOSIZE and SWP_NOMOVE keep its size and place.
    for (HWND order : {HWND_NOTOPMOST, HWND_TOPMOST, HWND_NOTOPMOST}) {
      SetWindowPos(window, order, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    }
  }
}

PIDEditorProcess::PIDEditorProcess(Document& doc, OSAdapter& os_adapter,
                                   std::optional<fs::path> executable)
    : EditorProcess(doc.filename), doc_(doc), os_adapter_(os_adapter) {
  ExecutableForms forms_of_executable = executable_forms(std::move(executable), doc.filename);
  executable_ = std::move(forms_of_executable.executable);
  short_executable_ = std::move(forms_of_executable.short_executable);
  // The forms are computed once from the normalized name, and names_ is seeded with the same UNC
  // form, so the first document_names call runs no query again.
  PathForms forms = path_forms(normal_path(doc.filename));
  unc_path_ = std::move(forms.unc);
  device_name_ = std::move(forms.device);
  names_.emplace(doc.filename, unc_path_);
  auto log = main_logger();
  auto text = [](const std::optional<std::wstring>& value) {
    return value ? narrow(*value) : std::string("None");
  };
  log->info("PIDEditorProcess() executable: {}",
            executable_ ? narrow(executable_->wstring()) : "None");
  log->info("PIDEditorProcess() short executable: {}", narrow(short_executable_));
  log->info("PIDEditorProcess() unc path: {}", text(unc_path_));
  log->info("PIDEditorProcess() device name: {}", text(device_name_));
}

PIDEditorProcess::~PIDEditorProcess() = default;

const DocumentNames& PIDEditorProcess::document_names() {
  // Rebuilt with fresh system queries only when the document's file name no longer equals the one
  // the names were built from.
  if (!names_ || names_->path != doc_.filename.wstring()) {
    names_.emplace(doc_.filename);
  }
  return *names_;
}

void PIDEditorProcess::watch_started(HANDLE process) {
  process_ = process_table().adopt(process);
  // Cleared first, so an adoption that fails or yields id 0 leaves no stale id behind.
  pid_.reset();
  if (process_ && process_->id() != 0) {
    pid_ = static_cast<long>(process_->id());
  }
}

bool PIDEditorProcess::open_document() {
  HANDLE started = nullptr;
  // executable_ must be set; launch returns missing_editor before this is called.
  if (!start_on_document(*executable_, doc_.filename, &started)) {
    main_logger()->error("PIDEditorProcess#launch() -> [failed, error={}]", GetLastError());
    return false;
  }
  // The handle is kept (rather than the id alone) so that a reused process id is never
  // mistaken for the editor.
  watch_started(started);
  if (!process_) {
    // The shell handed the document to a running instance: it is looked for by its executable.
    main_logger()->info("PIDEditorProcess#launch() -> [ok, no process from the shell]");
    return true;
  }
  main_logger()->info("PIDEditorProcess#launch() -> [ok, pid={}]", pid_ ? *pid_ : -1);
  return true;
}

LaunchResult PIDEditorProcess::launch() {
  if (!executable_) {
    return LaunchResult::error("missing_editor");
  }
  LaunchResult pre = pre_open_document();
  if (!pre.is_ok()) {
    return pre;
  }
  if (!open_document()) {
    return LaunchResult::error();
  }
  // A started process that is gone already failed, unless it handed the document to an
  // instance that has it by now. Without a process from the shell the polls look for one.
  if (process_ && !process_->running() && !find_doc_process()) {
    main_logger()->error("PIDEditorProcess#launch() -> [failed, process gone]");
    return LaunchResult::error();
  }
  // Ten tries of find_doc_process at the default cap; show runs only after a match.
  if (poll(10, [this] { return find_doc_process(); })) {
    show();
    return LaunchResult::ok();
  }
  main_logger()->info("PIDEditorProcess#launch() -> [ok, doc_in_open_files=False]");
  return LaunchResult::error("document_open_timeout");
}

bool PIDEditorProcess::find_doc_process() {
  auto log = main_logger();
  std::vector<DWORD> candidates;
  // A gone or absent started process makes every process of this user running the executable (long
  // or short form) a candidate; otherwise the started process and its children are the candidates.
  if (!process_ || !process_->running()) {
    log->info("PIDEditorProcess#find_doc_process() process {} not running.",
              pid_ ? std::to_string(*pid_) : "None");
    for (const auto& entry :
         user_processes_of(executable_ ? executable_->wstring() : L"", short_executable_)) {
      candidates.push_back(entry.pid);
    }
  } else {
    candidates.push_back(process_->id());
    for (const auto& child : children_of(process_->id())) {
      candidates.push_back(child.pid);
    }
  }
  log->info("PIDEditorProcess#find_doc_process() checking processes {}", pids_text(candidates));
  for (DWORD candidate : candidates) {
    auto files = open_files_of(candidate);
    // Without a device name nothing ever matches. The started process's own handle is moved over
    // rather than reopened, and a candidate that cannot be opened is skipped.
    if (files && device_name_ && contains_name(*files, *device_name_)) {
      auto held = (process_ && process_->id() == candidate) ? std::move(process_)
                                                            : process_table().open(candidate);
      if (held) {
        process_ = std::move(held);
        pid_ = static_cast<long>(candidate);
        log->info("PIDEditorProcess#find_doc_process() -> True [pid={}]", candidate);
        return true;
      }
    }
    log->debug("PIDEditorProcess#find_doc_process() open files for process {}: {}", candidate,
               files ? names_text(*files) : "None");
  }
  log->info("PIDEditorProcess#find_doc_process() -> False");
  return false;
}

bool PIDEditorProcess::doc_in_open_files() {
  auto log = main_logger();
  long id = pid_ ? *pid_ : -1;
  std::optional<std::vector<std::wstring>> files;
  // Only a running watched process is asked; in check_dir() mode its open files are matched
  // against the document's directory instead of the file.
  if (process_ && process_->running()) {
    files = open_files_of(process_->id(), check_dir());
  }
  if (!files) {
    log->info("PIDEditorProcess#doc_in_open_files() -> [NoSuchProcess, pid={}]", id);
    return false;
  }
  std::optional<std::wstring> target = device_name_;
  if (target && check_dir()) {
    target = directory_part(*target);
  }
  if (target && contains_name(*files, *target)) {
    first_check_ = true;
    log->info("PIDEditorProcess#doc_in_open_files() -> [True, pid={}]", id);
    return true;
  }
  // first_check_ is set on every hit and cleared by a tolerated miss, so the sequence hit, miss,
  // miss gives true, true, false.
  if (check_again() && first_check_) {
    first_check_ = false;
    log->info("PIDEditorProcess#doc_in_open_files() -> [True, pid={}, check_again=True]", id);
    return true;
  }
  log->info("PIDEditorProcess#doc_in_open_files() -> [False, pid={}]", id);
  return false;
}

bool PIDEditorProcess::is_alive() {
  return process_ && process_->running();
}

void PIDEditorProcess::show() {
  const wchar_t* classname = window_classname();
  // Without a class there is no window search at all, so the find_window polls are not spent.
  if (classname == nullptr || *classname == L'\0') {
    return;
  }
  if (HWND window = find_window(classname)) {
    bring_window_to_top(window);
  }
}

HWND PIDEditorProcess::find_window(const wchar_t* classname, const wchar_t* title) {
  return poll_for_window(classname, title);
}

void PIDEditorProcess::bring_window_to_top(HWND window) {
  raise_window(window);
}

}  // namespace dovrin::win32
