// The macOS platform adapter: alerts and notifications through Ui, Finder and Launch Services
// through Desktop, mail through the scripting interfaces of Apple Mail and Outlook, settings from
// the user-defaults domain of the bundle and proxies from the system configuration.
//
// Threads: every operation runs on the main thread. The core never holds this adapter itself
// but the forwarding adapter around it (forwarding_adapter.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/darwin/bundle_config.hpp"
#include "dovrin/darwin/shell_system.hpp"
#include "dovrin/darwin/system.hpp"
#include "dovrin/document.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin::darwin {

// The user-defaults domain is the bundle identifier (kBundleIdentifier, from the build).

inline constexpr const char* kAppleMail = "com.apple.mail";
inline constexpr const char* kOutlook = "com.microsoft.Outlook";

// What an attach request puts into a new mail: the "tempfile" of every payload that names an
// existing file; unless the flag "links" is false, title and address of every payload with a
// non-empty title; unless the flag "bcc" is false, the one blind-copy address all payloads share
// when it is not empty.
struct MailDraft {
  struct Link {
    std::string title;
    std::string address;
  };
  std::vector<std::filesystem::path> attachments;
  std::vector<Link> links;
  std::optional<std::string> bcc;

  static MailDraft from_metadata(const nlohmann::json& metadata);
  // The body as lines: per link its title, its address and an empty line, then two empty lines
  // (the place where the user starts writing, above the signature).
  std::vector<std::string> lines(bool html) const;
};

// The name save_locally gives a copy: local time "%Y%m%d_%H%M%S" with microseconds, "_", the
// base name.
std::string saved_copy_name(std::chrono::system_clock::time_point when,
                            const std::filesystem::path& file);

// The proxy settings the system configuration's proxy dictionary and the environment give.
ProxySettings proxy_settings_from_dictionary(const std::optional<nlohmann::json>& dictionary,
                                             const ProxySettings& environment);

// The settings of a user-defaults domain: texts as text, numbers and booleans as numbers;
// dictionaries and lists ("Editors") are left to their readers.
Settings settings_from_domain(const std::optional<nlohmann::json>& domain);

class MacOSAdapter : public OSAdapter {
 public:
  struct Parts {
    System system;
    Desktop* desktop = nullptr;
    Ui* ui = nullptr;
    Defaults* defaults = nullptr;
    SystemProxies* proxies = nullptr;
    std::string bundle_id = kBundleIdentifier;
  };
  explicit MacOSAdapter(Parts parts);

  // What a confirmed check-in dialog runs (the controller's check-in with the comment).
  void set_checkin(std::function<void(Document&, const std::string&)> checkin) {
    checkin_ = std::move(checkin);
  }

  void alert(const std::string& title, const std::string& message) override;
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>& yes_label = std::nullopt,
              const std::optional<std::string>& no_label = std::nullopt) override;
  // The buttons are (value, label) pairs; the last pair is the first (default) button. Answers
  // the value of the chosen pair.
  std::string dialog(const std::string& title, const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& buttons);
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& message, const nlohmann::json& data) override;
  bool checkin_dialog(Document& doc) override;
  // A line at the top of the status popover, whose Cancel button cancels the transfer.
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
  void reveal_app_data_folder() override;
  void reveal(const std::filesystem::path& path);
  // Copies the file with its dates into "Dovrin" in the user's Documents folder; the new path.
  std::filesystem::path save_locally(const std::filesystem::path& path);
  NameForm file_name_form() const override { return NameForm::NFD; }

  Settings settings() override;
  ProxySettings proxy_settings() override;
  std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy) override;
  void store_proxy_credentials(const std::string& proxy, const std::string& username,
                               const std::string& password) override;

 private:
  void mail_with(const BundleInfo& handler, const MailDraft& draft);

  Parts p_;
  std::function<void(Document&, const std::string&)> checkin_;
};

}  // namespace dovrin::darwin
