/*
 * Holds the main-thread logic of the macOS status-item app. It makes the controller lazily, runs
 * synchronisation passes on their own thread, serialises requests, edits and clean-ups, and
 * decides how a quit is answered. Work on the controller is gated: it runs at once when idle()
 * holds and nothing is queued, and otherwise waits in queued_ until drained after the last Busy
 * scope or a pass ends. Closures posted to the main thread hold a weak pointer to self_, so those
 * that run after destruction do nothing. While a request's transfer waits, transfer_wait serves
 * main-thread events, and the handlers refuse or defer actions that would nest inside it.
 */
#include "dovrin/darwin/app_core.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "dovrin/controller.hpp"
#include "dovrin/http.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/transfer_progress.hpp"

namespace dovrin::darwin {

namespace {

class RealShellController : public ShellController {
 public:
  explicit RealShellController(std::unique_ptr<Controller> controller)
      : controller_(std::move(controller)) {
    // The wrapped controller resumes its documents as soon as it is wrapped.
    controller_->resume_documents();
  }
  bool register_and_handle(const std::string& data) override {
    return controller_->register_and_handle(data) != nullptr;
  }
  void sync_all(const std::function<void()>& on_start,
                const std::function<void()>& on_stop) override {
    controller_->sync_all(on_start, on_stop);
  }
  std::vector<std::shared_ptr<Document>> documents() override { return controller_->documents(); }
  void open(Document& doc) override { controller_->open(doc); }
  void cleanup() override {
    controller_->cleanup_local_documents();
    controller_->view_store.cleanup_local_data(0);
  }

 private:
  std::unique_ptr<Controller> controller_;
};

}  // namespace

std::unique_ptr<ShellController> shell_controller(std::unique_ptr<Controller> controller) {
  return std::make_unique<RealShellController>(std::move(controller));
}

std::string url_event_data(const std::string& url) {
  // Keeps the text after the last colon, so "scheme:payload" gives "payload"; a URL without a
  // colon passes whole.
  auto colon = url.rfind(':');
  return colon == std::string::npos ? url : url.substr(colon + 1);
}

// Marks main-thread work on the controller; the queue runs once the last one ends.
class AppCore::Busy {
 public:
  explicit Busy(AppCore& core) : core_(core) { ++core_.busy_; }
  ~Busy() {
    // The last Busy scope posts a drain rather than draining inline, so queued work never runs
    // nested inside the work that just ended.
    if (--core_.busy_ == 0) {
      core_.schedule_drain();
    }
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  AppCore& core_;
};

// self_ points at this core; weak copies of it let posted closures see whether the core still
// exists when they run.
AppCore::AppCore(Parts parts) : p_(std::move(parts)), self_(std::make_shared<AppCore*>(this)) {
  std::weak_ptr<AppCore*> weak = self_;
  MainThread* main = p_.main;
  Ui* ui = p_.ui;
  animation_ = std::make_unique<StatusAnimation>(*p_.clock, [weak, main, ui](const std::string& name) {
    main->post([weak, ui, name] {
      if (weak.lock()) {
        ui->set_status_image(name);
      }
    });
  });
}

AppCore::~AppCore() {
  // The pass thread uses the controller and the animation, so it is joined before either goes;
  // resetting self_ then turns closures still queued into no-ops.
  join_pass();
  animation_.reset();
  self_.reset();
}

void AppCore::start() {
  // Starting only forces the controller to be created.
  controller();
}

ShellController& AppCore::controller() {
  if (!controller_) {
    controller_ = p_.make_controller();
  }
  return *controller_;
}

void AppCore::url_event(const std::string& url) {
  std::string data = url_event_data(url);
  gated([this, data] { handle_request(data, nullptr); });
}

bool AppCore::open_file(const std::filesystem::path& file) {
  main_logger()->debug("AppDelegate#application_openFile_() -> {}", file.string());
  // While busy, or while a quit is pending, the request is queued and the open is reported as
  // accepted at once.
  if (!idle() || quit_pending_) {
    gated([this, file] { handle_request(file.string(), nullptr); });
    return true;
  }
  bool resulted = false;
  gated([this, &resulted, file] { handle_request(file.string(), &resulted); });
  return resulted;
}

namespace {

// The main thread's transfer wait hook for the life of one request.
class TransferWaitHook {
 public:
  // The hook is installed for this object's lifetime and is cleared by the destructor, also when
  // an exception unwinds.
  explicit TransferWaitHook(std::function<void()> hook) { set_transfer_wait_hook(std::move(hook)); }
  ~TransferWaitHook() { set_transfer_wait_hook(nullptr); }
  TransferWaitHook(const TransferWaitHook&) = delete;
  TransferWaitHook& operator=(const TransferWaitHook&) = delete;
};

}  // namespace

void AppCore::handle_request(const std::string& data, bool* resulted) {
  {
    // The hook lives only in this inner scope, so it is gone before the deferred quit below is
    // posted.
    TransferWaitHook hook([this] { transfer_wait(); });
    try {
      // Exceptions are logged and shown in an alert, never passed on; *resulted then keeps the
      // caller's value.
      bool result = controller().register_and_handle(data);
      if (resulted != nullptr) {
        *resulted = result;
      }
    } catch (...) {
      unexpected_error("while handling a request");
    }
  }
  // A quit refused during the transfer, from should_terminate or the page's Quit, is issued again
  // here once the request has finished.
  if (quit_after_request_) {
    quit_after_request_ = false;
    main_logger()->info("AppDelegate -> the quit that waited for the request goes on.");
    std::weak_ptr<AppCore*> weak = self_;
    Ui* ui = p_.ui;
    p_.main->post([weak, ui] {
      if (weak.lock()) {
        ui->terminate();
      }
    });
  }
}

void AppCore::transfer_wait() {
  // in_transfer_ counts nested waits, so in_transfer() stays true until the outermost one returns.
  ++in_transfer_;
  try {
    // Serving the main thread's events while the HTTP layer waits keeps the interface responsive
    // during a request.
    p_.main->serve_events(kServeEventsFor);
  } catch (const std::exception& e) {
    // Never into the HTTP layer's loop.
    main_logger()->error("AppDelegate#transfer_wait() -> {}", e.what());
  } catch (...) {
    main_logger()->error("AppDelegate#transfer_wait() -> unknown error");
  }
  --in_transfer_;
}

bool AppCore::refused_during_transfer(const char* action) {
  if (!in_transfer()) {
    return false;
  }
  main_logger()->info("AppDelegate -> {} refused while a transfer runs.", action);
  return true;
}

void AppCore::unexpected_error(const std::string& during) {
  try {
    log_exception(*main_logger(), spdlog::level::err, "Unexpected error " + during + ".",
                  std::current_exception());
    p_.adapter->alert(_("Unexpected error"),
                      _("An unexpected error occurred. It was recorded in the log.\n\nPlease "
                        "contact your support if this happens more often."));
  } catch (...) {
    // Nothing more can be done here.
  }
}

void AppCore::notification_clicked(const std::map<std::string, std::string>& user_info) {
  auto url = user_info.find("url");
  if (url == user_info.end() || url->second.empty()) {
    return;
  }
  try {
    p_.adapter->launch_browser(url->second);
  } catch (const std::exception& e) {
    main_logger()->error("AppDelegate#userNotificationCenter_didActivateNotification_() -> {}",
                         e.what());
  }
}

void AppCore::tick() {
  if (in_transfer()) {
    return;  // the controller is inside the request
  }
  refresh_page();
  // A pass starts only when the core is idle, no quit is pending and nothing is queued.
  if (idle() && !quit_pending_ && queued_.empty()) {
    start_pass();
  }
}

void AppCore::start_pass() {
  // Taken here, on the main thread, before the thread exists: a tick that comes while the
  // thread is starting finds it taken.
  if (syncing_.exchange(true)) {
    return;
  }
  ShellController& ctl = controller();
  if (pass_thread_.joinable()) {
    pass_thread_.join();  // the previous pass's thread has finished its work
  }
  ++passes_started_;
  std::weak_ptr<AppCore*> weak = self_;
  MainThread* main = p_.main;
  StatusAnimation* animation = animation_.get();
  // ctl is captured by reference; the destructor joins this thread before the controller is
  // destroyed.
  pass_thread_ = std::thread([&ctl, weak, main, animation] {
    try {
      ctl.sync_all([animation] { animation->start(); }, [animation] { animation->stop(); });
    } catch (...) {
      try {
        log_exception(*main_logger(), spdlog::level::err,
                      "Unexpected error in the synchronisation pass.", std::current_exception());
      } catch (...) {
      }
      // Stopping after a failure keeps the animation from running on, since sync_all's stop
      // callback may never have run.
      animation->stop();
    }
    // The pass's end is handled on the main thread, which clears syncing_, refreshes the page and
    // drains the queue.
    main->post([weak] {
      if (auto self = weak.lock()) {
        (*self)->pass_ended();
      }
    });
  });
}

void AppCore::join_pass() {
  if (pass_thread_.joinable()) {
    pass_thread_.join();
  }
}

void AppCore::pass_ended() {
  syncing_.store(false);
  refresh_page();
  drain();
}

void AppCore::gated(std::function<void()> fn) {
  // New work waits behind anything already queued, even when the core is idle, so the order of
  // requests holds.
  if (!idle() || !queued_.empty()) {
    queued_.push_back(std::move(fn));
    return;
  }
  Busy busy(*this);
  fn();
}

void AppCore::schedule_drain() {
  // Only one drain is posted at a time, and only when there is queued work or a pending quit.
  if (drain_scheduled_ || (queued_.empty() && !quit_pending_)) {
    return;
  }
  drain_scheduled_ = true;
  std::weak_ptr<AppCore*> weak = self_;
  p_.main->post([weak] {
    if (auto self = weak.lock()) {
      (*self)->drain_scheduled_ = false;
      (*self)->drain();
    }
  });
}

void AppCore::drain() {
  // Each item runs in its own Busy scope; if one leaves the core not idle, the rest wait for a
  // later drain.
  while (idle() && !queued_.empty()) {
    auto fn = std::move(queued_.front());
    queued_.pop_front();
    Busy busy(*this);
    fn();
  }
  // A quit answered Later is settled only once nothing is left: ask, clear the flag, then reply to
  // the system.
  if (idle() && queued_.empty() && quit_pending_) {
    bool quit = ask_quit();
    quit_pending_ = false;
    p_.ui->reply_to_terminate(quit);
  }
}

void AppCore::refresh_page() {
  if (syncing_.load()) {
    return;  // the store belongs to the pass; the page follows when it ends
  }
  std::vector<std::shared_ptr<Document>> docs;
  try {
    docs = controller().documents();
  } catch (const std::exception& e) {
    main_logger()->error("AppDelegate#updateDocuments_() -> {}", e.what());
    return;
  }
  std::vector<std::string> checksums;
  std::vector<PageRow> rows;
  for (const auto& doc : docs) {
    // A document without a checksum is listed and compared with the empty string.
    checksums.push_back(doc->checksum().value_or(""));
    rows.push_back({checksums.back(), doc->filename, doc->synced_at()});
  }
  // Only the checksums are compared; while they match the previous list, no script is sent to the
  // page.
  if (docs_in_webview_ && *docs_in_webview_ == checksums) {
    return;
  }
  docs_in_webview_ = checksums;
  std::string fragment =
      documents_fragment(rows, [this](const std::filesystem::path& f, int pt) { return icon(f, pt); });
  p_.ui->run_page_script(update_documents_script(fragment));
}

std::string AppCore::icon(const std::filesystem::path& file, int points) {
  // Icons are cached per path and point size for the core's lifetime, so the desktop is asked once
  // for each pair.
  auto key = std::make_pair(file.string(), points);
  auto found = icons_.find(key);
  if (found != icons_.end()) {
    return found->second;
  }
  std::string png = p_.desktop->icon_png(file, points);
  icons_.emplace(key, png);
  return png;
}

void AppCore::page_message(const nlohmann::json& body) {
  auto message = parse_page_message(body);
  if (!message) {
    main_logger()->warn("StatusMenuController: page message ignored");
    return;
  }
  // During a transfer only CancelTransfer goes on to the normal handling below.
  if (in_transfer()) {
    switch (message->kind) {
      case PageMessage::Kind::CancelTransfer:
        break;
      case PageMessage::Kind::Quit:
        main_logger()->info("AppDelegate -> quit once the request has ended.");
        quit_after_request_ = true;
        return;
      case PageMessage::Kind::Edit:
        refused_during_transfer("Edit");
        return;
      case PageMessage::Kind::Menu:
        // The menu's tracking loop would hold the transfer as long as the menu is open.
        refused_during_transfer("The menu");
        return;
    }
  }
  switch (message->kind) {
    case PageMessage::Kind::Edit:
      edit(message->checksum);
      break;
    case PageMessage::Kind::Menu:
      p_.ui->show_menu_at(message->x, message->y);
      break;
    case PageMessage::Kind::Quit:
      p_.ui->terminate();
      break;
    case PageMessage::Kind::CancelTransfer:
      // Not gated: the transfer runs on the pass's thread, or below this call on the main
      // thread (a request's), and looks at the request when it next reports.
      TransferMeter::cancel_running();
      break;
  }
}

void AppCore::edit(const std::string& checksum) {
  // The document is looked up by checksum when the gated work runs, so one that has gone in the
  // meantime is logged as unknown.
  gated([this, checksum] {
    std::shared_ptr<Document> doc;
    for (const auto& d : controller().documents()) {
      if (d->checksum() == checksum) {
        doc = d;
        break;
      }
    }
    if (!doc) {
      main_logger()->info("DocumentsView#openDocument_() -> unknown document");
      return;
    }
    main_logger()->debug("DocumentsView#openDocument_() -> {}",
                         doc->basename().value_or(doc->filename.filename().string()));
    p_.ui->hide_popover(false);
    try {
      controller().open(*doc);
    } catch (...) {
      unexpected_error("while opening a document");
    }
  });
}

void AppCore::show_about() {
  p_.ui->hide_popover(false);
  p_.ui->activate_self();
  p_.ui->show_about();
}

void AppCore::reveal_data_folder() {
  p_.ui->hide_popover(false);
  p_.ui->activate_self();
  try {
    p_.adapter->reveal_app_data_folder();
  } catch (const std::exception& e) {
    main_logger()->error("StatusMenuController#revealDataFolder_() -> {}", e.what());
  }
}

void AppCore::clean_up() {
  // Clean up is refused outright during a transfer rather than queued.
  if (refused_during_transfer("Clean up")) {
    return;
  }
  p_.ui->hide_popover(false);
  p_.ui->activate_self();
  gated([this] {
    try {
      controller().cleanup();
    } catch (...) {
      unexpected_error("while cleaning up local documents");
    }
  });
}

AppCore::Termination AppCore::should_terminate() {
  if (in_transfer()) {
    // Later would have AppKit turn a modal run loop of its own until the answer comes, right
    // here inside the transfer's wait: the transfer would never go on. Refused now, the quit is
    // asked for again once the request has ended.
    main_logger()->info("AppDelegate#applicationShouldTerminate_() -> once the request has ended");
    quit_after_request_ = true;
    return Termination::Cancel;
  }
  // A repeated quit while one is pending answers Later again; drain gives the single reply.
  if (quit_pending_) {
    return Termination::Later;
  }
  refresh_page();
  // While busy or with work queued, the answer is deferred until drain can call
  // reply_to_terminate.
  if (!idle() || !queued_.empty()) {
    quit_pending_ = true;
    return Termination::Later;
  }
  return ask_quit() ? Termination::Now : Termination::Cancel;
}

bool AppCore::ask_quit() {
  // With no documents the quit goes ahead without asking.
  if (controller().documents().empty()) {
    return true;
  }
  p_.ui->hide_popover(false);
  // Busy keeps gated work from events served during the modal alert in the queue, and ending the
  // scope schedules its drain.
  Busy busy(*this);
  AlertRequest asked{AlertRequest::Style::Informational,
                 _("Really quit?"),
                 _("You still have open documents tracked by Dovrin.\nIf you quit Dovrin now, "
                   "changes to these documents won't be saved on the server."),
                 {_("Cancel"), _("Quit")},
                 false};
  // Index 1 is the second button, "Quit".
  return p_.ui->alert(asked).button == 1;
}

}  // namespace dovrin::darwin
