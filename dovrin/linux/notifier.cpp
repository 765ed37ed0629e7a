#include "dovrin/linux/notifier.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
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
    if (!subscribed_) {
      subscribed_ = bus.connect(kService, kPath, kService, "ActionInvoked", this,
                                SLOT(on_action_invoked(uint, QString)));
    }
    QDBusInterface notifications(kService, kPath, kService, bus);
    QStringList actions;
    if (url) {
      actions << "default" << QString::fromStdString(_("Open"));
    }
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
  if (tray_ && QSystemTrayIcon::supportsMessages()) {
    tray_url_ = url;
    tray_->showMessage(QString::fromStdString(title), QString::fromStdString(message));
  }
}

void Notifier::on_action_invoked(uint id, const QString& action) {
  auto it = urls_.find(id);
  if (it != urls_.end() && action == "default") {
    open_url_(it->second);
  }
}

}  // namespace dovrin::linux_shell
