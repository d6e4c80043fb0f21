#pragma once
// Notices shown by the desktop's notification server
// (org.freedesktop.Notifications) with the program's themed icon, its
// desktop entry and the desktop's own timeout, and the actions the user may
// take on it ("open the folder"). The call never waits: its answer comes back
// as an event, and a failed call (no server on the bus) hands the notice to
// the fallback, the tray's own balloon.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <vector>

struct NoticeAction {
  QString key;    // what the server reports back ("open")
  QString label;  // what the user sees
  std::function<void()> run;
};

class CNotifier : public QObject {
  Q_OBJECT
 public:
  using Fallback = std::function<void(const QString& title, const QString& text)>;

  CNotifier(const QDBusConnection& bus, Fallback fallback, QObject* parent = nullptr);

  // An action runs when the user takes it, once: the notice is then done.
  // The fallback's balloon carries no action.
  void Show(const QString& title, const QString& text, std::vector<NoticeAction> actions = {});

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  Fallback fallback_;
  std::map<uint, std::vector<NoticeAction>> actions_;  // by the server's notice id
};
