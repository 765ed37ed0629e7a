#include "tests/darwin/shell_world.hpp"

#include <algorithm>
#include <future>

namespace dovrin::darwin::testing {

namespace fs = std::filesystem;
using nlohmann::json;

PumpMainThread::PumpMainThread() {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    loop();
  });
  id_ = id.get();
}

PumpMainThread::~PumpMainThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool PumpMainThread::is_main() {
  return std::this_thread::get_id() == id_;
}

void PumpMainThread::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void PumpMainThread::run_and_wait(const std::function<void()>& fn) {
  if (is_main()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&fn, &done] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void PumpMainThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void PumpMainThread::settle() {
  // Twice round: work posted by the first round runs before the second marker.
  for (int i = 0; i < 2; ++i) {
    run_and_wait([] {});
  }
}

void InlineMainThread::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
}

void InlineMainThread::run_posted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

bool FakeDesktop::trash(const fs::path& path) {
  record("trash " + path.string());
  std::lock_guard lock(mutex_);
  ++trash_attempts;
  if (trash_refusals > 0) {
    --trash_refusals;
    return false;
  }
  return true;
}

std::optional<BundleInfo> FakeDesktop::default_handler(const std::string& scheme) {
  return scheme == "mailto" ? mailto : std::nullopt;
}

std::string FakeDesktop::icon_png(const fs::path& file, int points) {
  std::lock_guard lock(mutex_);
  ++icon_requests;
  return "PNG:" + file.filename().string() + ":" + std::to_string(points);
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDesktop::record(const std::string& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

AlertAnswer FakeUi::alert(const AlertSpec& spec) {
  std::function<void(const AlertSpec&)> during;
  AlertAnswer answer;
  {
    std::lock_guard lock(mutex_);
    alerts_.push_back(spec);
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    during.swap(during_alert);
  }
  if (during) {
    during(spec);
  }
  return answer;
}

void FakeUi::notify(const std::string& title, const std::string& subtitle, const std::string& message,
                    const std::map<std::string, std::string>& data) {
  std::lock_guard lock(mutex_);
  auto entry = data;
  entry["(title)"] = title;
  entry["(subtitle)"] = subtitle;
  entry["(message)"] = message;
  notifications_.push_back(entry);
}

void FakeUi::set_status_image(const std::string& name) {
  std::lock_guard lock(mutex_);
  images_.push_back(name);
}

void FakeUi::run_page_script(const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

void FakeUi::hide_popover(bool activate_previous) {
  record(activate_previous ? "hide_popover activate" : "hide_popover");
}

void FakeUi::show_menu_at(double x, double y) {
  record("menu " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
}

void FakeUi::answer(int button, std::string field_text) {
  std::lock_guard lock(mutex_);
  answers_.push_back({button, std::move(field_text)});
}

std::vector<AlertSpec> FakeUi::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}
std::vector<std::string> FakeUi::page_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<std::string> FakeUi::images() const {
  std::lock_guard lock(mutex_);
  return images_;
}
std::vector<std::string> FakeUi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::map<std::string, std::string>> FakeUi::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void FakeUi::record(const std::string& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

std::optional<json> FakeDefaults::domain(const std::string& bundle_id) {
  auto it = domains.find(bundle_id);
  if (it == domains.end()) {
    return std::nullopt;
  }
  return it->second;
}

json RecordedObject::get(const std::string& property) {
  return properties.value(property, json());
}

std::shared_ptr<ScriptObject> RecordedObject::object(const std::string& property) {
  if (property == "content") {
    if (!content) {
      content = std::make_shared<RecordedObject>("text", json::object());
    }
    return content;
  }
  return nullptr;
}

std::vector<std::shared_ptr<ScriptObject>> RecordedObject::elements(const std::string& name) {
  std::vector<std::shared_ptr<ScriptObject>> out;
  for (const auto& o : arrays[name]) {
    out.push_back(o);
  }
  return out;
}

void RecordedObject::add(const std::string& name, const std::shared_ptr<ScriptObject>& made) {
  arrays[name].push_back(std::dynamic_pointer_cast<RecordedObject>(made));
}

void RecordedObject::activate() {
  activated = true;
}

std::shared_ptr<ScriptObject> RecordedObject::make(const std::string& made_class,
                                                   const json& made_properties) {
  if (fail_with) {
    throw ScriptError(*fail_with, "refused");
  }
  return std::make_shared<RecordedObject>(made_class, made_properties);
}

json RecordedObject::dump() const {
  json out = {{"class", class_name}, {"properties", properties}};
  for (const auto& [name, objects] : arrays) {
    for (const auto& o : objects) {
      out["elements"][name].push_back(o->dump());
    }
  }
  if (content) {
    out["content"] = content->dump();
  }
  return out;
}

MiniSystem::MiniSystem(fs::path home)
    : virtual_now(std::chrono::system_clock::now()), home_(std::move(home)) {}

void MiniSystem::install(const fs::path& bundle, const std::string& bundle_id, const std::string& name) {
  bundles_[bundle.string()] = {bundle, bundle_id, name, ""};
}

void MiniSystem::associate(const std::string& extension, const fs::path& bundle) {
  associations_[extension] = bundle;
}

std::optional<fs::path> MiniSystem::application_for_file(const fs::path& file) {
  auto it = associations_.find(file.extension().string());
  if (it == associations_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<BundleInfo> MiniSystem::bundle_at(const fs::path& path) {
  auto it = bundles_.find(path.string());
  if (it == bundles_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::shared_ptr<ScriptApplication> MiniSystem::application(const fs::path& bundle_path) {
  return scripted(bundle_path);
}

std::shared_ptr<RecordedObject> MiniSystem::scripted(const fs::path& bundle_path) {
  auto& app = scripted_[bundle_path.string()];
  if (!app) {
    app = std::make_shared<RecordedObject>("application", json::object());
  }
  return app;
}

std::chrono::system_clock::time_point MiniSystem::now() {
  std::lock_guard lock(mutex_);
  return virtual_now;
}

void MiniSystem::sleep(std::chrono::duration<double> span) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(span.count());
  virtual_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
}

std::vector<double> MiniSystem::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::string MiniSystem::hfs_path(const fs::path& posix) {
  std::string out = "Macintosh HD";
  for (const auto& part : posix.relative_path()) {
    out += ":" + part.string();
  }
  return out;
}

}  // namespace dovrin::darwin::testing
