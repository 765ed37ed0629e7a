/*
 * Records each call the code under test makes on the platform adapter in public vectors, and
 * answers from the queues and hooks the test sets. When a hook is set, it runs beside the
 * recording and either adds to or replaces the default answer. Two parts keep real state:
 * `move_to_trash` moves files into `trash_dir()` under the data folder, and stored proxy
 * credentials can be loaded back.
 */
#include "tests/support/fake_os_adapter.hpp"

#include "tests/support/fake_editor.hpp"

namespace dovrin::test {

FakeOSAdapter::FakeOSAdapter(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

// Counts prompts that got the default answer false because `prompt_answers` was empty when they
// came.
int FakeOSAdapter::unanswered_prompts() const {
  int n = 0;
  for (const auto& p : prompts) {
    n += p.answered_from_queue ? 0 : 1;
  }
  return n;
}

void FakeOSAdapter::alert(const std::string& title, const std::string& message) {
  alerts.push_back({title, message});
  if (on_alert) {
    on_alert(title);
  }
}

bool FakeOSAdapter::prompt(const std::string& title, const std::string& message,
                           const std::optional<std::string>& /*yes_label*/,
                           const std::optional<std::string>& /*no_label*/) {
  PromptRecord record{title, message, false, false};
  // `on_prompt` runs before the queue is read, so it can push the answer for this very prompt.
  if (on_prompt) {
    on_prompt(title);
  }
  if (!prompt_answers.empty()) {
    record.answer = prompt_answers.front();
    record.answered_from_queue = true;
    prompt_answers.pop_front();
  }
  prompts.push_back(record);
  return record.answer;
}

void FakeOSAdapter::notify(const std::string& title, const std::optional<std::string>& subtitle,
                           const std::string& message, const nlohmann::json& data) {
  notifications.push_back({title, subtitle, message, data});
}

bool FakeOSAdapter::checkin_dialog(Document& doc) {
  // A document without a basename is recorded as an empty string.
  checkin_dialogs.push_back(doc.basename().value_or(""));
  // Without a hook the dialog is declined.
  return on_checkin_dialog ? on_checkin_dialog(doc) : false;
}

std::optional<Credentials> FakeOSAdapter::prompt_for_credentials(const std::string& caption,
                                                                 const std::string& message) {
  credential_prompts.push_back({caption, message});
  // An empty queue behaves like a dismissed dialog. A queued `std::nullopt` gives the same answer
  // but is consumed.
  if (credential_answers.empty()) {
    return std::nullopt;
  }
  auto answer = credential_answers.front();
  credential_answers.pop_front();
  return answer;
}

LaunchResult FakeOSAdapter::launch_editor(Document& doc) {
  editor_launches.push_back(doc.filename);
  // The hook replaces the default entirely: no editor process is attached to the document unless
  // the hook attaches one.
  if (on_launch_editor) {
    return on_launch_editor(doc);
  }
  // The document owns the FakeEditorProcess, whose default ok result opens it on this launch.
  doc.editor_process = std::make_unique<FakeEditorProcess>(doc.filename);
  return doc.editor_process->launch();
}

void FakeOSAdapter::launch_viewer(const Document& doc) {
  viewer_launches.push_back(doc.filename);
}

void FakeOSAdapter::launch_browser(const std::string& url) {
  browser_launches.push_back(url);
}

void FakeOSAdapter::attach_to_email(const Document& doc) {
  emails.push_back(doc.metadata);
}

std::optional<std::filesystem::path> FakeOSAdapter::get_associated_application(
    const std::string& extension) {
  auto it = associations.find(extension);
  if (it == associations.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool FakeOSAdapter::move_to_trash(const std::filesystem::path& path) {
  if (!trash_works) {
    return false;
  }
  std::error_code ec;
  // The error is ignored here; a folder that cannot be created shows up as a failed rename.
  std::filesystem::create_directories(trash_dir(), ec);
  auto target = trash_dir() / path.filename();
  // Avoids overwriting: if "a.txt" is taken, it tries "a.txt.1", then "a.txt.2", and so on.
  for (int i = 1; std::filesystem::exists(target); ++i) {
    target = trash_dir() / (path.filename().string() + "." + std::to_string(i));
  }
  std::filesystem::rename(path, target, ec);
  // A failed rename returns false and records nothing in `trashed`.
  if (ec) {
    return false;
  }
  trashed.push_back(path);
  return true;
}

std::optional<ProxyCredentials> FakeOSAdapter::load_proxy_credentials(const std::string& proxy) {
  auto it = proxy_credentials.find(proxy);
  if (it == proxy_credentials.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeOSAdapter::store_proxy_credentials(const std::string& proxy, const std::string& username,
                                            const std::string& password) {
  // The map keeps the last pair per proxy, so loads see the newest. `stored_credentials` keeps
  // every call in order, repeats included.
  proxy_credentials[proxy] = {username, password};
  stored_credentials.emplace_back(proxy, ProxyCredentials{username, password});
}

}  // namespace dovrin::test
