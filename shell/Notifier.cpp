#include "shell/Notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "shell/Icons.h"

CNotifier::CNotifier(const QDBusConnection& bus, Fallback fallback, QObject* parent)
    : QObject(parent), bus_(bus), fallback_(std::move(fallback)) {}

void CNotifier::Show(const QString& title, const QString& text) {
  QDBusMessage notify = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
  const QVariantMap hints{{"desktop-entry", QString::fromLatin1(icon::kThemeName)}};
  constexpr int kDesktopDefaultTimeout = -1;
  notify << QString("Vessa") << 0u << QString::fromLatin1(icon::kThemeName) << title << text << QStringList() << hints
         << kDesktopDefaultTimeout;
  auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this, title, text](QDBusPendingCallWatcher* call) {
    if (call->isError() && fallback_) fallback_(title, text);
    call->deleteLater();
  });
}
