#pragma once
// Notices shown by the desktop's notification server
// (org.freedesktop.Notifications) with the program's themed icon, its
// desktop entry and the desktop's own timeout, and at most one action ("open
// the folder"). The call never waits: its answer comes back as an event, and
// a failed call (no server on the bus) hands the notice to the fallback, the
// tray's own balloon.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

class CNotifier : public QObject {
  Q_OBJECT
 public:
  using Fallback = std::function<void(const QString& title, const QString& text)>;

  CNotifier(const QDBusConnection& bus, Fallback fallback, QObject* parent = nullptr);

  // `onAction`, when given, runs if the user takes the notice's action,
  // labelled `actionLabel`.
  void Show(const QString& title, const QString& text, const QString& actionLabel = QString(),
            std::function<void()> onAction = {});

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  Fallback fallback_;
  std::map<uint, std::function<void()>> actions_;  // by the server's notice id
};
