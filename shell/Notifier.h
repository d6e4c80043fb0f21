#pragma once
// Notices shown by the desktop's notification server
// (org.freedesktop.Notifications) with the program's themed icon, its
// desktop entry and the desktop's own timeout. The call never waits: its
// answer comes back as an event, and a failed call (no server on the bus)
// hands the notice to the fallback, the tray's own balloon.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

class CNotifier : public QObject {
  Q_OBJECT
 public:
  using Fallback = std::function<void(const QString& title, const QString& text)>;

  CNotifier(const QDBusConnection& bus, Fallback fallback, QObject* parent = nullptr);

  void Show(const QString& title, const QString& text);

 private:
  QDBusConnection bus_;
  Fallback fallback_;
};
