#pragma once
// Whether a notification area is there to show the tray icon, followed
// without ever waiting on the bus: the StatusNotifierWatcher's name is
// watched for owner changes and asked for once with an asynchronous call.
// (Asking the watcher itself, as QSystemTrayIcon::isSystemTrayAvailable
// does, blocks up to 25 s when the panel is busy.)
#include <QDBusConnection>
#include <QObject>

class CTrayWatch : public QObject {
  Q_OBJECT
 public:
  // Follows the watcher on `bus`, which must be connected.
  explicit CTrayWatch(const QDBusConnection& bus, QObject* parent = nullptr);

  bool Available() const { return available_; }

  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

 signals:
  // The first word on the watcher (there or not), then each coming (true)
  // and going (false).
  void changed(bool available);

 private:
  void Set(bool available);

  bool available_ = false;
  bool known_ = false;  // an answer or an owner change came
};
