#include "shell/TrayWatch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

CTrayWatch::CTrayWatch(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
  auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(kWatcherName), bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            known_ = true;
            Set(!newOwner.isEmpty());
          });
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner");
  ask << QString::fromLatin1(kWatcherName);
  auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    const QDBusPendingReply<bool> reply = *call;
    if (!known_ && reply.isValid()) Set(reply.value());
    call->deleteLater();
  });
}

void CTrayWatch::Set(bool available) {
  if (available == available_) return;
  available_ = available;
  emit changed(available);
}
