#include "shell/Notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "shell/Icons.h"

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kActionKey = "open";
}  // namespace

CNotifier::CNotifier(const QDBusConnection& bus, Fallback fallback, QObject* parent)
    : QObject(parent), bus_(bus), fallback_(std::move(fallback)) {
  bus_.connect(QString(), kPath, kService, "ActionInvoked", this, SLOT(ActionInvoked(uint, QString)));
  bus_.connect(QString(), kPath, kService, "NotificationClosed", this, SLOT(NotificationClosed(uint, uint)));
}

void CNotifier::Show(const QString& title, const QString& text, const QString& actionLabel,
                     std::function<void()> onAction) {
  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  const QVariantMap hints{{"desktop-entry", QString::fromLatin1(icon::kThemeName)}};
  QStringList actions;
  if (onAction) actions << kActionKey << actionLabel;
  constexpr int kDesktopDefaultTimeout = -1;
  notify << QString("Vessa") << 0u << QString::fromLatin1(icon::kThemeName) << title << text << actions << hints
         << kDesktopDefaultTimeout;
  auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this,
          [this, title, text, onAction = std::move(onAction)](QDBusPendingCallWatcher* call) {
            const QDBusPendingReply<uint> reply = *call;
            if (reply.isError()) {
              if (fallback_) fallback_(title, text);
            } else if (onAction) {
              actions_[reply.value()] = onAction;
            }
            call->deleteLater();
          });
}

void CNotifier::ActionInvoked(uint id, const QString& action) {
  const auto found = actions_.find(id);
  if (found == actions_.end() || action != kActionKey) return;
  const std::function<void()> run = found->second;
  actions_.erase(found);
  run();
}

void CNotifier::NotificationClosed(uint id, uint) { actions_.erase(id); }
