#pragma once
// The notification-area icon: mirrors a CTrayIconState onto a
// QSystemTrayIcon, runs the blink timer, shows balloons, and adds the icon
// again whenever a tray appears after having been gone, as when the panel
// restarts; the icon keeps its state and tooltip (reset to the normal icon
// and the default tooltip, a logged-in client would look logged out).
// The tooltip carries an activity line under the state's own text.
//
// Which tray counts: Qt picks the icon's kind once, when the first icon is
// made: a StatusNotifierItem when a StatusNotifierWatcher was on the bus
// then, else an X tray icon. So the watcher is followed when it was there at
// the start, and the X tray (the probe, every 2 s) otherwise; a watcher that
// comes later could not show this icon.
#include <QDBusConnection>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <string>

#include "shell/Notifier.h"
#include "shell/TrayIconState.h"

class CTrayWatch;
class QMenu;

namespace tray {
constexpr std::size_t kToolTipBytes = 127;
constexpr std::size_t kBalloonTextBytes = 255;
constexpr std::size_t kBalloonTitleBytes = 63;
constexpr int kTrayWatchMs = 2000;
}  // namespace tray

struct BalloonShown {
  std::string text;   // UTF-8, as shown
  std::string title;
  int timeoutMs = 0;
};

class CTray : public QObject {
  Q_OBJECT
 public:
  explicit CTray(QObject* parent = nullptr);
  ~CTray() override;  // removes the icon

  // Texts are UTF-8; tooltips are cut to 127 bytes, balloons to 255 / 63.
  void Add();
  void LoggedOut();
  void LoggedIn(const std::string& user);
  void SetState(int state, const std::string& tip);
  void SetToolTip(const std::string& tip);
  void StopBlinking();
  // A second tooltip line saying what the client does ("同步中 3/120 个文件,
  // 45%, 还剩 1 分钟"); empty for none.
  void SetActivity(const std::string& line);
  const std::string& Activity() const { return activity_; }
  // The tooltip as shown: the state's text, then the activity line.
  QString ShownToolTip() const;
  void ShowBalloon(const std::string& text, const std::string& title, int timeoutMs);
  // A notice with actions the user may take; where no notification server
  // is, a click on the tray's own balloon takes the first.
  void ShowNoticeWithActions(const std::string& title, const std::string& text, std::vector<NoticeAction> actions);
  // What a click on the tray's own balloon does now (a test's click).
  void ClickOwnBalloon();

  void SetContextMenu(QMenu* menu);

  const CTrayIconState& State() const { return state_; }
  const std::string& LastBalloonText() const { return lastBalloon_.text; }
  const BalloonShown& LastBalloon() const { return lastBalloon_; }
  int BalloonCount() const { return balloons_; }
  // How many notices the tray showed as its own balloon (no notification server).
  int OwnBalloons() const { return ownBalloons_; }
  bool BlinkTimerActive() const { return blink_.isActive(); }
  bool WatchTimerActive() const { return watch_.isActive(); }
  // How often the icon was added again for a tray that came back.
  int ReAdded() const { return reAdded_; }
  int BlinkIntervalMs() const { return blink_.interval(); }

  // Follows the tray on `bus` by its signals (CTrayWatch), and sends notices
  // to its notification server (the tray's own balloon when there is none).
  // The constructor follows the session bus when it has one; without one, a
  // timer asks the probe every 2 s whether a tray is there
  // (QSystemTrayIcon::isSystemTrayAvailable unless replaced, which then asks
  // no bus).
  void FollowTrayOn(const QDBusConnection& bus);
  void SetAvailabilityProbe(std::function<bool()> probe) { probe_ = std::move(probe); }
  // Looks for a tray that came back; the watch timer calls it.
  void CheckTrayAvailability();
  // A tray is there or not: one that came back gets the icon again.
  void TrayAvailabilityChanged(bool there);
  // Whether a tray shows the icon; false until known (TrayKnown).
  bool TrayThere() const { return trayKnown_ && trayWasThere_; }
  bool TrayKnown() const { return trayKnown_; }
  // The next blink frame (the blink timer calls it).
  void BlinkTick();
  // The icon was clicked (a left click or the desktop's Activate) or
  // double-clicked.
  void Activated(QSystemTrayIcon::ActivationReason reason);

 signals:
  void clicked();
  void doubleClicked();
  // The first word on the tray, then each coming and going.
  void trayChanged(bool there);
  // The icon or its tooltip changed (each blink frame too).
  void shown();

 private:
  void Show();
  void ShowOwnBalloon(const QString& title, const QString& text);
  // The StatusNotifierWatcher's first word, then each change.
  void WatcherChanged(bool there);
  // Shows a notice (with the open action when `onOpen` is given).
  void Deliver(const std::string& text, const std::string& title, int timeoutMs, std::vector<NoticeAction> actions);

  QSystemTrayIcon icon_;
  CTrayIconState state_;
  QTimer blink_;
  QTimer watch_;
  std::function<bool()> probe_;
  CTrayWatch* trayWatch_ = nullptr;
  CNotifier* notifier_ = nullptr;  // with a session bus
  bool trayWasThere_ = false;
  bool trayKnown_ = false;
  bool followWatcher_ = false;  // the icon speaks to a StatusNotifierWatcher
  bool watcherKnown_ = false;
  std::string activity_;
  BalloonShown lastBalloon_;
  int balloons_ = 0;
  int reAdded_ = 0;
  int ownBalloons_ = 0;
  std::function<void()> balloonClicked_;  // the own balloon's action
};
