/*
 * Sends desktop notifications over the session bus and falls back to the tray icon's message.
 * show() remembers the URL for each notification id the service returns, and on_action_invoked()
 * opens it when that notification's "default" action arrives; the tray path keeps only the URL of
 * its latest message. Progress uses a single notification whose id, once known, each later call
 * replaces; end_progress() closes it and clears the refusal so the next transfer asks the service
 * again.
 */
#include "dovrin/linux/notifier.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <spdlog/spdlog.h>

#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"

namespace dovrin::linux_shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

Notifier::Notifier(Opener open_url) : open_url_(std::move(open_url)) {}

void Notifier::set_tray(QSystemTrayIcon* tray) {
  tray_ = tray;
  if (tray != nullptr) {
    // The click opens tray_url_ as it stands at click time, which is the URL of the message most
    // recently shown through the tray, or nothing.
    QObject::connect(tray, &QSystemTrayIcon::messageClicked, this, [this] {
      if (tray_url_) {
        open_url_(*tray_url_);
      }
    });
  }
}

void Notifier::show(const std::string& title, const std::string& message,
                    const std::optional<std::string>& url) {
  main_logger()->info("OSAdapter.notify() -> [title={}, message={}]", title, message);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // The ActionInvoked subscription is made once; a failed connect is tried again on the next
    // show().
    if (!subscribed_) {
      subscribed_ = bus.connect(kService, kPath, kService, "ActionInvoked", this,
                                SLOT(on_action_invoked(uint, QString)));
    }
    QDBusInterface notifications(kService, kPath, kService, bus);
    QStringList actions;
    if (url) {
      actions << "default" << QString::fromStdString(_("Open"));
    }
    // Replaces id 0 asks for a new notification each time, and expire timeout -1 leaves the
    // display time to the server; the reply carries the id that ActionInvoked later reports.
    QDBusReply<uint> reply =
        notifications.call("Notify", QStringLiteral("Dovrin"), uint{0}, QStringLiteral("dovrin"),
                           QString::fromStdString(title), QString::fromStdString(message), actions,
                           QVariantMap(), int{-1});
    if (reply.isValid()) {
      if (url) {
        urls_[reply.value()] = *url;
      }
      return;
    }
    main_logger()->debug("No notification service: {}", reply.error().message().toStdString());
  }
  // Reached without a session bus or when Notify failed; without a tray, or where messages are
  // unsupported, the log line above is all that remains.
  if (tray_ && QSystemTrayIcon::supportsMessages()) {
    tray_url_ = url;
    tray_->showMessage(QString::fromStdString(title), QString::fromStdString(message));
  }
}

void Notifier::show_progress(const std::string& text, std::optional<int> percent) {
  if (progress_refused_) {
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    progress_refused_ = true;
    return;
  }
  QVariantMap hints;
  hints.insert("transient", true);
  hints.insert("urgency", QVariant::fromValue<uchar>(0));
  if (percent) {
    hints.insert("value", *percent);
  }
  // progress_id_ is the replaces id: 0 creates the notification, later calls replace it in place;
  // expire timeout 0 keeps it up until end_progress() closes it.
  QList<QVariant> arguments{QStringLiteral("Dovrin"), progress_id_, QStringLiteral("dovrin"),
                            QStringLiteral("Dovrin"), QString::fromStdString(text), QStringList(),
                            hints, int{0}};
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  message.setArguments(arguments);
  if (progress_id_ != 0) {
    // An update: the transfer does not wait for the service's answer.
    bus.send(message);
    return;
  }
  // The first one waits briefly for the id the updates replace.
  QDBusReply<uint> reply = bus.call(message, QDBus::Block, 500);
  if (reply.isValid()) {
    progress_id_ = reply.value();
  } else {
    progress_refused_ = true;  // no service: not asked again in this transfer
  }
}

void Notifier::end_progress() {
  if (progress_id_ != 0) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kService, "CloseNotification");
    message.setArguments({progress_id_});
    bus.send(message);
  }
  progress_id_ = 0;
  progress_refused_ = false;
}

void Notifier::on_action_invoked(uint id, const QString& action) {
  auto it = urls_.find(id);
  if (it != urls_.end() && action == "default") {
    open_url_(it->second);
  }
}

}  // namespace dovrin::linux_shell
