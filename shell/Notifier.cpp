/*
 * Sends notices to the desktop notification server over D-Bus without blocking, and routes the
 * user's choice of an action back to its callback. Show queues a Notify call. When the reply
 * arrives, an error passes the title and text to the fallback, and a success with actions stores
 * them under the server's notice id. The two bus signals connected in the constructor look that id
 * up in the same map: a chosen action runs once and the entry goes, and a closed notice just drops
 * its entry.
 */
#include "shell/Notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "shell/Icons.h"

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

CNotifier::CNotifier(const QDBusConnection& bus, Fallback fallback, QObject* parent)
    : QObject(parent), bus_(bus), fallback_(std::move(fallback)) {
  // An empty service name takes these signals from any sender on this path and interface, so ids
  // of other programs' notices also arrive; the handlers ignore any id not found in actions_.
  bus_.connect(QString(), kPath, kService, "ActionInvoked", this, SLOT(ActionInvoked(uint, QString)));
  bus_.connect(QString(), kPath, kService, "NotificationClosed", this, SLOT(NotificationClosed(uint, uint)));
}

void CNotifier::Show(const QString& title, const QString& text, std::vector<NoticeAction> actions) {
  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  const QVariantMap hints{{"desktop-entry", QString::fromLatin1(icon::kThemeName)}};
  QStringList keysAndLabels;
  for (const NoticeAction& action : actions) keysAndLabels << action.key << action.label;
  constexpr int kDesktopDefaultTimeout = -1;
  // Notify's arguments in order: application name, id to replace (0 asks for a new notice), icon,
  // summary, body, the flat key/label list, hints, expiry (-1 leaves it to the server).
  notify << QString("Vessa") << 0u << QString::fromLatin1(icon::kThemeName) << title << text << keysAndLabels
         << hints << kDesktopDefaultTimeout;
  auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this,
          [this, title, text, actions = std::move(actions)](QDBusPendingCallWatcher* call) {
            const QDBusPendingReply<uint> reply = *call;
            if (reply.isError()) {
              if (fallback_) fallback_(title, text);
            } else if (!actions.empty()) {
              actions_[reply.value()] = actions;
            }
            call->deleteLater();
          });
}

void CNotifier::ActionInvoked(uint id, const QString& key) {
  const auto found = actions_.find(id);
  if (found == actions_.end()) return;
  for (const NoticeAction& action : found->second) {
    if (action.key != key) continue;
    // The callback is copied out before the erase, because erasing destroys the vector that holds
    // the action; the map is already consistent if the callback calls Show again.
    const std::function<void()> run = action.run;
    actions_.erase(found);
    if (run) run();
    return;
  }
}

// Erasing an id that was never stored, or was already removed by ActionInvoked, does nothing.
void CNotifier::NotificationClosed(uint id, uint) { actions_.erase(id); }
