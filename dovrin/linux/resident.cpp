/*
 * Keeps the shell resident. A Resident owns the Controller, a repeating timer whose ticks run
 * synchronisation passes, and optionally the tray icon with its menu. Requests to open a document
 * go through enqueue, which queues them and handles them later from the event loop, never while an
 * editor launch or a transfer waits inside a nested loop. Transfers pump events through
 * transfer_wait, which raises in_transfer_ meanwhile, so menu actions and queued opens hold back
 * until it returns. The adapter's modal guard raises busy_ around dialogs, and ticks skip while
 * busy() reports work under way.
 */
#include "dovrin/linux/resident.hpp"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dovrin/controller.hpp"
#include "dovrin/http.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/linux/editors.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"
#include "dovrin/version.hpp"

namespace dovrin::linux_shell {

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kTickMilliseconds = 500;
constexpr double kSyncGap = 0.5;

// Uses the desktop theme's icon when there is one; otherwise it paints a 32-pixel rounded square
// with a letter on it.
QIcon tray_icon() {
  QIcon themed = QIcon::fromTheme("document-edit");
  if (!themed.isNull()) {
    return themed;
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2a, 0x6f, 0xb5));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(2, 2, 28, 28, 6, 6);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(20);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, "D");
  return QIcon(pixmap);
}

// The last line before Qt's event loop, which must never see an exception: an error that escaped
// the controller is logged with its trace (and so reported) and shown.
void unexpected_error(OSAdapter& adapter, const std::string& during) {
  // Only meaningful inside a catch handler, since it logs std::current_exception(). The inner
  // catch keeps a failing logger or dialog from throwing into the event loop.
  try {
    log_exception(*main_logger(), spdlog::level::err, "Unexpected error " + during + ".",
                  std::current_exception());
    adapter.alert(_("Unexpected error"),
                  _("An unexpected error occurred. It was recorded in the log.\n\nPlease "
                    "contact your support if this happens more often."));
  } catch (...) {
    // Nothing more can be done here.
  }
}

}  // namespace

Resident::Resident(LinuxOSAdapter& adapter, Clock clock)
    : adapter_(adapter), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  adapter_.set_modal_guard([this](bool entering) { busy_ += entering ? 1 : -1; });
  controller_ = std::make_unique<Controller>(adapter_.documents_store_path(), adapter_);
  adapter_.set_controller(controller_.get());
  // Documents left tracked by the previous run: the first pass takes them on.
  controller_->resume_documents();
  // The gap is counted from construction, so the first sync pass waits kSyncGap seconds.
  last_sync_end_ = clock_();
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  // Waits in a nested event loop instead of sleeping, so the timer and tray stay live; 0.25 s
  // becomes a 250 ms single shot. The outer value of launch_waiting_ is restored, so the flag
  // stays set until the outermost wait returns.
  set_poll_wait([this](double seconds) {
    bool outer = launch_waiting_;
    launch_waiting_ = true;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    launch_waiting_ = outer;
  });
  set_transfer_wait_hook([this] { transfer_wait(); });
}

Resident::~Resident() {
  // The hooks and the adapter hold pointers into this object, so they are cleared before its
  // members are destroyed.
  set_transfer_wait_hook(nullptr);
  set_poll_wait(nullptr);
  timer_.stop();
  adapter_.set_tray(nullptr);
  adapter_.set_controller(nullptr);
  adapter_.set_modal_guard(nullptr);
}

void Resident::enqueue(const std::string& data) {
  // A request already being handled is dropped, and one already queued is not added again, so
  // identical requests open once.
  if (in_progress_.contains(data)) {
    main_logger()->info("Already opening {}", logged_data(data));
    return;
  }
  if (std::find(queued_.begin(), queued_.end(), data) == queued_.end()) {
    queued_.push_back(data);
  }
  // Marks when requests first had to wait behind a transfer; transfer_wait uses it to decide
  // whether to tell the user.
  if (in_transfer() && !waiting_since_) {
    waiting_since_ = clock_();
  }
  // At most one call is pending. A zero-delay shot runs it from the event loop once the current
  // handler returns.
  if (!open_scheduled_) {
    open_scheduled_ = true;
    QTimer::singleShot(0, [this] { open_queued(); });
  }
}

void Resident::open_queued() {
  open_scheduled_ = false;
  // Retries every 100 ms until neither a launch wait nor a transfer is running.
  if (launch_waiting_ || in_transfer()) {
    // Not inside an editor launch or a transfer: try again once it is over.
    open_scheduled_ = true;
    QTimer::singleShot(100, [this] { open_queued(); });
    return;
  }
  waiting_since_.reset();
  waiting_told_ = false;
  std::vector<std::string> snapshot;
  // Swapping lets requests that arrive through nested event loops collect in a fresh queue for the
  // next scheduled call.
  snapshot.swap(queued_);
  for (const auto& data : snapshot) {
    if (!in_progress_.insert(data).second) {
      continue;  // handled by an outer call right now
    }
    main_logger()->info("Opening {}", logged_data(data));
    Busy busy(*this);
    try {
      controller_->register_and_handle(data);
    } catch (...) {
      unexpected_error(adapter_, "while opening " + logged_data(data));
    }
    // The catch swallows every error, so the entry is always erased and the same request can be
    // opened later.
    in_progress_.erase(data);
  }
}

void Resident::tick() {
  // Skips while busy or within kSyncGap of the last pass's end. If a pass ends at t=10.0, a tick
  // at 10.4 skips and one at 10.6 runs.
  if (busy() || clock_() - last_sync_end_ <= kSyncGap) {
    return;
  }
  {
    Busy busy(*this);
    try {
      controller_->sync_all();
    } catch (...) {
      unexpected_error(adapter_, "in the synchronisation pass");
    }
  }
  ++sync_passes_;
  // Measured from the end, so even a long pass leaves the full gap before the next one.
  last_sync_end_ = clock_();
}

void Resident::transfer_wait() {
  // While in_transfer_ is raised, open_queued defers and menu actions are refused. Events are
  // processed for at most 20 ms per call.
  ++in_transfer_;
  try {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  } catch (...) {
    unexpected_error(adapter_, "while a transfer waited");  // never into libcurl's loop
  }
  --in_transfer_;
  // The notice is given once per waiting period, only after kTellWaitingAfter seconds with
  // requests still queued; open_queued resets waiting_told_.
  if (!waiting_since_ || waiting_told_ || queued_.empty() ||
      clock_() - *waiting_since_ < kTellWaitingAfter) {
    return;
  }
  waiting_told_ = true;
  tell_requests_wait(adapter_, queued_.size(), "Resident");
}

bool Resident::refused_during_transfer(const char* action) {
  if (!in_transfer()) {
    return false;
  }
  main_logger()->info("Resident -> {} refused while a transfer runs.", action);
  return true;
}

void Resident::start(bool with_tray) {
  timer_.start(kTickMilliseconds);
  if (with_tray) {
    build_tray();
  }
}

void Resident::build_tray() {
  // The icon is still built and shown, so a tray that appears later can display it.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    main_logger()->info("Failed to add taskbar icon.");
  }
  tray_ = std::make_unique<QSystemTrayIcon>(tray_icon());
  tray_->setToolTip("Dovrin");
  menu_ = std::make_unique<QMenu>();
  // The menu is rebuilt each time it opens, so its document list and enabled states match the
  // moment.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] { fill_tray_menu(); });
  fill_tray_menu();
  tray_->setContextMenu(menu_.get());
  adapter_.set_tray(tray_.get());
  tray_->show();
}

void Resident::fill_tray_menu() {
  menu_->clear();
  // A long transfer's progress, shown only while one runs; choosing it cancels the transfer.
  menu_->addAction(adapter_.progress_action());
  for (const auto& doc : controller_->documents()) {
    QString name = QString::fromStdString(doc->basename().value_or(doc->filename.filename()));
    // The entry holds only a weak pointer, so a document the controller drops meanwhile is skipped
    // rather than kept alive by the menu.
    std::weak_ptr<Document> weak = doc;
    menu_->addAction(name, [this, weak] {
      if (refused_during_transfer("Opening a document")) {
        return;
      }
      if (auto d = weak.lock()) {
        Busy busy(*this);
        try {
          controller_->open(*d);
        } catch (...) {
          unexpected_error(adapter_, "while opening a document");
        }
      }
    });
  }
  if (!controller_->documents().empty()) {
    menu_->addSeparator();
  }
  menu_->addAction(QString::fromStdString(_("About")), [this] {
    if (refused_during_transfer("About")) {
      return;
    }
    main_logger()->info("Info window opened.");
    adapter_.alert("Dovrin", fmt::format(fmt::runtime(_("Dovrin {version} for Linux")),
                                         fmt::arg("version", version_info().version)));
  });
  menu_->addSeparator();
  menu_->addAction(QString::fromStdString(_("Open data folder")), [this] {
    // This entry does not check for a running transfer, but the loop at the end disables it during
    // one; only standard exceptions are caught and logged.
    try {
      adapter_.reveal_app_data_folder();
    } catch (const std::exception& e) {
      main_logger()->error("{}", e.what());
    }
  });
  menu_->addAction(QString::fromStdString(_("Clean up local documents...")), [this] {
    if (refused_during_transfer("Clean up")) {
      return;
    }
    Busy busy(*this);
    try {
      controller_->cleanup_local_documents();
      controller_->view_store.cleanup_local_data(0);
    } catch (...) {
      unexpected_error(adapter_, "while cleaning up local documents");
    }
  });
  menu_->addSeparator();
  menu_->addAction(QString::fromStdString(_("Quit")), [this] {
    if (refused_during_transfer("Quit") || !confirm_quit()) {
      return;
    }
    main_logger()->info("Goodbye!");
    QApplication::quit();
  });
  // While a transfer waits below the event loop, only its own entry may be chosen.
  if (in_transfer()) {
    // The menu can open from transfer_wait's event processing, so every entry except the adapter's
    // progress entry is disabled then.
    for (QAction* action : menu_->actions()) {
      action->setEnabled(action == adapter_.progress_action());
    }
  }
}

bool Resident::confirm_quit() {
  // Quits without asking when no documents are tracked. Otherwise it lists each one by its base
  // name, or its file name when there is none.
  auto documents = controller_->documents();
  if (documents.empty()) {
    return true;
  }
  std::string names;
  for (const auto& doc : documents) {
    names += "\n" + doc->basename().value_or(doc->filename.filename().string());
  }
  Busy busy(*this);
  return adapter_.prompt(
      _("Quit Dovrin?"),
      fill_placeholders(_("Dovrin is still looking after these documents:\n{documents}\n\n"
                          "If you quit now, they are picked up again the next time Dovrin "
                          "starts: changes are uploaded and locks released then."),
                        {{"documents", names}}),
      _("Quit"), _("Cancel"));
}

}  // namespace dovrin::linux_shell
