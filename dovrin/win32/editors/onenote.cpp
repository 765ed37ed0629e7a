/*
 * Tracks OneNote through its automation interface. Before the start, pre_open_document reads the
 * executable's version to choose the ProgID and schema, loads the type library's IApplication, and
 * records whether OneNote was already running. find_process then settles on the process to watch:
 * either the started one or the owner of OneNote's main window. Each check creates an application
 * object and calls GetHierarchy. section_paths parses the XML with libxml2, and doc_in_open_files
 * matches the section paths against the document's names.
 */
#include "dovrin/win32/editors/onenote.hpp"

#include <memory>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "dovrin/document.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/editors/version.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32::onenote {

namespace fs = std::filesystem;

// Versions below 15 take the older ProgID and namespace: 14.0 gives "OneNote.Application.14",
// while 15.0 and 16.0 both give "OneNote.Application.15".
Profile profile_for(double version) {
  if (version < 15) {
    return {L"OneNote.Application.14", "http://schemas.microsoft.com/office/onenote/2010/onenote"};
  }
  return {L"OneNote.Application.15", "http://schemas.microsoft.com/office/onenote/2013/onenote"};
}

namespace {

// Deleter for the unique_ptr in section_paths, so the parsed tree is freed on every return path.
struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

const char* chars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}

// Walks each sibling and recurses into the children of every element, including matched Sections,
// so nested sections are found too. An element counts only if its local name is "Section" and its
// namespace URI equals `ns`; a Section without a namespace is skipped. The attribute copy from
// xmlGetNoNsProp is allocated by libxml2 and is freed right after widening.
void collect_sections(const xmlNode* node, const std::string& ns,
                      std::vector<std::wstring>* paths) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) {
      continue;
    }
    if (std::string_view(chars(node->name)) == "Section" && node->ns != nullptr &&
        node->ns->href != nullptr && ns == chars(node->ns->href)) {
      if (xmlChar* path = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("path"))) {
        paths->push_back(widen(chars(path)));
        xmlFree(path);
      }
    }
    collect_sections(node->children, ns, paths);
  }
}

// The version as the user reads it ("16.0").
std::string version_text(double version) {
  auto major = static_cast<int>(version);
  // `version` holds major plus minor/65536, and the +0.5 rounds away floating error. For example,
  // major 16 with minor 3 is 16.0000457…, which gives minor 3 and the text "16.3".
  auto minor = static_cast<int>((version - major) * 65536 + 0.5);
  return fmt::format("{}.{}", major, minor);
}

}  // namespace

std::optional<std::vector<std::wstring>> section_paths(const std::wstring& hierarchy,
                                                       const std::string& ns) {
  // The narrowed text is handed to the parser declared as UTF-8.
  std::string text = narrow(hierarchy);
  // No network access, no entity expansion, no DTD loading.
  std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Not well-formed XML gives nothing, unlike a well-formed hierarchy without sections, which
  // gives an empty list.
  if (!doc) {
    return std::nullopt;
  }
  std::vector<std::wstring> paths;
  collect_sections(xmlDocGetRootElement(doc.get()), ns, &paths);
  return paths;
}

EditorProcess::EditorProcess(Document& doc, OSAdapter& os_adapter,
                             std::optional<fs::path> executable)
    : PIDEditorProcess(doc, os_adapter, std::move(executable)), profile_(profile_for(16)) {}

EditorProcess::~EditorProcess() {
  // application_ is set only by a successful pre_open_document; otherwise it stays null.
  if (application_ != nullptr) {
    application_->Release();
  }
}

LaunchResult EditorProcess::pre_open_document() {
  auto log = main_logger();
  // An executable without a version resource is taken for a current OneNote.
  auto version = file_version(*executable_);
  // The version's high word is the major version and its low word the minor, so a 15.x executable
  // gets the version 15 profile.
  version_ = version ? static_cast<double>(version->ms) / 65536.0 : 16.0;
  profile_ = profile_for(version_);

  HRESULT code = S_OK;
  library_ = TypeLibrary::load(kTypeLibrary, kTypeLibraryMajor, kTypeLibraryMinor, &code);
  // The load is retried exactly once, and only when the first attempt reports file not found; any
  // other failure goes straight to the alert.
  if (!library_ && code == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    library_ = TypeLibrary::load(kTypeLibrary, kTypeLibraryMajor, kTypeLibraryMinor, &code);
  }
  if (library_) {
    application_ = library_.interface_named(L"IApplication");
  } else {
    log->error("Error getting typelib module. [{}]", hresult_text(code));
  }
  // Reached both when the library failed to load and when it has no IApplication; either way the
  // launch ends before anything is started.
  if (application_ == nullptr) {
    os_adapter_.alert(_("Unsupported version"),
                      fmt::format(fmt::runtime(_("This version of OneNote is currently not "
                                                 "supported.\nDetected version: {version}")),
                                  fmt::arg("version", version_text(version_))));
    return LaunchResult::error();
  }
  // When OneNote already ran for this user, the new start only hands the section over, so
  // find_process must not rely on the started process.
  was_running_before_ = !user_processes_of(executable_->wstring(), short_executable_).empty();
  return LaunchResult::ok();
}

std::optional<std::vector<std::wstring>> EditorProcess::open_documents_list() {
  // OneNote needs a moment after a section is handed to it before its hierarchy shows it.
  pause(0.2);
  HRESULT code = S_OK;
  // A new application object for every listing, released right after it.
  TypedObject application = TypedObject::create(profile_.app_name, application_, &code);
  if (!application) {
    main_logger()->debug("onenote.EditorProcess->doc_in_open_files() COMError={}",
                         hresult_text(code));
    return std::nullopt;
  }
  // All notebooks, down to their sections.
  AutomationResult hierarchy =
      application.call(L"GetHierarchy", {Variant(std::wstring()), Variant(3L)}, true);
  if (!hierarchy.ok()) {
    main_logger()->debug("onenote.EditorProcess->doc_in_open_files() COMError={} {}",
                         hresult_text(hierarchy.code), narrow(hierarchy.info));
    return std::nullopt;
  }
  // A result that is not text becomes an empty string, which is not well-formed XML and so also
  // gives nothing.
  auto paths = section_paths(hierarchy.value.text().value_or(L""), profile_.ns);
  if (!paths) {
    main_logger()->debug("onenote.EditorProcess->doc_in_open_files() the hierarchy is no XML");
  }
  return paths;
}

// is_open passes true, so an unreachable OneNote keeps the document open; find_doc_process passes
// false. A section matches when it equals the document's given, normal or UNC form.
bool EditorProcess::doc_in_open_files(bool on_failure) {
  auto docs = open_documents_list();
  if (!docs) {
    return on_failure;
  }
  std::string listed;
  for (const auto& each : *docs) {
    listed += (listed.empty() ? "" : ", ") + narrow(each);
  }
  main_logger()->debug("onenote.EditorProcess->doc_in_open_files() docs=[{}]", listed);
  for (const auto& each : *docs) {
    if (document_names().names(each)) {
      return true;
    }
  }
  return false;
}

bool EditorProcess::find_process() {
  auto log = main_logger();
  // The started process is used only when OneNote was not running before and that process still
  // runs; a null process_ counts as not alive.
  if (!was_running_before_ && is_alive()) {
    log->info("onenote.EditorProcess#find_process() -> True [pid={}].", process_->id());
    return true;
  }
  log->info("onenote.EditorProcess#find_process() process {} not running.",
            pid_ ? std::to_string(*pid_) : "None");
  // Otherwise the watched process is taken from the "Framework::CFrame" window, found through
  // find_window's polls.
  HWND window = find_window(window_classname());
  if (window == nullptr) {
    return false;
  }
  DWORD pid = 0;
  // GetWindowThreadProcessId returns 0 on failure, and a zero id is refused too.
  if (GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) {
    return false;
  }
  auto held = process_table().open(pid);
  if (!held) {
    return false;
  }
  // Replaces whatever process was watched before, and pid_ follows it.
  process_ = std::move(held);
  pid_ = static_cast<long>(pid);
  log->info("onenote.EditorProcess#find_process() -> True [pid={}].", pid);
  return true;
}

bool EditorProcess::find_doc_process() {
  // While the launch polls, a OneNote that cannot be asked has not got the section yet.
  bool found = find_process() && doc_in_open_files(false);
  main_logger()->info("onenote.EditorProcess#find_doc_process() -> {}", found ? "True" : "False");
  return found;
}

bool EditorProcess::is_open() {
  // A busy OneNote never ends the editing; a OneNote that has gone does.
  return is_alive() && doc_in_open_files(true);
}

}  // namespace dovrin::win32::onenote
