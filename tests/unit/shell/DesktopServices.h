#pragma once
// The desktop's services as the tests play them on a private session bus:
// the panel's StatusNotifierWatcher and the notification server. Register
// each with Register on a connection of the test's own.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

// The panel's side of the StatusNotifierItem protocol: it keeps the items
// that register. `answerAfterMs` holds each registration's answer back, as a
// busy panel does.
class TestWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
  Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)

 public:
  explicit TestWatcher(QDBusConnection bus) : bus_(bus) {}
  bool HostRegistered() const { return true; }
  int ProtocolVersion() const { return 0; }
  QStringList Items() const { return items_; }
  // The bus name of the item registered last ("" before any).
  QString LastItem() const { return items_.isEmpty() ? QString() : items_.last(); }
  int answerAfterMs = 0;

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    // Qt names its item by its bus name or by an object path of its sender.
    items_.append(service.startsWith('/') ? message.service() : service);
    if (answerAfterMs > 0) {
      message.setDelayedReply(true);
      QTimer::singleShot(answerAfterMs, this, [this, reply = message.createReply()] { bus_.send(reply); });
    }
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QDBusConnection bus_;
  QStringList items_;
};

// The desktop's notification server: it records what it is asked to show.
class TestNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    QString appIcon, summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
  };
  const QList<Shown>& All() const { return shown_; }
  // The user takes action `action` of notice `id`.
  void Invoke(uint id, const QString& action) { emit ActionInvoked(id, action); }

 public slots:
  uint Notify(const QString&, uint, const QString& appIcon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    shown_.append({appIcon, summary, body, actions, hints, timeout});
    return static_cast<uint>(shown_.size());
  }
  QStringList GetCapabilities() { return {"body", "actions", "icon-static"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
    vendor = "test";
    version = "1";
    protocolVersion = "1.2";
    return "test-notifications";
  }
  void CloseNotification(uint) {}

 signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action);

 private:
  QList<Shown> shown_;
};

// Exports `object` at `path` on `bus` and takes `name`; false when either fails.
bool RegisterService(QDBusConnection& bus, QObject* object, const QString& path, const QString& name);
