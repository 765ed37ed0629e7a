// The platform adapter: every operation the portable core needs of the desktop.
//
// One implementation per platform (Windows, macOS, Linux), created by the shell and shared by
// reference with the controller, both document stores, acquisition and the WebDAV client.
//
// Threads: every operation is called on the thread that runs the controller. On Windows and
// Linux that is the user-interface thread. On macOS the synchronisation pass runs on a
// background thread, and the shell wraps its adapter in a forwarding adapter that runs each
// call on the main thread and blocks the caller until the answer is there; the core sees the
// same contract either way. Dialog operations are modal.
//
// Failures are results, not exceptions: `prompt` answers false when the box is closed,
// `prompt_for_credentials` and `load_proxy_credentials` answer nothing, `move_to_trash` answers
// false after its own retries, `launch_editor` answers an error launch result. Errors of the
// system's own calls that an adapter does not turn into results (a viewer or browser that
// cannot be started, a stored credential that cannot be decrypted) pass to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace dovrin {

class Document;

// Result of starting an editor on a document.
struct LaunchResult {
  std::string status = "ok";  // "ok" or "error"
  std::optional<std::string>
      details;  // "missing_editor", "unsupported_editor", "custom_error", ...
  nlohmann::json data = nlohmann::json::object();

  static LaunchResult ok() { return {}; }
  static LaunchResult error(std::optional<std::string> details = std::nullopt,
                            nlohmann::json data = nlohmann::json::object()) {
    return {"error", std::move(details), std::move(data)};
  }
  bool is_ok() const { return status == "ok"; }
  bool operator==(const LaunchResult&) const = default;
};

// Answer of a credential dialog.
struct Credentials {
  std::string username;
  std::string password;
  bool save = false;  // the user asked the system to remember them
};

// User name and password stored for a proxy.
struct ProxyCredentials {
  std::string username;
  std::string password;
};

// The current settings. A value is stored either as text or as a number (Windows registry
// values may be REG_SZ or REG_DWORD); callers that compare text must not match a number.
class Settings {
 public:
  using Value = std::variant<std::string, std::int64_t>;

  Settings() = default;
  Settings(std::initializer_list<std::pair<const std::string, Value>> values) : values_(values) {}

  void set(const std::string& key, Value value) { values_[key] = std::move(value); }
  bool contains(const std::string& key) const { return values_.contains(key); }
  bool empty() const { return values_.empty(); }
  const std::map<std::string, Value>& values() const { return values_; }

  // The value when it is stored as text.
  std::optional<std::string> text(const std::string& key) const;
  // The value in either form, numbers written in decimal.
  std::optional<std::string> as_text(const std::string& key) const;
  // True when the value is stored as text equal to `expected` ("1" does not match the number 1).
  bool text_equals(const std::string& key, std::string_view expected) const;
  // True when the setting counts as switched on: any non-empty text ("0" included) or a
  // number other than 0.
  bool is_set(const std::string& key) const;

 private:
  std::map<std::string, Value> values_;
};

// The system's proxy configuration, read once when the HTTP client is built.
struct ProxySettings {
  std::optional<std::string> auto_config_url;  // PAC file address
  bool auto_discovery = false;                 // discover the PAC file (WPAD)
  std::map<std::string, std::string> proxies;  // scheme ("http", "https") to proxy URL
  std::optional<std::string> no_proxy;         // comma-separated bypass list; "<local>" = no dot
};

// The Unicode form file names are stored in: NFD on macOS (as its file systems hand names back),
// NFC everywhere else.
enum class NameForm { NFC, NFD };

// A long transfer of a document, as shown while it runs.
enum class TransferDirection { download, upload };
struct TransferStatus {
  TransferDirection direction = TransferDirection::download;
  std::string document;        // the name the user knows it by
  std::optional<int> percent;  // nothing while the size is not known
  bool operator==(const TransferStatus&) const = default;
};

// The applications that mark an open document with an owner file beside it: LibreOffice
// (".~lock.<name>#") and Microsoft Office ("~$<name>" and Word's shortened forms).
enum class OwnerFileKind { LibreOffice, Office };

// Logs at info what an adapter showed the user ("alert", "prompt", "dialog"), its title and text
// (with credentials masked, as in every log line), and the answer where there was one.
void log_shown(std::string_view kind, const std::string& title, const std::string& message,
               std::string_view answer = {});

class OSAdapter {
 public:
  virtual ~OSAdapter() = default;

  // User interaction. Every adapter writes what it shows with log_shown, so that the log tells
  // what the user was told and answered.
  virtual void alert(const std::string& title, const std::string& message) = 0;
  // True exactly when the user picked the affirmative (first) button; closing counts as false.
  // Default labels are the translated "Yes" and "Cancel".
  virtual bool prompt(const std::string& title, const std::string& message,
                      const std::optional<std::string>& yes_label = std::nullopt,
                      const std::optional<std::string>& no_label = std::nullopt) = 0;
  // Non-modal notification; activating it opens data["url"] in the browser when present.
  virtual void notify(const std::string& title, const std::optional<std::string>& subtitle,
                      const std::string& message, const nlohmann::json& data) = 0;
  // Asks whether to check the document in, with a comment field. On confirmation the adapter
  // itself runs the controller's check-in and then answers true, whatever its outcome.
  virtual bool checkin_dialog(Document& doc) = 0;
  virtual std::optional<Credentials> prompt_for_credentials(const std::string& caption,
                                                            const std::string& message) = 0;
  // Shows the progress of a transfer that has run a while (`status`), or takes it away
  // (nothing). Called often while a transfer runs (a few times a second at most), on the
  // controller's thread while it waits for the transfer: it must not block or run a loop.
  virtual void show_transfer_progress(const std::optional<TransferStatus>& status) {
    (void)status;
  }

  // Programs and mail.
  // Creates the document's editor process, stores it in the document before launching and
  // answers the launch result. Never throws for a missing association or unsupported program.
  virtual LaunchResult launch_editor(Document& doc) = 0;
  virtual void launch_viewer(const Document& doc) = 0;
  virtual void launch_browser(const std::string& url) = 0;
  virtual void attach_to_email(const Document& doc) = 0;
  // Opens a URL with the program registered for its scheme ("oneoffixx:..."). Only the Windows
  // shell starts something; elsewhere the template products do not exist and nothing happens.
  virtual void open_with_scheme_handler(const std::string& url) { (void)url; }
  // Opens a file with the program associated with its extension, as a double click would. Only
  // the Windows shell starts something (the template products exist only there).
  virtual void open_with_associated_application(const std::filesystem::path& path) { (void)path; }
  // Program registered for an extension (".docx"); nothing for none or the open-with chooser.
  virtual std::optional<std::filesystem::path> get_associated_application(
      const std::string& extension) = 0;

  // Files and places.
  virtual std::filesystem::path app_data_dir() = 0;
  virtual std::filesystem::path documents_store_path() = 0;
  virtual std::filesystem::path readonly_documents_store_path() = 0;
  // Moves a file to the trash silently, retrying while it is busy; true exactly when moved.
  virtual bool move_to_trash(const std::filesystem::path& path) = 0;
  virtual void reveal_app_data_folder() = 0;
  // The form of the names given to working copies.
  virtual NameForm file_name_form() const { return NameForm::NFC; }

  // Open files, asked about documents found in the store at start. Whether some program of the
  // user holds `path` open; `holder` (may be null) carries in the process that held it last, to
  // be asked first, and out the one found, when the platform can name it. The default is the
  // exclusive-open test where the platform has one (Windows), otherwise false.
  virtual bool file_held_open(const std::filesystem::path& path, std::optional<long>* holder);
  // Whether a process of the application that writes owner files of `kind` runs for the user.
  // The default cannot tell and answers true, so an owner file beside a document counts.
  virtual bool owner_application_running(OwnerFileKind kind) {
    (void)kind;
    return true;
  }

  // Settings and credentials.
  virtual Settings settings() = 0;  // read afresh on every call
  virtual ProxySettings proxy_settings() = 0;
  virtual std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy) = 0;
  virtual void store_proxy_credentials(const std::string& proxy, const std::string& username,
                                       const std::string& password) = 0;
};

}  // namespace dovrin
