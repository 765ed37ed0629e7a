// The Linux platform adapter: Qt dialogs, desktop notifications over D-Bus (the tray's message
// where no notification service runs), GIO for the desktop's MIME associations, launching and
// the trash, libsecret for proxy credentials, and the settings file.
//
// Threads: every operation on the shell's main thread, which runs the Qt event loop; dialogs
// are modal and run nested event loops.
#pragma once

#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dovrin/osadapter.hpp"

class QAction;
class QSystemTrayIcon;

namespace dovrin {
class Controller;
}

namespace dovrin::linux_shell {

class Notifier;

class LinuxOSAdapter : public OSAdapter {
 public:
  // `data_dir` is the agent's data directory, `config_dir` the one that holds Dovrin.conf.
  LinuxOSAdapter(std::filesystem::path data_dir, std::filesystem::path config_dir);
  ~LinuxOSAdapter() override;

  // The controller the check-in dialog hands a confirmed check-in to; set once it exists.
  void set_controller(Controller* controller) { controller_ = controller; }
  // The tray icon, when there is one: notifications fall back to its messages, and its tooltip
  // shows the progress of a long transfer.
  void set_tray(QSystemTrayIcon* tray);
  // The tray's tooltip as it stands (empty without a tray).
  std::string tray_tooltip() const;
  // The tray menu's entry that shows a long transfer's progress and cancels it when chosen:
  // hidden while none runs. Made on the first call (a graphical application must exist); the
  // adapter keeps it.
  QAction* progress_action();
  // Runs around every modal dialog (the shell holds its ticks meanwhile).
  void set_modal_guard(std::function<void(bool entering)> guard) {
    modal_guard_ = std::move(guard);
  }

  void alert(const std::string& title, const std::string& message) override;
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>& yes_label = std::nullopt,
              const std::optional<std::string>& no_label = std::nullopt) override;
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& message, const nlohmann::json& data) override;
  bool checkin_dialog(Document& doc) override;
  // Tray tooltip, tray menu entry and a progress notification.
  void show_transfer_progress(const std::optional<TransferStatus>& status) override;
  std::optional<Credentials> prompt_for_credentials(const std::string& caption,
                                                    const std::string& message) override;

  LaunchResult launch_editor(Document& doc) override;
  void launch_viewer(const Document& doc) override;
  void launch_browser(const std::string& url) override;
  void attach_to_email(const Document& doc) override;
  std::optional<std::filesystem::path> get_associated_application(
      const std::string& extension) override;

  std::filesystem::path app_data_dir() override;
  std::filesystem::path documents_store_path() override { return app_data_dir() / "Documents"; }
  std::filesystem::path readonly_documents_store_path() override {
    return app_data_dir() / "Read-only Documents";
  }
  bool move_to_trash(const std::filesystem::path& path) override;
  // The open files of the user's processes under /proc; the last holder is asked first.
  bool file_held_open(const std::filesystem::path& path, std::optional<long>* holder) override;
  // LibreOffice's processes for its owner file; Microsoft Office does not run here.
  bool owner_application_running(OwnerFileKind kind) override;
  void reveal_app_data_folder() override;

  Settings settings() override;
  ProxySettings proxy_settings() override;
  std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy) override;
  void store_proxy_credentials(const std::string& proxy, const std::string& username,
                               const std::string& password) override;

  std::filesystem::path settings_file() const { return config_dir_ / "Dovrin.conf"; }

 private:
  class ModalScope;

  std::filesystem::path data_dir_;
  std::filesystem::path config_dir_;
  Controller* controller_ = nullptr;
  std::unique_ptr<Notifier> notifier_;
  QPointer<QSystemTrayIcon> tray_;
  std::unique_ptr<QAction> progress_action_;
  std::optional<QString> idle_tooltip_;  // the tooltip before the progress replaced it
  std::function<void(bool)> modal_guard_;
};

// The command line that opens a new mail: Thunderbird's -compose when `thunderbird` is given,
// otherwise xdg-email. Attachments are files that exist; links and the blind copy follow the
// request's flags.
std::vector<std::string> mail_command(const nlohmann::json& metadata,
                                      const std::optional<std::string>& thunderbird);

}  // namespace dovrin::linux_shell
