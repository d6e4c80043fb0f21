/*
 * Tests the tray side of the shell. These are CTrayIconState's icon sequence, and CTray's blink
 * timer, text cutting and recovery after a lost tray. They also cover CTray following a
 * StatusNotifierWatcher and the notification server on a private session bus, and the main frame
 * as it handles the worker's notices. Worker notices pass through CShellSink, which hands them to
 * the UI thread and waits until they are handled, unless the sink is closed. The frame turns
 * notices into the icon, tooltip, activity line, balloons and conflict list, and CStatusWindow
 * takes the tray's place when no panel shows the icon. Tests that use a bus start their own
 * dbus-daemon and disconnect their named connections at the end.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "platform/LocalSocket.h"
#include "platform/Registry.h"
#include "shell/Activity.h"
#include "shell/Commands.h"
#include "shell/LocalText.h"
#include "shell/DialogKit.h"
#include "shell/MainFrame.h"
#include "shell/ResolveDlg.h"
#include "shell/ShellSink.h"
#include "shell/StatusWindow.h"
#include "shell/Tray.h"
#include "shell/TrayIconState.h"
#include "shell/TrayWatch.h"
#include "shell/VorClientApp.h"
#include "tests/support/LinePeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/SessionBus.h"
#include "tests/unit/shell/DesktopServices.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace {

// The state follows the icon tests below: 1 is a running sync that blinks, 2 a finished run, and 0
// a run that did not finish. The text is the tooltip to show.
Notice TrayNotice(int state, const std::string& tip) {
  Notice notice;
  notice.id = WM_SET_TRAY_STATE;
  notice.state = state;
  notice.text = tip;
  return notice;
}

// id chooses the message; the title stays empty unless one is given.
Notice TextNotice(unsigned id, const std::string& text, const std::string& title = "") {
  Notice notice;
  notice.id = id;
  notice.text = text;
  notice.title = title;
  return notice;
}

}  // namespace

// ---- the icon sequence ----------------------------------------------------

TEST(TrayIconStateTest, LifecycleShowsTheDocumentedIcons) {
  CTrayIconState state;
  // Icons are compared by number. Once added, the icon is 128 with the default tooltip, and
  // LoggedOut switches it to 157.
  state.Added();
  EXPECT_EQ(state.Icon(), 128);
  EXPECT_EQ(state.ToolTip(), "Vessa - Ordane Storage Service");
  using Condition = CTrayIconState::Condition;
  state.LoggedOut();
  EXPECT_EQ(state.Icon(), 157);
  EXPECT_EQ(state.Shows(), Condition::kLoggedOut);
  state.LoggedIn("alice");
  EXPECT_EQ(state.Icon(), 128);
  EXPECT_EQ(state.ToolTip(), "alice");
  EXPECT_EQ(state.Shows(), Condition::kIdle);

  // State 1 starts blinking, but the icon only changes on Tick. Ticks alternate between 154 and
  // 153, starting with 154.
  state.SetState(1, "alice");
  EXPECT_TRUE(state.Blinking());
  EXPECT_EQ(state.Shows(), Condition::kSyncing);
  EXPECT_EQ(state.Icon(), 128) << "unchanged until the first tick";
  std::vector<int> frames;
  for (int i = 0; i < 5; ++i) {
    state.Tick();
    frames.push_back(state.Icon());
  }
  EXPECT_EQ(frames, (std::vector<int>{154, 153, 154, 153, 154}));

  // State 2 stops blinking and shows 156. An empty tooltip keeps the one shown before.
  state.SetState(2, "");
  EXPECT_FALSE(state.Blinking());
  EXPECT_EQ(state.Icon(), 156);
  EXPECT_EQ(state.Shows(), Condition::kIdle);
  EXPECT_EQ(state.ToolTip(), "alice") << "no tooltip given: the old one stays";
  state.Tick();
  EXPECT_EQ(state.Icon(), 156) << "a stray tick after the run changes nothing";

  // State 0 after blinking brings back 128, reports an unfinished run and replaces the tooltip
  // with bob.
  state.SetState(1, "alice");
  state.Tick();
  state.SetState(0, "bob");
  EXPECT_EQ(state.Icon(), 128);
  EXPECT_EQ(state.ToolTip(), "bob");
  EXPECT_EQ(state.Shows(), Condition::kUnfinished) << "a run that did not finish";
  state.SetState(7, "");
  EXPECT_EQ(state.Icon(), 128) << "any other state is the normal icon";
  state.SetState(1, "bob");
  // StopBlinking after state 1 returns to idle without a finished-run state.
  state.StopBlinking();  // the logout answer
  EXPECT_EQ(state.Shows(), Condition::kIdle);
}

TEST(TrayTest, BlinkTimerRunsEveryHalfSecondOnlyWhileSynchronising) {
  CTray tray;
  tray.Add();
  // This test uses the real timer: WaitUntil keeps events running until the ticks bring 154 and
  // then 153, each within 2 s.
  tray.SetState(1, "alice");
  EXPECT_TRUE(tray.BlinkTimerActive());
  EXPECT_EQ(tray.BlinkIntervalMs(), 500);
  ASSERT_TRUE(WaitUntil([&] { return tray.State().Icon() == 154; }, 2000)) << "the first tick shows 154";
  ASSERT_TRUE(WaitUntil([&] { return tray.State().Icon() == 153; }, 2000)) << "the next one 153";
  tray.SetState(0, "");
  EXPECT_FALSE(tray.BlinkTimerActive());
  EXPECT_EQ(tray.State().Icon(), 128);
  // 700 ms of events is longer than one 500 ms interval, so a tick still pending would show here.
  Pump(700);
  EXPECT_EQ(tray.State().Icon(), 128);

  tray.SetState(1, "");
  tray.StopBlinking();  // the logout answer
  EXPECT_FALSE(tray.BlinkTimerActive());
}

TEST(TrayTest, LongTextsAreCutOnACharacterBoundary) {
  CTray tray;
  tray.Add();
  std::string tip;
  // 60 characters of 3 bytes each make 180 bytes. The 127-byte limit holds 42 whole characters,
  // 126 bytes, so no character is split; plain ASCII fills all 127 bytes.
  for (int i = 0; i < 60; ++i) tip += "同";  // 3 bytes each: 180 bytes
  tray.SetToolTip(tip);
  EXPECT_EQ(tray.State().ToolTip().size(), 126u) << "42 whole characters fit 127 bytes";
  EXPECT_EQ(tray.State().ToolTip(), tip.substr(0, 126));
  tray.SetState(0, std::string(200, 'x'));
  EXPECT_EQ(tray.State().ToolTip(), std::string(127, 'x'));

  // Balloon text is cut to 255 bytes, 85 three-byte characters, out of 360. The 26-character
  // title, 78 bytes, is cut to 63 bytes, 21 characters.
  tray.ShowBalloon(tip + tip, "标题标题标题标题标题标题标题标题标题标题标题标题标题", 1000);
  EXPECT_EQ(tray.LastBalloon().text.size(), 255u);
  EXPECT_EQ(tray.LastBalloon().title.size(), 63u);
  // The second argument is a byte budget. "ab同" is 5 bytes: a budget of 4 drops the whole last
  // character, and 5 keeps everything.
  EXPECT_EQ(CutUtf8("ab同", 4), "ab");
  EXPECT_EQ(CutUtf8("ab同", 5), "ab同");
}

TEST(TrayTest, ATrayThatComesBackGetsTheIconAgain) {
  bool there = false;
  CTray tray;
  // The probe decides whether a tray exists. When it turns true, the icon shows again with the
  // same state and tooltip, and later checks while it stays true change nothing.
  tray.SetAvailabilityProbe([&] { return there; });
  tray.Add();
  tray.LoggedIn("alice");
  tray.SetState(2, "alice");
  tray.CheckTrayAvailability();
  EXPECT_EQ(tray.State().Icon(), 156) << "still no tray: nothing happens";
  there = true;
  tray.CheckTrayAvailability();
  EXPECT_EQ(tray.State().Icon(), 156) << "the icon keeps its state";
  EXPECT_EQ(tray.State().ToolTip(), "alice");
  tray.CheckTrayAvailability();
  EXPECT_EQ(tray.State().Icon(), 156) << "a tray that stays is left alone";
}

// ---- a tray followed on the session bus ----------------------------------

// A StatusNotifierWatcher that never answers: its object lives on a thread
// that handles no events, so every call to it waits out its timeout.
class StuckWatcher {
 public:
  explicit StuckWatcher(const std::string& address) {
    // The thread opens its own connection, exports a bare QObject at the watcher path and takes
    // the watcher name. It then sleeps without an event loop until release_, so calls to it queue
    // with no answer.
    thread_ = std::thread([this, address] {
      QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), "stuck-watcher");
      QObject watcher;
      bus.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportAllContents);
      registered_ = bus.registerService(CTrayWatch::kWatcherName);
      ready_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Giving the name back before the thread ends is what lets a tray following the bus see the
      // watcher go.
      bus.unregisterService(CTrayWatch::kWatcherName);
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StuckWatcher() {
    // release_ is set first so the thread leaves its loop and gives up the name. The named
    // connection is removed only after join, once the thread no longer uses it.
    release_ = true;
    thread_.join();
    QDBusConnection::disconnectFromBus("stuck-watcher");
  }
  bool Registered() const { return registered_; }

 private:
  std::thread thread_;
  // The flags are atomic because the test thread and the watcher thread both read and write them.
  std::atomic<bool> ready_{false};
  std::atomic<bool> registered_{false};
  std::atomic<bool> release_{false};
};

// Milliseconds until a posted event is handled on this thread.
qint64 EventRoundTripMs() {
  QElapsedTimer clock;
  clock.start();
  bool handled = false;
  // A zero-delay single shot runs only when the event loop reaches it, so a UI thread blocked by a
  // bus call would show up as a long time here.
  QTimer::singleShot(0, [&] { handled = true; });
  WaitUntil([&] { return handled; });
  return clock.elapsed();
}

// Qt gives the icon to a StatusNotifierWatcher only when one was there as the
// icon was made: a watcher that comes later cannot show it, and is not taken
// for a tray. One that was there, went and comes back gets the icon again.
TEST(TrayWatchTest, ATrayComingBackOnTheBusGetsTheIconAgainAndAStuckOneNeverStallsTheUi) {
  SessionBus session;
  // A private dbus-daemon keeps these tests off the user's own session bus.
  ASSERT_TRUE(session.Started()) << "dbus-daemon (scripts/install-deps installs it)";
  QDBusConnection app = QDBusConnection::connectToBus(QString::fromStdString(session.Address()), "tray-app");
  ASSERT_TRUE(app.isConnected());
  {
    // No watcher exists when this icon is made. TrayKnown turns true while TrayThere stays false,
    // and the watch timer polls for an X tray instead.
    CTray late;
    late.SetAvailabilityProbe([] { return false; });  // no X tray either
    late.FollowTrayOn(app);
    late.Add();
    ASSERT_TRUE(WaitUntil([&] { return late.TrayKnown(); }, 5000));
    EXPECT_FALSE(late.TrayThere());
    EXPECT_TRUE(late.WatchTimerActive()) << "without a watcher the X tray is looked for";
    StuckWatcher watcher(session.Address());
    ASSERT_TRUE(watcher.Registered());
    Pump(300);
    EXPECT_FALSE(late.TrayThere()) << "a watcher that came after the icon cannot show it";
    // The late watcher is not taken for a tray, so the icon is not added again.
    EXPECT_EQ(late.ReAdded(), 0);
  }
  {
    // A std::optional lets the first watcher be destroyed partway through the test with reset.
    std::optional<StuckWatcher> first(std::in_place, session.Address());
    ASSERT_TRUE(first->Registered());
    CTray tray;
    tray.FollowTrayOn(app);
    tray.Add();
    tray.LoggedIn("alice");
    tray.SetState(2, "alice");
    // With a watcher on the bus, the tray learns about presence from the bus, so the poll timer
    // stays off.
    EXPECT_FALSE(tray.WatchTimerActive()) << "the bus tells; nothing is polled";
    ASSERT_TRUE(WaitUntil([&] { return tray.TrayThere(); }, 5000));
    EXPECT_EQ(tray.ReAdded(), 0) << "the icon was made for this tray";

    first.reset();  // the panel goes...
    ASSERT_TRUE(WaitUntil([&] { return !tray.TrayThere(); }, 5000));
    StuckWatcher watcher(session.Address());  // ... and a new one comes
    ASSERT_TRUE(watcher.Registered());
    // ReAdded counts how many times the icon has been made again; a new watcher after the old one
    // left counts once.
    ASSERT_TRUE(WaitUntil([&] { return tray.ReAdded() == 1; }, 5000));
    EXPECT_TRUE(tray.TrayThere());
    EXPECT_EQ(tray.State().Icon(), 156) << "the icon keeps its state";
    EXPECT_EQ(tray.State().ToolTip(), "alice");

    // The watcher is stuck indeed: a call to it waits out its timeout...
    QDBusMessage ask = QDBusMessage::createMethodCall(CTrayWatch::kWatcherName, "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    ask << QString(CTrayWatch::kWatcherName) << QString("IsStatusNotifierHostRegistered");
    QElapsedTimer clock;
    clock.start();
    // Properties.Get on the stuck watcher ends as an error after the 1 s timeout. The 900 ms lower
    // bound allows some timer slack.
    EXPECT_EQ(app.call(ask, QDBus::Block, 1000).type(), QDBusMessage::ErrorMessage);
    EXPECT_GE(clock.elapsed(), 900);
    // ... while the tray, added again meanwhile, keeps the UI thread free.
    tray.SetState(1, "alice");
    tray.SetState(2, "alice");
    EXPECT_LT(EventRoundTripMs(), 200);
  }
  QDBusConnection::disconnectFromBus("tray-app");
}

// A notice goes to the desktop's notification server with the program's
// icon, its desktop entry and the desktop's timeout, and its action comes
// back; with no server on the bus it becomes the tray's own balloon.
TEST(NotifierTest, TheNotificationServerShowsTheNoticeAndReturnsItsAction) {
  SessionBus session;
  ASSERT_TRUE(session.Started()) << "dbus-daemon (scripts/install-deps installs it)";
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(session.Address()), "notifier-app");
  QDBusConnection desktop = QDBusConnection::connectToBus(QString::fromStdString(session.Address()), "notifier-desk");
  {
    CTray tray;
    tray.FollowTrayOn(bus);
    // With no notification server yet, the notice becomes the tray's own balloon; OwnBalloons
    // counts these.
    tray.ShowBalloon("before any server", "alice", 1000);
    ASSERT_TRUE(WaitUntil([&] { return tray.OwnBalloons() == 1; }, 5000)) << "no server: the tray's own balloon";

    TestNotifications server;
    // The test server is registered on a second connection so that it appears on the bus as
    // another client.
    ASSERT_TRUE(RegisterService(desktop, &server, "/org/freedesktop/Notifications", "org.freedesktop.Notifications"));
    int opened = 0;
    int resolved = 0;
    // Each action is a key, a label and a callback; the server receives the keys and labels as one
    // flat list of pairs.
    tray.ShowNoticeWithActions("同步冲突", "两处都有改动",
                               {{"resolve", QString::fromUtf8("解决冲突…"), [&] { ++resolved; }},
                                {"open", QString::fromUtf8("打开文件夹"), [&] { ++opened; }}});
    ASSERT_TRUE(WaitUntil([&] { return server.All().size() == 1; }, 5000));
    const TestNotifications::Shown& shown = server.All()[0];
    EXPECT_EQ(shown.summary, QString::fromUtf8("同步冲突"));
    EXPECT_EQ(shown.appIcon, "vessa");
    EXPECT_EQ(shown.hints.value("desktop-entry").toString(), "vessa");
    // A timeout of -1 leaves the display time to the notification server.
    EXPECT_EQ(shown.timeout, -1);
    EXPECT_EQ(shown.actions, (QStringList{"resolve", QString::fromUtf8("解决冲突…"), "open", QString::fromUtf8("打开文件夹")}));
    Pump(100);  // the server's answer (the notice's id) arrives
    // Only the id the server returned for this notice, 1 here, runs its callbacks; an action for
    // id 2 is ignored.
    server.Invoke(2, "open");  // another notice's action: not ours
    server.Invoke(1, "open");
    ASSERT_TRUE(WaitUntil([&] { return opened == 1; }, 5000));
    // After its first action the notice is forgotten, so repeating that action or invoking another
    // one runs nothing.
    server.Invoke(1, "open");
    server.Invoke(1, "resolve");
    Pump(200);
    EXPECT_EQ(opened, 1) << "an action runs once";
    EXPECT_EQ(resolved, 0) << "a notice taken is done";
    EXPECT_EQ(tray.OwnBalloons(), 1);
    // Unregistering before the block ends keeps the bus from pointing at the server object once it
    // is destroyed.
    desktop.unregisterService("org.freedesktop.Notifications");
    desktop.unregisterObject("/org/freedesktop/Notifications");
  }
  QDBusConnection::disconnectFromBus("notifier-app");
  QDBusConnection::disconnectFromBus("notifier-desk");
}

// ---- the frame with the worker's notices ---------------------------------

class FrameTest : public ShellFixture {
 protected:
  // Every test starts with a hidden frame and a running worker.
  void SetUp() override {
    ShellFixture::SetUp();
    app_.CreateFrame();
    ASSERT_TRUE(app_.StartWorker());
  }
  CMainFrame& Frame() { return *app_.Frame(); }

  CVorClientApp app_;
};

TEST_F(FrameTest, StartsHiddenWithTheLoggedOutIcon) {
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_EQ(Frame().windowTitle(), "Vessa - Ordane Storage Service");
  // At start the icon is the logged-out 157, and the tooltip matches the window title.
  EXPECT_EQ(Frame().Tray().State().Icon(), 157);
  EXPECT_EQ(Frame().Tray().State().ToolTip(), "Vessa - Ordane Storage Service");
}

TEST_F(FrameTest, NoticesFromTheWorkerThreadAreHandledBeforeSendReturns) {
  CShellSink& sink = *app_.Sink();
  std::atomic<int> sent{0};
  std::vector<int> iconSeenAfterSend;
  // Send waits until the UI thread has handled the notice, so the icon read right after the first
  // Send already shows 156. WaitUntil keeps the UI thread's events running in the meantime.
  std::thread worker([&] {
    sink.Send(TrayNotice(2, LocalFromUtf8("爱丽丝")));
    iconSeenAfterSend.push_back(Frame().Tray().State().Icon());  // the frame already changed it
    sink.Send(TextNotice(WM_SETMESSAGESTRING, LocalFromUtf8("同步完成")));
    // ShowLoggedInIcon brings back 128 and sets the tooltip to the user's name.
    sink.ShowLoggedInIcon("alice");
    sent = 1;
  });
  ASSERT_TRUE(WaitUntil([&] { return sent == 1; }));
  worker.join();
  EXPECT_EQ(iconSeenAfterSend, std::vector<int>{156});
  EXPECT_EQ(Frame().StatusText(), QString::fromUtf8("同步完成"));
  EXPECT_EQ(Frame().Tray().State().Icon(), 128);
  EXPECT_EQ(Frame().Tray().State().ToolTip(), "alice");

  // A status notice sets the tooltip only; the icon stays as it was.
  Frame().HandleNotice(TextNotice(WM_SHOW_STATUS, LocalFromUtf8("同步...")));
  EXPECT_EQ(Frame().Tray().State().ToolTip(), "同步...");
  EXPECT_EQ(Frame().Tray().State().Icon(), 128) << "a status notice changes the tooltip only";
}

TEST_F(FrameTest, ClosedSinkNeverBlocksTheWorker) {
  CShellSink& sink = *app_.Sink();
  // With the sink closed, Send and AskOkCancel return at once without the UI thread, and the
  // question answers false.
  sink.SetOpen(false);
  std::atomic<int> done{0};
  bool answer = true;
  std::thread worker([&] {
    sink.Send(TrayNotice(2, "alice"));
    answer = sink.AskOkCancel("?");
    done = 1;
  });
  // The UI thread does not handle events here: a closed sink must not need it.
  for (int i = 0; i < 500 && done == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 1);
  worker.join();
  EXPECT_FALSE(answer) << "a question nobody saw is not an OK";
  Pump(50);
  EXPECT_EQ(Frame().Tray().State().Icon(), 157) << "nothing was delivered";
  // The sink is reopened so that later notices reach the frame again.
  sink.SetOpen(true);
}

TEST_F(FrameTest, WaitingSenderIsReleasedWhenTheSinkCloses) {
  CShellSink& sink = *app_.Sink();
  std::atomic<int> done{0};
  std::thread worker([&] {
    sink.Send(TrayNotice(2, "alice"));  // waits: the UI thread is not looking at events
    done = 1;
  });
  // Sleeping handles no events, so the Send stays waiting on the UI thread for this whole time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done, 0);
  // Closing the sink releases the waiting sender. The notice is dropped and is not delivered once
  // events run again.
  sink.SetOpen(false);
  worker.join();
  EXPECT_EQ(done, 1);
  sink.SetOpen(true);
  Pump(50);
  EXPECT_EQ(Frame().Tray().State().Icon(), 157) << "the abandoned notice stays undelivered";
}

TEST_F(FrameTest, BalloonsFollowTheNoticesSwitchButIAmHereDoesNot) {
  const Notice balloon = TextNotice(WM_SHOW_BALLOON, LocalFromUtf8("同步完成: a.txt..."), "alice");
  // A balloon notice shows for 1000 ms, with the notice's title.
  Frame().HandleNotice(balloon);
  EXPECT_EQ(Frame().Tray().BalloonCount(), 1);
  EXPECT_EQ(Frame().Tray().LastBalloon().text, "同步完成: a.txt...");
  EXPECT_EQ(Frame().Tray().LastBalloon().title, "alice");
  EXPECT_EQ(Frame().Tray().LastBalloon().timeoutMs, 1000);

  // With notices switched off, later balloon notices are dropped.
  app_.Work()->GetConfig().SetShowNotices(0);
  Frame().HandleNotice(balloon);
  EXPECT_EQ(Frame().Tray().BalloonCount(), 1) << "suppressed";

  Frame().show();
  // Minimising the shown frame hides it to the tray with a balloon of its own, which is given even
  // with notices off, and clears the shown flag.
  Frame().setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(WaitUntil([&] { return Frame().Tray().BalloonCount() == 2; }));
  EXPECT_EQ(Frame().Tray().LastBalloon().text, "I am here");
  EXPECT_EQ(Frame().Tray().LastBalloon().title, "Vessa");
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_FALSE(Frame().ShownFlag());
}

TEST_F(FrameTest, LogoutAnswerStopsBlinkingAndSaysSo) {
  Frame().HandleNotice(TrayNotice(1, "alice"));
  EXPECT_TRUE(Frame().Tray().BlinkTimerActive());
  // The logout answer is posted to the frame's handle, not handed over directly, so WaitUntil has
  // to run events before it takes effect.
  app_.Sink()->Post(app_.FrameHandle(), WM_WORK_LOGOUT_DONE, 0);
  ASSERT_TRUE(WaitUntil([&] { return !Frame().Tray().BlinkTimerActive(); }));
  EXPECT_EQ(Frame().StatusText(), QString::fromUtf8("注销成功"));
}

TEST_F(FrameTest, DoubleClickTogglesTheShownFlagAndOpensTheUserFolder) {
  app_.Work()->GetConfig().Set(CConfig::kLoginUser, "alice");
  // The shown flag starts true here. Each double click flips it and opens root/alice through the
  // desktop opener, which records the path in brackets.
  EXPECT_TRUE(Frame().ShownFlag());
  Frame().TrayDoubleClicked();
  EXPECT_FALSE(Frame().ShownFlag());
  Frame().TrayDoubleClicked();
  EXPECT_TRUE(Frame().ShownFlag());
  const auto calls = opener_.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "[" + Root() + "/alice]");
  EXPECT_EQ(calls[1], calls[0]);
}

// A left click, or the desktop's Activate, opens the folder; the double
// click that follows a click does not open it a second time.
TEST_F(FrameTest, AClickOpensTheUserFolderOnce) {
  app_.Work()->GetConfig().Set(CConfig::kLoginUser, "alice");
  // Trigger opens the folder. The double click that follows only flips the flag, and Context opens
  // nothing, so after 300 ms there is exactly one call.
  Frame().Tray().Activated(QSystemTrayIcon::Trigger);
  Frame().Tray().Activated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(Frame().ShownFlag()) << "the double click still toggles the flag";
  Frame().Tray().Activated(QSystemTrayIcon::Context);
  Pump(300);
  const auto calls = opener_.WaitForCalls(1);
  EXPECT_EQ(calls, std::vector<std::string>{"[" + Root() + "/alice]"});
}

TEST_F(FrameTest, TheActivityLineFollowsTheRunInTheTooltipAndTheMenu) {
  EXPECT_EQ(Frame().ActivityText(), QString::fromUtf8("未登录"));
  // The activity line is added to the tray tooltip as a second line, under the tooltip text.
  EXPECT_EQ(Frame().Tray().ShownToolTip(), QString::fromUtf8("Vessa - Ordane Storage Service\n未登录"));
  Frame().HandleLoggedIn("alice");
  EXPECT_EQ(Frame().ActivityText(), QString::fromUtf8("已登录"));

  Frame().HandleNotice(TrayNotice(1, "alice"));
  // In state 1 with no transfer counted yet, the activity is just the bare syncing word.
  EXPECT_EQ(Frame().ActivityText(), QString::fromUtf8("同步中")) << "no transfer counted yet";
  EXPECT_EQ(Frame().Tray().ShownToolTip(), QString::fromUtf8("alice\n同步中"));

  // State 2 shows the synced word followed by the time the run ended.
  Frame().HandleNotice(TrayNotice(2, "alice"));
  const QString finished = Frame().ActivityText();
  EXPECT_TRUE(finished.startsWith(QString::fromUtf8("已同步 "))) << finished.toStdString();
  // After 1.2 s of events the run's end text is still there unchanged.
  Pump(1200);
  EXPECT_EQ(Frame().ActivityText(), finished) << "the run's end stays until the next run";
  // State 0 shows the unfinished-run word with its time, and logging out returns to the logged-out
  // line.
  Frame().HandleNotice(TrayNotice(0, "alice"));
  EXPECT_TRUE(Frame().ActivityText().startsWith(QString::fromUtf8("同步未完成 ")));
  Frame().HandleLoggedOut();
  EXPECT_EQ(Frame().ActivityText(), QString::fromUtf8("未登录"));

  // In the menu: after the recent updates (hidden without a worker's list,
  // first all the same), before the menu's fixed items.
  const QList<QAction*> items = Frame().TrayMenu()->actions();
  ASSERT_GE(items.size(), 4);
  EXPECT_NE(items[0]->menu(), nullptr) << "the recent updates stay first";
  EXPECT_EQ(items[1]->text(), QString::fromUtf8("未登录"));
  EXPECT_FALSE(items[1]->isEnabled());
  EXPECT_EQ(items[2]->menu(), Frame().ConflictMenu()) << "hidden while no conflict waits";
  EXPECT_FALSE(items[2]->isVisible());
  EXPECT_TRUE(items[3]->isSeparator());
  EXPECT_EQ(items[4]->text(), QString::fromUtf8("Web文件夹(&W)"));
}

TEST_F(FrameTest, ThePauseItemPausesAndResumesTheEngine) {
  // The pause item is found by its command number, 32830.
  auto pauseItem = [&]() -> QAction* {
    for (QAction* action : Frame().TrayMenu()->actions()) {
      if (action->data().toInt() == 32830) return action;
    }
    return nullptr;
  };
  ASSERT_NE(pauseItem(), nullptr);
  Frame().PrepareTrayMenu();
  EXPECT_EQ(pauseItem()->text(), QString::fromUtf8("暂停同步(&P)"));
  // TogglePause pauses the engine, changes the item's text and sets the activity line to paused.
  app_.TogglePause();
  EXPECT_TRUE(app_.Work()->IsPaused());
  EXPECT_EQ(pauseItem()->text(), QString::fromUtf8("继续同步(&P)"));
  EXPECT_EQ(Frame().ActivityText(), QString::fromUtf8("已暂停"));
  // An unfinished-run notice while paused leaves the paused line in place.
  Frame().HandleNotice(TrayNotice(0, "alice"));
  EXPECT_EQ(Frame().ActivityText(), QString::fromUtf8("已暂停")) << "the run the pause stopped";
  app_.TogglePause();
  EXPECT_FALSE(app_.Work()->IsPaused());
  Frame().PrepareTrayMenu();
  EXPECT_EQ(pauseItem()->text(), QString::fromUtf8("暂停同步(&P)"));
}

TEST_F(FrameTest, AConflictCopyIsToldAndListedUntilSettledOrItsFolderIsOpened) {
  CConfig& config = app_.Work()->GetConfig();
  config.Set(CConfig::kLoginUser, "alice");
  // A conflict copy is told even with notices switched off, as a balloon titled 同步冲突 that names
  // the copy's path relative to the user folder.
  config.SetShowNotices(0);  // a conflict is told all the same
  const std::string folder = config.Get(CConfig::kRootPath) + "/alice";
  const std::string first = folder + "/docs/a.txt.conflict(2026-12-13-08-00-00-000)";
  const std::string second = folder + "/b.txt.conflict(2026-12-13-08-00-01-000)";
  Notice notice = TextNotice(WM_CONFLICT_COPY, first);
  Frame().HandleNotice(notice);
  notice.text = second;
  Frame().HandleNotice(notice);
  EXPECT_EQ(Frame().Tray().BalloonCount(), 2);
  EXPECT_EQ(Frame().Tray().LastBalloon().title, "同步冲突");
  EXPECT_EQ(Frame().Tray().LastBalloon().text, "两处都有改动，另一版本已另存为 /b.txt.conflict(2026-12-13-08-00-01-000)");
  // The notice's action (here the tray's own balloon: the tests run without
  // a notification server) opens the dialog of the copy it told.
  ASSERT_EQ(Frame().Tray().OwnBalloons(), 2);
  // Clicking the own balloon runs the notice's action and opens the dialog for the copy that
  // balloon told, the second one.
  Frame().Tray().ClickOwnBalloon();
  QPointer<CResolveDlg> told = Frame().findChild<CResolveDlg*>();
  ASSERT_FALSE(told.isNull());
  EXPECT_TRUE(FindControl<QLabel>(told, resolve::kMineFacts)->text().contains("b.txt.conflict(2026-12-13-08-00-01-000)"));
  told->close();
  // The QPointer turns null only once the dialog is deleted, so closing the dialog must delete it.
  ASSERT_TRUE(WaitUntil([&] { return told.isNull(); }));

  QMenu* conflicts = Frame().ConflictMenu();
  ASSERT_TRUE(conflicts->menuAction()->isVisible());
  // The conflict menu's title carries the count, and each entry shows the copy's path relative to
  // the user folder.
  EXPECT_EQ(conflicts->title(), QString::fromUtf8("冲突文件 (2)"));
  ASSERT_EQ(conflicts->actions().size(), 2);
  EXPECT_EQ(conflicts->actions()[0]->text(), "/docs/a.txt.conflict(2026-12-13-08-00-00-000)");
  // An entry opens its dialog; looked at there, its folder opened, it goes.
  conflicts->actions()[0]->trigger();
  QPointer<CResolveDlg> dialog = Frame().findChild<CResolveDlg*>();
  ASSERT_FALSE(dialog.isNull());
  EXPECT_TRUE(FindControl<QLabel>(dialog, resolve::kMineFacts)->text().contains("a.txt.conflict(2026-12-13-08-00-00-000)"));
  EXPECT_EQ(Frame().UnseenConflicts().size(), 2u) << "opening the dialog settles nothing";
  // Opening the folder drops this copy from the list, updates the count in the title, and opens
  // the folder that holds the copy.
  FindControl<QPushButton>(dialog, resolve::kOpenFolder)->click();
  EXPECT_EQ(Frame().UnseenConflicts(), std::vector<std::string>{second});
  EXPECT_EQ(conflicts->title(), QString::fromUtf8("冲突文件 (1)"));
  EXPECT_EQ(opener_.WaitForCalls(1), std::vector<std::string>{"[" + folder + "/docs]"});
  dialog->close();
  ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));

  // The worker's answer: a refusal keeps it listed, a settled conflict goes.
  Notice answer{WM_CONFLICT_RESOLVED, 0, LocalFromUtf8("原文件尚未同步完成，请同步后再试: /b.txt"), second};
  Frame().HandleNotice(answer);
  EXPECT_EQ(Frame().UnseenConflicts(), std::vector<std::string>{second});
  EXPECT_EQ(Frame().Tray().LastBalloon().title, "无法解决冲突");
  // Value 1 marks a settled conflict: the copy leaves the list, the conflict menu hides, and the
  // worker's text is shown as the balloon.
  answer = {WM_CONFLICT_RESOLVED, 1, LocalFromUtf8("两个版本都已保留: /b.txt.conflict(2026-12-13-08-00-01-000)"), second};
  Frame().HandleNotice(answer);
  EXPECT_TRUE(Frame().UnseenConflicts().empty());
  EXPECT_FALSE(conflicts->menuAction()->isVisible());
  EXPECT_EQ(Frame().Tray().LastBalloon().title, "冲突已解决");
  EXPECT_EQ(Frame().Tray().LastBalloon().text, "两个版本都已保留: /b.txt.conflict(2026-12-13-08-00-01-000)");
}

// A file manager's "解决冲突…" reaches the desktop client's dialog.
TEST_F(FrameTest, AFileManagersResolveCommandOpensTheDialog) {
  CConfig& config = app_.Work()->GetConfig();
  config.Set(CConfig::kLoginUser, "alice");
  const std::string folder = config.UserFolder();
  const std::string copy = folder + "/plan.txt.conflict(2026-12-13-08-00-00-000)";
  std::filesystem::create_directories(folder);
  WriteFile(copy, "mine");
  WriteFile(folder + "/plan.txt", "theirs");
  LinePeer peer;
  // The file manager socket may take a while to appear after the worker starts, so the connection
  // is retried for up to 10 s.
  ASSERT_TRUE(peer.ConnectWithin(platform::FileManagerSocketPath(), 10000));
  // A line COMMAND:resolve: followed by a copy's path makes the frame open a resolve dialog for
  // that copy. Both files exist so the dialog can describe them.
  ASSERT_TRUE(peer.Send("COMMAND:resolve:" + copy));
  ASSERT_TRUE(WaitUntil([&] { return Frame().findChild<CResolveDlg*>() != nullptr; }));
  const QString facts = FindControl<QLabel>(Frame().findChild<CResolveDlg*>(), resolve::kMineFacts)->text();
  EXPECT_TRUE(facts.contains("plan.txt.conflict(2026-12-13-08-00-00-000)")) << facts.toStdString();
}

TEST_F(FrameTest, APasswordRememberedWithoutAKeyringIsToldOnce) {
  CConfig& config = app_.Work()->GetConfig();
  config.Set(CConfig::kLoginUser, "alice");
  config.Set(CConfig::kLoginPasswd, "pw1");
  ASSERT_TRUE(config.Store());  // no keyring on this test's bus
  Frame().HandleLoggedIn("alice");
  ASSERT_EQ(Frame().Tray().BalloonCount(), 1);
  // rfind with position 0 returns 0 only when the text starts with the given words.
  EXPECT_EQ(Frame().Tray().LastBalloon().text.rfind("未找到系统密钥环", 0), 0u) << Frame().Tray().LastBalloon().text;
  config.Set(CConfig::kLoginPasswd, "pw2");
  ASSERT_TRUE(config.Store());
  // A later store and login do not repeat the balloon, even though the password changed.
  Frame().HandleLoggedIn("alice");
  EXPECT_EQ(Frame().Tray().BalloonCount(), 1) << "told once";
}

TEST_F(FrameTest, ABalloonNamesAPathOfTheUserFolderFromThatFolder) {
  CConfig& config = app_.Work()->GetConfig();
  config.Set(CConfig::kLoginUser, "alice");
  const std::string folder = config.Get(CConfig::kRootPath) + "/alice";
  Frame().HandleNotice(TextNotice(WM_SHOW_BALLOON, LocalFromUtf8("同步完成: 下载 ") + folder + "/docs/a.txt...", "alice"));
  // The user folder's prefix is cut from the path, leaving the path relative to it.
  EXPECT_EQ(Frame().Tray().LastBalloon().text, "同步完成: 下载 /docs/a.txt...");
  // The folder is kept when it appears after another prefix, or when more letters follow its name,
  // as in alicex.
  Frame().HandleNotice(TextNotice(WM_SHOW_BALLOON, "/elsewhere" + folder + "x/b.txt", "alice"));
  EXPECT_EQ(Frame().Tray().LastBalloon().text, "/elsewhere" + folder + "x/b.txt") << "only the folder itself is cut";
}

// Where no tray shows the icon (GNOME without an AppIndicator extension), the
// status window stands in for it with the tray menu's own actions; it goes
// when a panel comes, comes back when the panel goes, and closed without a
// tray it goes to the taskbar instead of away.
TEST_F(FrameTest, WithoutATrayTheStatusWindowStandsInForIt) {
  SessionBus session;
  ASSERT_TRUE(session.Started()) << "dbus-daemon (scripts/install-deps installs it)";
  QDBusConnection client = QDBusConnection::connectToBus(QString::fromStdString(session.Address()), "status-app");
  QDBusConnection panel = QDBusConnection::connectToBus(QString::fromStdString(session.Address()), "status-panel");
  {
    // TestWatcher plays the panel. Registering and unregistering its name on the panel connection
    // makes a tray come and go.
    TestWatcher watcher(panel);
    ASSERT_TRUE(RegisterService(panel, &watcher, "/StatusNotifierWatcher", CTrayWatch::kWatcherName));
    CTray& tray = Frame().Tray();
    // Without an X tray, only the watcher on the bus can make the tray count as there.
    tray.SetAvailabilityProbe([] { return false; });  // no X tray
    tray.FollowTrayOn(client);
    CStatusWindow& window = *app_.StatusWindow();
    ASSERT_TRUE(WaitUntil([&] { return tray.TrayThere(); }, 5000));
    EXPECT_FALSE(window.isVisible()) << "a tray is there";

    ASSERT_TRUE(panel.unregisterService(CTrayWatch::kWatcherName));
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }, 5000)) << "the panel went";
    EXPECT_FALSE(window.isMinimized());
    QList<QAction*> commands;
    for (QAction* action : Frame().TrayMenu()->actions()) {
      if (action->data().toInt() != 0) commands.append(action);
    }
    // The ten actions with a non-zero command number are the same objects as the window's buttons.
    EXPECT_EQ(commands.size(), 10);
    EXPECT_EQ(window.ButtonActions(), commands) << "the tray menu's own actions";
    EXPECT_EQ(window.StatusLine(), QString::fromUtf8("Vessa - Ordane Storage Service\n未登录"));
    EXPECT_TRUE(window.HintShown());

    // What the tray shows, the window shows.
    CConfig& config = app_.Work()->GetConfig();
    config.Set(CConfig::kLoginUser, "alice");
    Frame().HandleLoggedIn("alice");
    EXPECT_EQ(window.StatusLine(), QString::fromUtf8("alice\n已登录"));
    EXPECT_FALSE(window.ConflictList()->isVisible()) << "no conflict yet";
    const std::string folder = config.UserFolder();
    Frame().HandleNotice(TextNotice(WM_CONFLICT_COPY, folder + "/docs/a.txt.conflict(2026-12-13-08-00-00-000)"));
    ASSERT_EQ(window.ConflictList()->count(), 1);
    EXPECT_TRUE(window.ConflictList()->isVisible());
    EXPECT_EQ(window.ConflictList()->item(0)->text(), "/docs/a.txt.conflict(2026-12-13-08-00-00-000)");
    // Emitting itemActivated does what a double click or Enter on the entry would do.
    emit window.ConflictList()->itemActivated(window.ConflictList()->item(0));
    QPointer<CResolveDlg> dialog = Frame().findChild<CResolveDlg*>();
    ASSERT_FALSE(dialog.isNull()) << "opened from the window as from the menu";
    FindControl<QPushButton>(dialog, resolve::kOpenFolder)->click();
    EXPECT_TRUE(Frame().UnseenConflicts().empty());
    EXPECT_EQ(opener_.WaitForCalls(1), std::vector<std::string>{"[" + folder + "/docs]"});
    EXPECT_EQ(window.ConflictList()->count(), 0);
    dialog->close();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isNull(); }));

    // Without a tray, closing the window minimises it instead of hiding it.
    window.close();
    EXPECT_TRUE(window.isVisible()) << "no tray: closed to the taskbar, not away";
    EXPECT_TRUE(window.isMinimized());

    ASSERT_TRUE(panel.registerService(CTrayWatch::kWatcherName));
    ASSERT_TRUE(WaitUntil([&] { return !window.isVisible(); }, 5000)) << "back to the tray";
    // When the watcher comes back, the window hides and the icon is made again once.
    EXPECT_EQ(tray.ReAdded(), 1) << "the icon shows again";

    ASSERT_TRUE(panel.unregisterService(CTrayWatch::kWatcherName));
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }, 5000));
    EXPECT_FALSE(window.isMinimized()) << "it comes back as a window";

    // Brought back from the taskbar by the user, it stays when a tray comes;
    // closed then, it goes back to the tray.
    window.showMinimized();
    window.showNormal();
    ASSERT_TRUE(panel.registerService(CTrayWatch::kWatcherName));
    ASSERT_TRUE(WaitUntil([&] { return tray.TrayThere(); }, 5000));
    EXPECT_TRUE(window.isVisible());
    window.close();
    EXPECT_FALSE(window.isVisible());

    // A button runs its command as the menu item does.
    ModalAnswerer answerer;
    for (QToolButton* button : window.findChildren<QToolButton*>()) {
      if (button->defaultAction()->data().toInt() == cmd::kAbout) button->click();
    }
    EXPECT_EQ(answerer.Dialogs(), std::vector<QString>{"CAboutDlg"});
    panel.unregisterService(CTrayWatch::kWatcherName);
    panel.unregisterObject("/StatusNotifierWatcher");
  }
  QDBusConnection::disconnectFromBus("status-app");
  QDBusConnection::disconnectFromBus("status-panel");
}

// The line on getting a tray on GNOME is said once.
TEST_F(FrameTest, TheTrayHintIsSaidUntilDismissed) {
  // Writing "0" clears the remembered dismissal, so the first window shows the hint.
  ASSERT_TRUE(platform::RegistryWrite(CStatusWindow::kHintSeenValue, "0"));
  {
    CStatusWindow window(Frame());
    EXPECT_TRUE(window.HintShown());
    window.DismissHint();
    EXPECT_FALSE(window.HintShown());
  }
  // The dismissal is stored, so a new window reads it back and does not show the hint.
  CStatusWindow again(Frame());
  EXPECT_FALSE(again.HintShown()) << "remembered";
}

TEST(ActivityTextTest, SaysHowFarARunIsAndWhenItEnded) {
  struct Case {
    double seconds;
    const char* text;
  };
  // A negative time gives nothing and under 60 s gives 不到 1 分钟. Other times are counted in minutes
  // rounded up, so 61 s gives 2. From an hour on, hours and the remaining minutes are shown: 7500
  // s is 2 h 5 min.
  for (const Case& c : {Case{-1, ""}, Case{0, "还剩不到 1 分钟"}, Case{59, "还剩不到 1 分钟"}, Case{60, "还剩 1 分钟"},
                        Case{61, "还剩 2 分钟"}, Case{3600, "还剩 1 小时 0 分钟"}, Case{7500, "还剩 2 小时 5 分钟"}}) {
    EXPECT_EQ(TimeLeftText(c.seconds), c.text) << c.seconds;
  }
  CSyncProgress::Snapshot progress;
  // A default snapshot has nothing counted, so only the bare syncing word shows.
  EXPECT_EQ(TransferActivity(progress), "同步中");
  progress.phase = CSyncProgress::Phase::kDownload;
  progress.filesDone = 3;
  progress.filesTotal = 120;
  progress.bytesDone = 45;
  progress.bytesTotal = 100;
  progress.secondsLeft = 50;
  // The text gives files done of total, then bytes as a percentage (45 of 100 is 45%), then the
  // time left while it is known.
  EXPECT_EQ(TransferActivity(progress), "同步中 3/120 个文件, 45%, 还剩不到 1 分钟");
  progress.secondsLeft = -1;
  EXPECT_EQ(TransferActivity(progress), "同步中 3/120 个文件, 45%");

  std::tm local{};
  // tm_year counts years from 1900 and tm_mon counts from 0. tm_isdst -1 lets mktime work out
  // daylight saving, and only the local hour and minute appear in the text.
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 13;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_isdst = -1;
  EXPECT_EQ(RunEndActivity(true, std::mktime(&local)), "已同步 14:05");
  EXPECT_EQ(RunEndActivity(false, std::mktime(&local)), "同步未完成 14:05");
}
