// A platform adapter for tests: it records every alert, prompt, notification and launch, and
// answers prompts and credential dialogs from queues the test fills. An unexpected prompt
// (empty queue) is answered "no" and recorded as unanswered, so a test can assert there was none.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovrin/document.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin::test {

class FakeOSAdapter : public OSAdapter {
 public:
  explicit FakeOSAdapter(std::filesystem::path data_dir);

  struct Message {
    std::string title;
    std::string message;
  };
  struct PromptRecord {
    std::string title;
    std::string message;
    bool answer = false;
    bool answered_from_queue = false;
  };
  struct Notification {
    std::string title;
    std::optional<std::string> subtitle;
    std::string message;
    nlohmann::json data;
  };

  // What happened.
  std::vector<Message> alerts;
  std::vector<PromptRecord> prompts;
  std::vector<Notification> notifications;
  std::vector<Message> credential_prompts;
  std::vector<std::string> checkin_dialogs;  // basenames
  std::vector<std::filesystem::path> editor_launches;
  std::vector<std::filesystem::path> viewer_launches;
  std::vector<std::string> browser_launches;
  std::vector<nlohmann::json> emails;               // the document metadata mailed
  std::vector<std::string> scheme_urls;             // opened with their scheme's handler
  std::vector<std::filesystem::path> opened_files;  // opened with their associated program
  std::vector<std::filesystem::path> trashed;       // original paths
  std::vector<std::pair<std::string, ProxyCredentials>> stored_credentials;

  // What the test answers.
  std::deque<bool> prompt_answers;
  std::deque<std::optional<Credentials>> credential_answers;
  // Runs when an alert is shown, after it is recorded.
  std::function<void(const std::string& title)> on_alert;
  // Runs when a prompt is shown, before it is answered (e.g. to bring a server back).
  std::function<void(const std::string& title)> on_prompt;
  // Runs as the check-in dialog; default: decline.
  std::function<bool(Document&)> on_checkin_dialog;
  // Runs as launch_editor; default: a FakeEditorProcess that opens the document.
  std::function<LaunchResult(Document&)> on_launch_editor;
  Settings current_settings;
  ProxySettings current_proxy_settings;
  std::map<std::string, ProxyCredentials> proxy_credentials;
  std::map<std::string, std::filesystem::path> associations;  // extension to program
  bool trash_works = true;

  int unanswered_prompts() const;

  // OSAdapter
  void alert(const std::string& title, const std::string& message) override;
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>& yes_label,
              const std::optional<std::string>& no_label) override;
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& message, const nlohmann::json& data) override;
  bool checkin_dialog(Document& doc) override;
  std::optional<Credentials> prompt_for_credentials(const std::string& caption,
                                                    const std::string& message) override;
  LaunchResult launch_editor(Document& doc) override;
  void launch_viewer(const Document& doc) override;
  void launch_browser(const std::string& url) override;
  void attach_to_email(const Document& doc) override;
  std::optional<std::filesystem::path> get_associated_application(
      const std::string& extension) override;
  std::filesystem::path app_data_dir() override { return data_dir_; }
  std::filesystem::path documents_store_path() override { return data_dir_ / "Documents"; }
  std::filesystem::path readonly_documents_store_path() override {
    return data_dir_ / "Read-only Documents";
  }
  bool move_to_trash(const std::filesystem::path& path) override;
  void reveal_app_data_folder() override {}
  void open_with_scheme_handler(const std::string& url) override { scheme_urls.push_back(url); }
  void open_with_associated_application(const std::filesystem::path& path) override {
    opened_files.push_back(path);
  }
  Settings settings() override { return current_settings; }
  ProxySettings proxy_settings() override { return current_proxy_settings; }
  std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy) override;
  void store_proxy_credentials(const std::string& proxy, const std::string& username,
                               const std::string& password) override;

  // Where trashed files end up.
  std::filesystem::path trash_dir() const { return data_dir_ / "Trash"; }

 private:
  std::filesystem::path data_dir_;
};

}  // namespace dovrin::test
