/*
 * Implements the platform adapter on top of the hidden main window. Message boxes and dialogs take
 * that window as owner while it is still alive, notifications become balloons on its notification
 * icon, and transfer progress becomes its tooltip. An editor is chosen from per-extension registry
 * settings when both names are set, and otherwise from the shell's file-type association. Either
 * way it is built from the editor table and stored on the document, so a later launch brings it
 * forward instead of starting it again. Viewers, web addresses and folders go through
 * ShellExecute, with runnable file types and non-web addresses refused. Moving a file to the
 * recycle bin retries with growing waits, and both the shell call and the wait can be replaced
 * through set_trash_operation.
 */
#include "dovrin/win32/os_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <spdlog/spdlog.h>

#include "dovrin/controller.hpp"
#include "dovrin/document.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"
#include "dovrin/win32/app_data.hpp"
#include "dovrin/win32/checkin_dialog.hpp"
#include "dovrin/win32/credentials.hpp"
#include "dovrin/win32/editors/com.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/mail.hpp"
#include "dovrin/win32/main_window.hpp"
#include "dovrin/win32/settings.hpp"
#include "dovrin/win32/wide.hpp"
#include "dovrin/win32/window.hpp"

namespace dovrin::win32 {

namespace fs = std::filesystem;

namespace {

// Every box is system-modal and takes the foreground, so it is not left behind the user's other
// windows while the agent waits for an answer.
constexpr UINT kBoxFlags = MB_SYSTEMMODAL | MB_SETFOREGROUND;

// A missing setting and a numeric one both come out as nothing, so launch_editor treats an
// "Editor" stored as a number as unset.
std::optional<std::string> text_value(const std::optional<Settings::Value>& value) {
  if (!value) {
    return std::nullopt;
  }
  if (const auto* text = std::get_if<std::string>(&*value)) {
    return *text;
  }
  return std::nullopt;
}

// ShellExecute "open" without an owner; throws when the shell refuses.
void shell_open(const std::wstring& target, const char* what) {
  // ShellExecuteW returns an HINSTANCE only for compatibility: values up to 32 are error codes,
  // and that number becomes the system_error's code.
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, L"", SW_SHOW));
  if (result <= 32) {
    throw std::system_error(static_cast<int>(result), std::system_category(),
                            std::string("ShellExecute (") + what + ")");
  }
}

// The document's extension as the registry names it; "." for a name without one.
std::string extension_text(const fs::path& filename) {
  std::wstring extension = extension_of(filename);
  // An empty extension becomes ".", so the settings key and association query built from it still
  // end in a name.
  return extension.empty() ? std::string(".") : narrow(extension);
}

// File types that run code when opened. The system's own judgement comes first; this list
// stands for it where the system gives none (Wine answers no for every type).
bool is_dangerous_type(const std::wstring& extension) {
  // Either judgement is enough to refuse: the list can only add types to what the system reports,
  // never clear one the system marks.
  if (AssocIsDangerous(extension.c_str())) {
    return true;
  }
  static constexpr const wchar_t* kRunnable[] = {
      L".app", L".application", L".appref-ms", L".bat", L".chm", L".cmd", L".com", L".cpl",
      L".exe", L".gadget", L".hlp", L".hta", L".inf", L".ins", L".isp", L".jar", L".js", L".jse",
      L".lnk", L".msc", L".msh", L".msh1", L".msh2", L".msi", L".msp", L".mst", L".pif",
      L".ps1", L".ps1xml", L".ps2", L".ps2xml", L".psc1", L".psc2", L".reg", L".scf", L".scr",
      L".sct", L".shb", L".shs", L".url", L".vb", L".vbe", L".vbs", L".ws", L".wsc", L".wsf",
      L".wsh"};
  for (const wchar_t* runnable : kRunnable) {
    if (same_name(extension, runnable)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_web_address(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 &&
         url.size() > colon + 3;
}

// The credential prompt starts as the system dialog; once set_credential_prompt installs a null
// one, prompt_for_credentials answers as if the user cancelled.
WindowsOSAdapter::WindowsOSAdapter(MainWindow& window)
    : window_(window), credential_prompt_(make_system_credential_prompt()) {}

WindowsOSAdapter::~WindowsOSAdapter() = default;

void WindowsOSAdapter::set_credential_prompt(std::unique_ptr<CredentialPrompt> prompt) {
  credential_prompt_ = std::move(prompt);
}

namespace {
// A handle that no longer names a live window is not passed as owner; the box is then shown
// without one.
HWND owner_of(MainWindow& window) {
  HWND hwnd = window.hwnd();
  return hwnd != nullptr && IsWindow(hwnd) ? hwnd : nullptr;
}
}  // namespace

void WindowsOSAdapter::alert(const std::string& title, const std::string& message) {
  // Logged before the box opens, because MessageBoxW runs its own loop and returns only once the
  // user dismisses it.
  log_shown("alert", title, message);
  MessageBoxW(owner_of(window_), widen(message).c_str(), widen(title).c_str(),
              MB_OK | MB_ICONINFORMATION | kBoxFlags);
}

bool WindowsOSAdapter::prompt(const std::string& title, const std::string& message,
                              const std::optional<std::string>& /*yes_label*/,
                              const std::optional<std::string>& /*no_label*/) {
  // The buttons carry the system's OK and Cancel captions.
  bool answer = MessageBoxW(owner_of(window_), widen(message).c_str(), widen(title).c_str(),
                            MB_OKCANCEL | MB_ICONQUESTION | kBoxFlags) == IDOK;
  // Any answer other than OK counts as no, including closing the box with its close button, since
  // that also returns IDCANCEL.
  log_shown("prompt", title, message, answer ? "yes" : "no");
  return answer;
}

void WindowsOSAdapter::show_transfer_progress(const std::optional<TransferStatus>& status) {
  // No status clears the tooltip, so the icon returns to its usual text once the transfer reports
  // nothing.
  window_.set_tooltip(status ? std::optional<std::wstring>(widen(transfer_text(*status)))
                             : std::nullopt);
}

void WindowsOSAdapter::notify(const std::string& title, const std::optional<std::string>& /*subtitle*/,
                              const std::string& message, const nlohmann::json& data) {
  // Anything but a string "url" in an object payload clears the address, so a click on this
  // balloon never opens the previous notification's address.
  if (data.is_object() && data.contains("url") && data["url"].is_string()) {
    window_.set_notification_url(data["url"].get<std::string>());
  } else {
    window_.set_notification_url(std::nullopt);
  }
  // NIM_MODIFY changes the icon added under id 0 instead of adding one; when no icon exists the
  // call fails and the notification is only logged.
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof(icon);
  icon.hWnd = window_.hwnd();
  icon.uID = 0;
  icon.uFlags = NIF_INFO;
  icon.uCallbackMessage = WMAPP_NOTIFYCALLBACK;
  icon.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  std::wstring text = widen(message);
  std::wstring caption = widen(title);
  // The struct was value-initialised and at most size-1 characters are copied, so an overlong text
  // is cut and its last element stays zero as terminator.
  wcsncpy(icon.szInfo, text.c_str(), std::size(icon.szInfo) - 1);
  wcsncpy(icon.szInfoTitle, caption.c_str(), std::size(icon.szInfoTitle) - 1);
  icon.uTimeout = 200;
  if (!Shell_NotifyIconW(NIM_MODIFY, &icon)) {
    main_logger()->info("OSAdapter.notify() -> [no icon to show it on]");
  }
}

bool WindowsOSAdapter::checkin_dialog(Document& doc) {
  // The dialog names the document by its basename, or by its file name when there is none.
  CheckinDialogBox box(doc.basename().value_or(narrow(doc.filename.filename().wstring())));
  int result = box.do_modal();
  main_logger()->info("OSAdapter.checkin_dialog() -> [result={}, confirmed={}]", result,
                      box.confirmed());
  // Only a press of Yes counts: a quit arriving while the dialog is open ends it with the same
  // result, without the user's consent.
  if (!box.confirmed() || controller_ == nullptr) {
    return false;
  }
  // The check-in is handed to the controller only after a confirmed press; false tells the caller
  // that nothing was checked in.
  controller_->checkin(doc, box.comment());
  return true;
}

std::optional<Credentials> WindowsOSAdapter::prompt_for_credentials(const std::string& caption,
                                                                    const std::string& message) {
  auto credentials = credential_prompt_ ? credential_prompt_->ask(caption, message) : std::nullopt;
  // Never the password.
  main_logger()->info("OSAdapter.prompt_for_credentials() -> [{}, caption={}]",
                      credentials ? "user=" + credentials->username +
                                        (credentials->save ? ", save" : "")
                                  : std::string("cancelled"),
                      caption);
  return credentials;
}

// Three routes are tried in order: an editor still open is brought forward; otherwise the
// per-extension settings; otherwise the file-type association.
LaunchResult WindowsOSAdapter::launch_editor(Document& doc) {
  // A document its editor still has open is brought to the front, never opened a second time:
  // the tracker would follow only the new instance, and closing that one would take the copy
  // away from under the first.
  if (doc.editor_process && doc.editor_process->is_open()) {
    main_logger()->info("OSAdapter.launch_editor() -> [already open, {}]",
                        doc.editor_process->type_name());
    // Only these two process kinds can be brought forward; any other open editor stays where it
    // is, and the call still reports success.
    if (auto* tracked = dynamic_cast<PIDEditorProcess*>(doc.editor_process.get())) {
      tracked->show();
    } else if (auto* driven = dynamic_cast<COMEditorProcess*>(doc.editor_process.get())) {
      driven->show();
    }
    return LaunchResult::ok();
  }
  // For "report.docx" the settings are read under kSettingsKey\Editors\.docx, in the user's hive
  // first and the machine's second.
  std::string extension = extension_text(doc.filename);
  std::wstring editors_key = std::wstring(kSettingsKey) + L"\\Editors\\" + widen(extension);
  UserSystemSettings editor_settings(editors_key);
  auto editor = text_value(editor_settings.get(L"Editor"));
  auto executable = text_value(editor_settings.get(L"Executable"));
  if (editor && !editor->empty() && executable && !executable->empty()) {
    const EditorEntry* entry = find_editor(widen(*editor));
    // An editor name the table does not know, or an entry without a factory, is reported under the
    // configured name.
    if (entry == nullptr || entry->make == nullptr) {
      return LaunchResult::error("unsupported_editor", {{"editor_name", *editor}});
    }
    // The new process object replaces whatever the document held, which was not open at this
    // point.
    doc.editor_process = entry->make(doc, *this, fs::path(widen(*executable)));
    return doc.editor_process->launch();
  }

  std::wstring wide_extension = widen(extension);
  Association association = query_association(wide_extension, ASSOCF_REMAPRUNDLL);
  HRESULT hr = association.result;
  // This one failure code is reported with the extension alone; every other failure below also
  // carries its code.
  if (hr == static_cast<HRESULT>(0x80070483)) {
    return LaunchResult::error("missing_editor", {{"extension", extension}});
  }
  if (FAILED(hr)) {
    return LaunchResult::error("missing_editor",
                               {{"extension", extension}, {"winerror", static_cast<int32_t>(hr)}});
  }
  // A success code other than S_OK, such as S_FALSE, also counts as no editor, reported under
  // "result" rather than "winerror".
  if (hr != S_OK) {
    return LaunchResult::error("missing_editor",
                               {{"extension", extension}, {"result", static_cast<int32_t>(hr)}});
  }
  if (association.none()) {
    return LaunchResult::error("missing_editor", {{"extension", extension}});
  }
  // The table is looked up by the program's file name together with the extension, not by its full
  // path, and the process is built with no executable path.
  std::wstring program = association.program.filename().wstring();
  std::wstring key = editor_key_for(program, wide_extension);
  const EditorEntry* entry = find_editor(key);
  if (entry == nullptr || entry->make == nullptr) {
    return LaunchResult::error("unsupported_editor", {{"editor_name", narrow(key)}});
  }
  doc.editor_process = entry->make(doc, *this, std::nullopt);
  return doc.editor_process->launch();
}

void WindowsOSAdapter::launch_viewer(const Document& doc) {
  std::wstring extension = widen(extension_text(doc.filename));
  // The check covers the default viewer only: an editor chosen in launch_editor is not subject to
  // it.
  if (is_dangerous_type(extension)) {
    main_logger()->warn("OSAdapter.launch_viewer() -> [refused, extension={}]",
                           narrow(extension));
    alert(_("Document not opened"),
          fill_placeholders(_("Dovrin does not open \"{name}\": files of this type can run "
                              "programs on your computer."),
                            {{"name", narrow(doc.filename.filename().wstring())}}));
    return;
  }
  // A null verb makes ShellExecuteW run the file type's default verb instead of forcing "open".
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, nullptr, doc.filename.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::system_error(static_cast<int>(result), std::system_category(),
                            "ShellExecute (viewer)");
  }
}

void WindowsOSAdapter::launch_browser(const std::string& url) {
  // A refused address is only logged; the caller gets no error and no browser opens.
  if (!is_web_address(url)) {
    main_logger()->warn("OSAdapter.launch_browser() -> [refused, not a web address: {}]", url);
    return;
  }
  shell_open(widen(url), "browser");
}

void WindowsOSAdapter::attach_to_email(const Document& doc) {
  compose_outlook_mail(doc.metadata, *this);
}

void WindowsOSAdapter::open_with_scheme_handler(const std::string& url) {
  shell_open(widen(url), "scheme handler");
}

void WindowsOSAdapter::open_with_associated_application(const fs::path& path) {
  shell_open(path.wstring(), "associated application");
}

std::optional<fs::path> WindowsOSAdapter::get_associated_application(const std::string& extension) {
  Association association = query_association(widen(extension));
  if (association.none()) {
    return std::nullopt;
  }
  return association.program;
}

fs::path WindowsOSAdapter::app_data_dir() { return win32::app_data_dir(); }

namespace {

// Function-local statics shared by every adapter in the process and built on first use, so
// set_trash_operation can run before any adapter exists.
TrashOperation& trash_operation() {
  static TrashOperation operation;
  return operation;
}

std::function<void(double)>& trash_wait() {
  static std::function<void(double)> wait;
  return wait;
}

}  // namespace

// Empty functions restore the defaults, because move_to_trash tests each one for emptiness before
// every use.
void set_trash_operation(TrashOperation operation, std::function<void(double)> wait) {
  trash_operation() = std::move(operation);
  trash_wait() = std::move(wait);
}

bool WindowsOSAdapter::move_to_trash(const fs::path& path) {
  std::wstring from = path.wstring();
  from.push_back(L'\0');  // the list ends with a second NUL
  // Up to 8 attempts with waits of 0.5, 0.75, 1.125 s and so on between them: seven waits of about
  // 16 s in all before giving up.
  double wait = 0.5;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SHFILEOPSTRUCTW op{};
    op.hwnd = owner_of(window_);
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    // FOF_ALLOWUNDO sends the file to the recycle bin instead of deleting it; the other flags keep
    // the shell from showing any confirmation, progress or error UI, so a failure shows only in
    // the result.
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;
    int result = trash_operation() ? trash_operation()(op) : SHFileOperationW(&op);
    // An operation the shell aborted part-way answers 0 as well: the file may still be there.
    const bool aborted = op.fAnyOperationsAborted != FALSE;
    main_logger()->debug("OSAdapter.move_to_trash() -> [filename={}, res={}, aborted={}]",
                         narrow(path.wstring()), result, aborted);
    if (result == 0 && !aborted) {
      return true;
    }
    // No wait follows the last attempt: the loop ends and false is returned.
    if (attempt < 8) {
      if (trash_wait()) {
        trash_wait()(wait);
      } else {
        wait_answering_sent_messages(wait);
      }
      wait *= 1.5;
    }
  }
  return false;
}

void WindowsOSAdapter::reveal_app_data_folder() { shell_open(app_data_dir().wstring(), "folder"); }

Settings WindowsOSAdapter::settings() { return read_settings(); }

ProxySettings WindowsOSAdapter::proxy_settings() { return get_proxy_settings(); }

std::optional<ProxyCredentials> WindowsOSAdapter::load_proxy_credentials(const std::string& proxy) {
  return win32::load_proxy_credentials(proxy);
}

void WindowsOSAdapter::store_proxy_credentials(const std::string& proxy,
                                               const std::string& username,
                                               const std::string& password) {
  try {
    win32::store_proxy_credentials(proxy, username, password);
  } catch (const std::system_error& e) {
    // The user is asked again next time; nothing else depends on it.
    main_logger()->warn("OSAdapter.store_proxy_credentials() -> [not stored, proxy={}]: {}",
                        proxy, e.what());
  }
}

}  // namespace dovrin::win32
