#include "shell/Tray.h"

#include <QMenu>
#include <utility>

#include "shell/Icons.h"
#include "shell/LocalText.h"
#include "shell/Notifier.h"
#include "shell/TrayWatch.h"

CTray::CTray(QObject* parent) : QObject(parent), probe_(&QSystemTrayIcon::isSystemTrayAvailable) {
  blink_.setInterval(tray::kBlinkPeriodMs);
  connect(&blink_, &QTimer::timeout, this, &CTray::BlinkTick);
  watch_.setInterval(tray::kTrayWatchMs);
  connect(&watch_, &QTimer::timeout, this, &CTray::CheckTrayAvailability);
  connect(&icon_, &QSystemTrayIcon::activated, this, &CTray::Activated);
  connect(&icon_, &QSystemTrayIcon::messageClicked, this, &CTray::ClickOwnBalloon);
  if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) FollowTrayOn(bus);
}

void CTray::FollowTrayOn(const QDBusConnection& bus) {
  watch_.stop();
  delete trayWatch_;
  trayWatch_ = new CTrayWatch(bus, this);
  delete notifier_;
  notifier_ = new CNotifier(bus, [this](const QString& title, const QString& text) { ShowOwnBalloon(title, text); }, this);
  trayWasThere_ = false;
  trayKnown_ = false;
  watcherKnown_ = false;
  connect(trayWatch_, &CTrayWatch::changed, this, &CTray::WatcherChanged);
}

void CTray::WatcherChanged(bool there) {
  if (!watcherKnown_) {
    watcherKnown_ = true;
    followWatcher_ = there;
    if (!followWatcher_) {
      CheckTrayAvailability();
      watch_.start();
    }
  }
  if (followWatcher_) TrayAvailabilityChanged(there);
}

CTray::~CTray() {
  blink_.stop();
  icon_.hide();
}

void CTray::Activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) emit clicked();
  if (reason == QSystemTrayIcon::DoubleClick) emit doubleClicked();
}

QString CTray::ShownToolTip() const {
  QString tip = QString::fromStdString(state_.ToolTip());
  if (!activity_.empty()) tip += "\n" + QString::fromStdString(activity_);
  return tip;
}

void CTray::Show() {
  icon_.setIcon(ThemedIcon(state_.Icon()));
  icon_.setToolTip(ShownToolTip());
  emit shown();
}

void CTray::SetActivity(const std::string& line) {
  if (line == activity_) return;
  activity_ = line;
  icon_.setToolTip(ShownToolTip());
  emit shown();
}

void CTray::Add() {
  state_.Added();
  Show();
  icon_.show();
  if (trayWatch_) return;  // its signals tell when a tray comes
  CheckTrayAvailability();
  watch_.start();
}

void CTray::LoggedOut() {
  state_.LoggedOut();
  Show();
}

void CTray::LoggedIn(const std::string& user) {
  state_.LoggedIn(CutUtf8(user, tray::kToolTipBytes));
  Show();
}

void CTray::SetState(int state, const std::string& tip) {
  blink_.stop();
  state_.SetState(state, CutUtf8(tip, tray::kToolTipBytes));
  if (state_.Blinking()) blink_.start();
  Show();
}

void CTray::SetToolTip(const std::string& tip) {
  state_.SetToolTip(CutUtf8(tip, tray::kToolTipBytes));
  Show();
}

void CTray::StopBlinking() {
  blink_.stop();
  state_.StopBlinking();
  emit shown();
}

void CTray::BlinkTick() {
  state_.Tick();
  Show();
}

void CTray::ShowBalloon(const std::string& text, const std::string& title, int timeoutMs) {
  Deliver(text, title, timeoutMs, {});
}

void CTray::ShowNoticeWithActions(const std::string& title, const std::string& text,
                                  std::vector<NoticeAction> actions) {
  Deliver(text, title, 0, std::move(actions));
}

void CTray::ClickOwnBalloon() {
  if (const auto run = std::exchange(balloonClicked_, nullptr)) run();
}

void CTray::Deliver(const std::string& text, const std::string& title, int timeoutMs,
                    std::vector<NoticeAction> actions) {
  lastBalloon_ = {CutUtf8(text, tray::kBalloonTextBytes), CutUtf8(title, tray::kBalloonTitleBytes), timeoutMs};
  ++balloons_;
  const QString heading = QString::fromStdString(lastBalloon_.title);
  const QString body = QString::fromStdString(lastBalloon_.text);
  if (notifier_) {
    notifier_->Show(heading, body, std::move(actions));
    return;
  }
  ShowOwnBalloon(heading, body);
  if (!actions.empty()) balloonClicked_ = std::move(actions.front().run);
}

// The asked timeout is kept for the record only: the balloons it was chosen
// for stayed at least ten seconds whatever it said, and a desktop honours one
// second, so the notice would be gone before it is read. The notification
// server takes its own default; the tray's balloon stays ten seconds (a
// StatusNotifierItem shows it as the icon's attention for that long).
void CTray::ShowOwnBalloon(const QString& title, const QString& text) {
  constexpr int kOwnBalloonMs = 10000;
  balloonClicked_ = nullptr;
  ++ownBalloons_;
  icon_.showMessage(title, text, ThemedIcon(icon::kProgram), kOwnBalloonMs);
}

void CTray::SetContextMenu(QMenu* menu) { icon_.setContextMenu(menu); }

void CTray::CheckTrayAvailability() { TrayAvailabilityChanged(probe_()); }

void CTray::TrayAvailabilityChanged(bool there) {
  const bool news = !trayKnown_ || there != trayWasThere_;
  if (there && !trayWasThere_ && trayKnown_) {
    // A new tray knows nothing of this icon: add it afresh, as it was (a
    // running blink goes on with its next tick).
    icon_.hide();
    Show();
    icon_.show();
    ++reAdded_;
  }
  trayWasThere_ = there;
  trayKnown_ = true;
  if (news) emit trayChanged(there);
}
