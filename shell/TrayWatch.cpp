/*
 * Follows whether a tray host owns the StatusNotifierWatcher bus name, using two sources: a
 * watcher for owner changes and one asynchronous NameHasOwner call to the bus daemon. Both sources
 * feed Set. Set emits changed for the first report and after that only when availability actually
 * flips.
 */
#include "shell/TrayWatch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

CTrayWatch::CTrayWatch(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
  auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(kWatcherName), bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) { Set(!newOwner.isEmpty()); });
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner");
  ask << QString::fromLatin1(kWatcherName);
  auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    const QDBusPendingReply<bool> reply = *call;
    // No answer counts as no watcher: nothing could show the icon anyway.
    if (!known_) Set(reply.isValid() && reply.value());
    call->deleteLater();
  });
}

void CTrayWatch::Set(bool available) {
  // The first report is always emitted, even when it is false and equals the default of
  // available_.
  if (known_ && available == available_) return;
  known_ = true;
  available_ = available;
  emit changed(available);
}
