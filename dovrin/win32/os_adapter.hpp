// The Windows platform adapter: message boxes and the check-in dialog, balloon notifications on
// the notification icon, editors started through the file-type associations and tracked by the
// editor table, the shell's open for viewers, browsers and the template products, the recycle
// bin, the data directory and the registry settings.
//
// Threads: the main thread only. Dialogs are modal and system-modal; while one is open the main
// thread runs the dialog's own message loop, which also delivers hand-offs and ticks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <windows.h>

#include <shellapi.h>

#include "dovrin/osadapter.hpp"

namespace dovrin {
class Controller;
}

namespace dovrin::win32 {

class MainWindow;
class CredentialPrompt;

class WindowsOSAdapter : public OSAdapter {
 public:
  // Built on the main window once it exists.
  explicit WindowsOSAdapter(MainWindow& window);
  ~WindowsOSAdapter() override;

  // The controller a confirmed check-in is handed to; set once it exists.
  void set_controller(Controller* controller) { controller_ = controller; }
  // The dialog prompt_for_credentials shows (tests put a stand-in here).
  void set_credential_prompt(std::unique_ptr<CredentialPrompt> prompt);

  void alert(const std::string& title, const std::string& message) override;
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>& yes_label = std::nullopt,
              const std::optional<std::string>& no_label = std::nullopt) override;
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& message, const nlohmann::json& data) override;
  bool checkin_dialog(Document& doc) override;
  // The notification icon's tooltip.
  void show_transfer_progress(const std::optional<TransferStatus>& status) override;
  std::optional<Credentials> prompt_for_credentials(const std::string& caption,
                                                    const std::string& message) override;

  LaunchResult launch_editor(Document& doc) override;
  void launch_viewer(const Document& doc) override;
  void launch_browser(const std::string& url) override;
  void attach_to_email(const Document& doc) override;
  void open_with_scheme_handler(const std::string& url) override;
  void open_with_associated_application(const std::filesystem::path& path) override;
  std::optional<std::filesystem::path> get_associated_application(
      const std::string& extension) override;

  std::filesystem::path app_data_dir() override;
  std::filesystem::path documents_store_path() override { return app_data_dir() / "Documents"; }
  std::filesystem::path readonly_documents_store_path() override {
    return app_data_dir() / "Read-only Documents";
  }
  bool move_to_trash(const std::filesystem::path& path) override;
  void reveal_app_data_folder() override;

  Settings settings() override;
  ProxySettings proxy_settings() override;
  std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy) override;
  void store_proxy_credentials(const std::string& proxy, const std::string& username,
                               const std::string& password) override;

 private:
  MainWindow& window_;
  Controller* controller_ = nullptr;
  std::unique_ptr<CredentialPrompt> credential_prompt_;
};

// The shell operation move_to_trash runs on each attempt, and its wait between attempts (seconds);
// tests replace them. Null restores SHFileOperation and the wait that answers sent messages.
using TrashOperation = std::function<int(SHFILEOPSTRUCTW& operation)>;
void set_trash_operation(TrashOperation operation, std::function<void(double)> wait = nullptr);

// Whether a browser may be sent to `url`: http and https addresses only.
bool is_web_address(const std::string& url);

}  // namespace dovrin::win32
