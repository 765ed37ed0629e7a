/*
 * Implements the automation-dispatch trackers. launch() creates the application object by ProgID,
 * retrying only while the application is busy in an input-synchronous call. It then asks the
 * object to open the document, retrying on failure, and raises the main window. Open checks get
 * the list of open document paths from the subclass and compare each path with the document's
 * names. Failed reads go through failure_meaning, so only a gone application counts as closed.
 * find_window also adopts the window's process as the watched pid and process, and
 * DocumentsEditorProcess fills the virtual members from a DispatchApplication row.
 */
#include "dovrin/win32/editors/com.hpp"

#include <cstdint>
#include <utility>

#include <spdlog/spdlog.h>

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/wide.hpp"
#include "dovrin/win32/window.hpp"

namespace dovrin::win32 {

namespace {

// The budgets at 1 s between tries: creation waits at most about 14 s, opening about 15 s and the
// window search about 9 s, because only the open loop pauses after its last failure.
constexpr int kCreateTries = 15;
constexpr int kOpenTries = 15;
constexpr int kWindowTries = 10;
constexpr double kRetryWait = 1.0;

// This busy code is the only creation failure that is retried.
constexpr HRESULT kCantCallOut =
    static_cast<HRESULT>(0x8001010D);  // RPC_E_CANTCALLOUT_ININPUTSYNCCALL

// The HRESULT as the signed 32-bit number the launch result carries.
std::int32_t signed_code(HRESULT code) {
  // Reinterprets the bits rather than the value, so a code with the top bit set comes out
  // negative; for example, 0x80000000 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
}

// Joins the code's text and the extra info with one space. With empty info, only the code's text
// is returned.
std::string failure_text(HRESULT code, const std::wstring& info) {
  return hresult_text(code) + (info.empty() ? "" : " " + narrow(info));
}

}  // namespace

// Every class other than gone, including any class added later, keeps the document open.
FailureMeaning failure_meaning(HRESULT code) {
  // Busy, a member not known yet, a failure inside the application: ask again at the next check.
  return classify_failure(code) == CallFailure::gone ? FailureMeaning::closed
                                                     : FailureMeaning::open;
}

// doc_ and os_adapter_ are kept as references, so both must outlive the tracker.
COMEditorProcess::COMEditorProcess(Document& doc, OSAdapter& os_adapter,
                                   std::optional<std::filesystem::path> /*executable*/)
    : EditorProcess(doc.filename), doc_(doc), os_adapter_(os_adapter) {}

const DocumentNames& COMEditorProcess::document_names() {
  // The names are built on first use and rebuilt whenever doc_.filename no longer equals the
  // cached path. Otherwise the cached names are reused.
  if (!names_ || names_->path != doc_.filename.wstring()) {
    names_.emplace(doc_.filename);
  }
  return *names_;
}

LaunchResult COMEditorProcess::launch() {
  const std::wstring progid = app_name();
  HRESULT code = E_FAIL;
  for (int attempt = 1; attempt <= kCreateTries; ++attempt) {
    app_ = Automation::create(progid, &code);
    // The loop ends on success or on any failure other than the busy code.
    if (app_ || code != kCantCallOut) {
      break;
    }
    main_logger()->info("COMEditorProcess#launch() {} busy [attempt={}]", narrow(progid), attempt);
    // There is no pause after the last try, so 15 tries wait 14 times.
    if (attempt < kCreateTries) {
      pause(kRetryWait);
    }
  }
  if (!app_) {
    main_logger()->warn("COMEditorProcess#launch() -> error [Could not create {}: {}]",
                        narrow(progid), hresult_text(code));
    return LaunchResult::error();
  }
  main_logger()->info("Created COM object {}", narrow(progid));

  // Only the last attempt's details are reported, because each failed try replaces failure.
  nlohmann::json failure = nlohmann::json::object();
  bool opened = false;
  for (int attempt = 1; attempt <= kOpenTries && !opened; ++attempt) {
    AutomationResult result = open_document(doc_.filename.wstring());
    if (result.ok()) {
      opened = true;
      break;
    }
    // An unknown member name is reported by its info alone. Other failures add the code as
    // winerror, and an exception with a nonzero scode also adds that scode.
    if (result.code == DISP_E_UNKNOWNNAME) {
      failure = {{"info", narrow(result.info)}};
    } else {
      failure = {{"winerror", signed_code(result.code)}, {"info", narrow(result.info)}};
      if (result.code == DISP_E_EXCEPTION && result.scode != S_OK) {
        failure["scode"] = signed_code(result.scode);
      }
    }
    main_logger()->info("COMEditorProcess#open_document() failed [attempt={}, error={}]", attempt,
                        failure_text(result.code, result.info));
    pause(kRetryWait);  // after every failure, the last one included
  }
  if (!opened) {
    main_logger()->warn("COMEditorProcess#launch() -> error [open_document_failed]");
    return LaunchResult::error("open_document_failed", std::move(failure));
  }
  // The application is only raised after a successful open, so a failed open never shows it.
  show();
  main_logger()->info("COMEditorProcess#launch() -> ok");
  return LaunchResult::ok();
}

void COMEditorProcess::show() {
  // The base class has no window class, so for it only the Visible put runs.
  if (const wchar_t* classname = window_classname()) {
    main_logger()->info("Finding {} window.", narrow(classname));
    if (HWND window = find_window(classname)) {
      bring_window_to_top(window);
    }
  }
  // A failed Visible put is only logged, and the launch still counts as ok.
  AutomationResult shown = app_.put(visible_member(), Variant(true));
  if (!shown.ok()) {
    main_logger()->info("COMEditorProcess#show() Visible not set [{}]",
                        failure_text(shown.code, shown.info));
  }
}

// Takes the first window of the class with any title.
HWND find_window_of_class(const wchar_t* classname) {
  for (int attempt = 1; attempt <= kWindowTries; ++attempt) {
    if (HWND window = FindWindowW(classname, nullptr)) {
      return window;
    }
    if (attempt < kWindowTries) {
      pause(kRetryWait);
    }
  }
  main_logger()->warn("Could not find a window.");
  return nullptr;
}

HWND COMEditorProcess::find_window(const wchar_t* classname) {
  HWND window = find_window_of_class(classname);
  DWORD pid = 0;
  // GetWindowThreadProcessId answers 0 on failure, so a pid is taken only from a found window with
  // a nonzero id. process_ is replaced only when the process could be opened; otherwise the
  // previous handle stays.
  if (window != nullptr && GetWindowThreadProcessId(window, &pid) != 0 && pid != 0) {
    pid_ = static_cast<long>(pid);
    if (auto process = process_table().open(pid)) {
      process_ = std::move(process);
    }
  }
  return window;
}

void COMEditorProcess::bring_window_to_top(HWND window) {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr || foreground != window) {
    // Setting topmost and then clearing it lifts the window above the others without leaving it
    // always on top.
    for (HWND order : {HWND_NOTOPMOST, HWND_TOPMOST, HWND_NOTOPMOST}) {
      SetWindowPos(window, order, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    }
  }
}

bool COMEditorProcess::doc_in_open_files() {
  if (!app_) {
    // The launch got no automation object, so nothing can ever show the document open: the
    // document is let go, so that its lock is released rather than held for ever.
    main_logger()->info("COMEditorProcess#doc_in_open_files() -> False [no automation object]");
    return false;
  }
  // wrong_type must be checked before the code, because a wrong-kind list keeps code S_OK and may
  // hold paths gathered before the bad answer. Without this check, such a partial list could still
  // match the document.
  DocumentList list = open_documents_list();
  if (list.wrong_type) {
    main_logger()->info("COMEditorProcess#doc_in_open_files() -> False [unexpected answer: {}]",
                        narrow(list.info));
    return false;
  }
  if (FAILED(list.code)) {
    bool open = failure_meaning(list.code) == FailureMeaning::open;
    main_logger()->info("COMEditorProcess#doc_in_open_files() -> {} [{}]", open ? "True" : "False",
                        failure_text(list.code, list.info));
    return open;
  }
  // The first listed path that matches one of the document's names answers true.
  for (const auto& name : list.paths) {
    if (document_names().names(name)) {
      return true;
    }
  }
  // The comma-separated list is built only for the log, for example "a.ai, b.ai".
  std::string names;
  for (const auto& name : list.paths) {
    names += (names.empty() ? "" : ", ") + narrow(name);
  }
  main_logger()->info("COMEditorProcess#doc_in_open_files() -> False [filename={}, open=[{}]]",
                      narrow(doc_.filename.wstring()), names);
  return false;
}

bool COMEditorProcess::is_alive() {
  if (!app_) {
    return false;
  }
  // A failed read of Visible follows failure_meaning, so a busy application counts as alive. A
  // value that is not a flag counts as not alive.
  AutomationResult visible = app_.get(visible_member());
  if (!visible.ok()) {
    return failure_meaning(visible.code) == FailureMeaning::open;
  }
  return visible.value.flag().value_or(false);
}

// progid_ copies the row's wstring_view into a wstring so that app_name() can hand out a
// null-terminated c_str. application_ refers to the row, which must outlive the tracker.
DocumentsEditorProcess::DocumentsEditorProcess(Document& doc, OSAdapter& os_adapter,
                                               std::optional<std::filesystem::path> executable,
                                               const DispatchApplication& application)
    : COMEditorProcess(doc, os_adapter, std::move(executable)),
      application_(application),
      progid_(application.progid) {}

// Unlike the base show(), this makes no Visible put; only the window is raised.
void DocumentsEditorProcess::show() {
  main_logger()->info("Finding {} window.", narrow(application_.window_classname));
  if (HWND window = find_window(application_.window_classname)) {
    bring_window_to_top(window);
  }
}

AutomationResult DocumentsEditorProcess::open_document(const std::wstring& filename) {
  // The path is the open member's only argument.
  return app_.call(application_.open, {Variant(filename)});
}

DocumentList DocumentsEditorProcess::open_documents_list() {
  DocumentList list;
  // Both helpers record the failing member and return the list by value, keeping any paths
  // gathered so far.
  auto failed = [&list](const AutomationResult& result, const wchar_t* member) {
    list.code = result.code;
    list.info = std::wstring(member) + L": " + (result.info.empty() ? L"failed" : result.info);
    return list;
  };
  auto wrong = [&list](const wchar_t* member) {
    list.wrong_type = true;
    list.info = std::wstring(member) + L" answered a value of another kind";
    return list;
  };

  // The walk reads the documents collection, then its count, then Item(i) for each i and each
  // item's full name. The first failure or answer of the wrong kind ends it.
  AutomationResult documents_result = app_.get(application_.documents);
  if (!documents_result.ok()) {
    return failed(documents_result, application_.documents);
  }
  Automation documents = documents_result.object();
  if (!documents) {
    return wrong(application_.documents);
  }
  AutomationResult count_result = documents.get(application_.count);
  if (!count_result.ok()) {
    return failed(count_result, application_.count);
  }
  std::optional<long> count = count_result.value.number();
  if (!count) {
    return wrong(application_.count);
  }
  // Items are 1-based: a count of 3 reads Item(1), Item(2) and Item(3). A count of 0 or less reads
  // nothing and gives an empty list with code S_OK.
  for (long i = 1; i <= *count; ++i) {
    AutomationResult item_result = documents.get(application_.item, {Variant(i)});
    if (!item_result.ok()) {
      return failed(item_result, application_.item);
    }
    Automation item = item_result.object();
    if (!item) {
      return wrong(application_.item);
    }
    AutomationResult name_result = item.get(application_.full_name);
    if (!name_result.ok()) {
      return failed(name_result, application_.full_name);
    }
    std::optional<std::wstring> name = name_result.value.text();
    if (!name) {
      return wrong(application_.full_name);
    }
    list.paths.push_back(std::move(*name));
  }
  return list;
}

}  // namespace dovrin::win32
