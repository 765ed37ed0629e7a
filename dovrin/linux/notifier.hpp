// Desktop notifications through org.freedesktop.Notifications on the session bus. Activating a
// notification ("default" action) opens the URL given with it. Where no notification service
// answers, the tray icon's message stands in, and without a tray the notification is only
// logged.
//
// Threads: the main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QSystemTrayIcon;

namespace dovrin::linux_shell {

class Notifier : public QObject {
  Q_OBJECT

 public:
  using Opener = std::function<void(const std::string& url)>;
  explicit Notifier(Opener open_url);

  void set_tray(QSystemTrayIcon* tray);
  void show(const std::string& title, const std::string& message,
            const std::optional<std::string>& url);
  // A notification with a progress bar where the notification service draws one (the "value"
  // hint), replaced by each call; nothing without a notification service. Not logged.
  void show_progress(const std::string& text, std::optional<int> percent);
  void end_progress();

 private Q_SLOTS:
  void on_action_invoked(uint id, const QString& action);

 private:
  Opener open_url_;
  QPointer<QSystemTrayIcon> tray_;
  std::map<uint, std::string> urls_;     // notification id to URL
  std::optional<std::string> tray_url_;  // URL of the tray's last message
  bool subscribed_ = false;
  uint progress_id_ = 0;  // the progress notification on screen, 0 for none
  bool progress_refused_ = false;
};

}  // namespace dovrin::linux_shell
