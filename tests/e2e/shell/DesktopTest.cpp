// The desktop client as a desktop sees it: the vessa program on a virtual X
// server and a session bus of the test's own, where the test plays the
// panel's StatusNotifierWatcher and reads the icon, its tooltip and its menu
// the way a panel does.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QObject>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "foundation/Config.h"
#include "foundation/Util.h"
#include "tests/e2e/engine/ServerUser.h"
#include "tests/e2e/engine/ServiceProcess.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/unit/shell/DesktopServices.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The labels of a dbusmenu layout, depth first, and the item id of each.
void CollectLabels(const QDBusArgument& node, QStringList& labels, QMap<QString, int>* ids = nullptr) {
  int id = 0;
  QVariantMap properties;
  QList<QDBusVariant> children;
  node.beginStructure();
  node >> id;
  node >> properties;
  node.beginArray();
  while (!node.atEnd()) {
    QDBusVariant child;
    node >> child;
    CollectLabels(child.variant().value<QDBusArgument>(), labels, ids);
  }
  node.endArray();
  node.endStructure();
  if (!properties.contains("label")) return;
  labels.append(properties.value("label").toString());
  if (ids) ids->insert(properties.value("label").toString(), id);
}

}  // namespace

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Started()) << "Xvfb (scripts/install-deps installs it)";
    ASSERT_TRUE(session_.Started()) << "dbus-daemon (scripts/install-deps installs it)";
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(session_.Address()), "desktop-test"));
    ASSERT_TRUE(bus_->isConnected());
    watcher_ = std::make_unique<TestWatcher>(*bus_);
    ASSERT_TRUE(RegisterService(*bus_, watcher_.get(), "/StatusNotifierWatcher", kWatcherName));
    ASSERT_TRUE(RegisterService(*bus_, &notifications_, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications"));
    ASSERT_TRUE(service_.Start());
    ASSERT_EQ(service_.Admin({"adduser", "alice", "pw1"}), 0);
    // The remembered login: the client logs in as it starts.
    const std::string root = dir_ / "root";
    ASSERT_TRUE(CUtil::WriteRootPath(root));
    fs::create_directories(root + "/.db");
    CConfig config;
    ASSERT_TRUE(config.Init(root + "/.db/client.db"));
    ASSERT_TRUE(config.Load());
    config.Set(CConfig::kAuthServer, service_.AuthUrl());
    config.Set(CConfig::kLoginUser, "alice");
    config.Set(CConfig::kLoginPasswd, "pw1");
    config.Set(CConfig::kHostName, "desk");
    ASSERT_TRUE(config.Store());
    userFolder_ = root + "/alice";
  }
  void TearDown() override {
    vessa_.reset();
    watcher_.reset();
    bus_.reset();
    QDBusConnection::disconnectFromBus("desktop-test");
  }

  // Starts vessa on the display and the bus; true once its icon registered.
  bool StartClient() {
    vessa_ = std::make_unique<ChildProgram>();
    const std::vector<std::string> environment = {
        "DISPLAY=" + display_.Display(), "DBUS_SESSION_BUS_ADDRESS=" + session_.Address(), "QT_QPA_PLATFORM=xcb",
        // The icon theme of the build: the client's themed icons are found there.
        "XDG_DATA_DIRS=" + std::string(VESSA_THEME_DATA_DIR) + ":/usr/share"};
    if (!vessa_->Start(VESSA_PROGRAM, {}, environment)) return false;
    return WaitUntil([&] { return !watcher_->LastItem().isEmpty(); }, 30000);
  }
  QVariant ItemProperty(const char* name) {
    QDBusMessage get = QDBusMessage::createMethodCall(watcher_->LastItem(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierItem") << QString(name);
    const QDBusMessage reply = bus_->call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
  }
  // The tooltip's title and text.
  QString ToolTipText() {
    const QVariant tip = ItemProperty("ToolTip");
    if (!tip.canConvert<QDBusArgument>()) return {};
    const QDBusArgument argument = tip.value<QDBusArgument>();
    QString iconName, title, text;
    argument.beginStructure();
    argument >> iconName;
    argument.beginArray();
    while (!argument.atEnd()) {
      int width = 0, height = 0;
      QByteArray pixels;
      argument.beginStructure();
      argument >> width >> height >> pixels;
      argument.endStructure();
    }
    argument.endArray();
    argument >> title >> text;
    argument.endStructure();
    return title + "\n" + text;
  }
  // The menu's labels as the panel reads them; how long the answer took.
  QStringList MenuLabels(qint64* tookMs = nullptr, QMap<QString, int>* ids = nullptr) {
    const QString path = ItemProperty("Menu").value<QDBusObjectPath>().path();
    QDBusMessage layout =
        QDBusMessage::createMethodCall(watcher_->LastItem(), path, "com.canonical.dbusmenu", "GetLayout");
    layout << 0 << -1 << QStringList();
    QElapsedTimer clock;
    clock.start();
    const QDBusMessage reply = bus_->call(layout, QDBus::Block, 10000);
    if (tookMs) *tookMs = clock.elapsed();
    QStringList labels;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
      CollectLabels(reply.arguments().at(1).value<QDBusArgument>(), labels, ids);
    }
    return labels;
  }
  // Clicks the menu item labelled `label`, as a panel does; false when the
  // menu has no such item.
  bool ClickMenuItem(const QString& label) {
    QMap<QString, int> ids;
    MenuLabels(nullptr, &ids);
    if (!ids.contains(label)) return false;
    const QString path = ItemProperty("Menu").value<QDBusObjectPath>().path();
    QDBusMessage event = QDBusMessage::createMethodCall(watcher_->LastItem(), path, "com.canonical.dbusmenu", "Event");
    event << ids.value(label) << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return bus_->call(event, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }

  VirtualDisplay display_;
  SessionBus session_;
  TempDir dir_;
  ServiceProcess service_{dir_ / "service"};
  FakeOpener opener_;
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<TestWatcher> watcher_;
  TestNotifications notifications_;
  std::unique_ptr<ChildProgram> vessa_;
  std::string userFolder_;
};

TEST_F(DesktopTest, ThePanelSeesTheThemedIconItsProgressTheMenuAndTheClick) {
  ServerUser otherComputer(service_.AuthUrl(), "alice", "pw1");
  ASSERT_TRUE(otherComputer.Ready());
  ASSERT_TRUE(otherComputer.PutFolder("/docs"));
  ASSERT_TRUE(otherComputer.PutFile("/docs/a.txt", "alpha", ServerTime(100)));
  ASSERT_TRUE(StartClient()) << vessa_->Output();
  // Logged in and synchronised: the state's themed icon, by name.
  ASSERT_TRUE(WaitUntil([&] { return ItemProperty("IconName").toString() == "vessa-synced"; }, 60000))
      << ItemProperty("IconName").toString().toStdString() << vessa_->Output();
  EXPECT_TRUE(ToolTipText().contains(QString::fromUtf8("已同步 "))) << ToolTipText().toStdString();
  // The run's notice: the program's themed icon, the desktop's own timeout,
  // the path as it lies in the user folder.
  // (The first notice says the remembered password has no keyring here.)
  ASSERT_TRUE(WaitUntil([&] { return !notifications_.All().isEmpty() && notifications_.All().last().summary == "alice"; },
                        10000));
  EXPECT_TRUE(notifications_.All().first().body.startsWith(QString::fromUtf8("未找到系统密钥环")));
  const TestNotifications::Shown& shown = notifications_.All().last();
  EXPECT_EQ(shown.summary, "alice");
  EXPECT_EQ(shown.body, QString::fromUtf8("同步完成: 下载 /docs/a.txt..."));
  EXPECT_EQ(shown.appIcon, "vessa");
  EXPECT_EQ(shown.hints.value("desktop-entry").toString(), "vessa");
  EXPECT_EQ(shown.timeout, -1);

  // A transfer: the tooltip carries its progress.
  fs::create_directories(userFolder_);
  WriteFile(dir_ / "big.bin", TestBytes(200 << 20, 3));
  fs::rename(dir_ / "big.bin", userFolder_ + "/big.bin");
  QStringList seen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const QString tip = ToolTipText();
        if (!seen.contains(tip)) seen.append(tip);
        return tip.contains(QString::fromUtf8("同步中 0/1 个文件, "));
      },
      60000))
      << seen.join(" | ").toStdString();

  // The menu as the panel reads it: the activity line and the pause item.
  const QStringList labels = MenuLabels();
  EXPECT_TRUE(labels.contains(QString::fromUtf8("暂停同步(_P)"))) << labels.join(" | ").toStdString();
  EXPECT_TRUE(labels.contains(QString::fromUtf8("退出(_X)"))) << labels.join(" | ").toStdString();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [](const QString& label) {
                            return label.startsWith(QString::fromUtf8("同步中")) ||
                                   label.startsWith(QString::fromUtf8("已同步"));
                          }))
      << "the activity line: " << labels.join(" | ").toStdString();

  // The panel's Activate (a left click) opens the user folder.
  QDBusMessage activate = QDBusMessage::createMethodCall(watcher_->LastItem(), "/StatusNotifierItem",
                                                         "org.kde.StatusNotifierItem", "Activate");
  activate << 10 << 10;
  bus_->call(activate, QDBus::Block, 5000);
  const auto calls = opener_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "[" + userFolder_ + "]");
}

// Paused from the panel's menu, a file changed on both sides meets the resume:
// the conflict's notice offers to open its folder, and does.
TEST_F(DesktopTest, AConflictMetAfterAPauseIsNoticedWithAnActionThatOpensItsFolder) {
  ServerUser otherComputer(service_.AuthUrl(), "alice", "pw1");
  ASSERT_TRUE(otherComputer.Ready());
  ASSERT_TRUE(otherComputer.PutFolder("/docs"));
  ASSERT_TRUE(otherComputer.PutFile("/docs/a.txt", "first", ServerTime(100)));
  ASSERT_TRUE(StartClient()) << vessa_->Output();
  ASSERT_TRUE(WaitUntil([&] { return ItemProperty("IconName").toString() == "vessa-synced"; }, 60000))
      << vessa_->Output();
  ASSERT_EQ(ReadFile(userFolder_ + "/docs/a.txt"), "first");

  ASSERT_TRUE(ClickMenuItem(QString::fromUtf8("暂停同步(_P)"))) << MenuLabels().join(" | ").toStdString();
  ASSERT_TRUE(WaitUntil([&] { return ToolTipText().contains(QString::fromUtf8("已暂停")); }, 10000))
      << ToolTipText().toStdString();
  ASSERT_TRUE(otherComputer.ChangeFile("/docs/a.txt", "changed elsewhere", ServerTime(200)));
  WriteFile(userFolder_ + "/docs/a.txt", "changed here");
  Pump(1500);  // the watcher's report meets the pause: no run
  EXPECT_EQ(ReadFile(userFolder_ + "/docs/a.txt"), "changed here");

  const int before = notifications_.All().size();
  ASSERT_TRUE(ClickMenuItem(QString::fromUtf8("继续同步(_P)"))) << MenuLabels().join(" | ").toStdString();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = before; i < notifications_.All().size(); ++i) {
          if (notifications_.All()[i].summary == QString::fromUtf8("同步冲突")) return true;
        }
        return false;
      },
      60000));
  int conflict = before;
  while (notifications_.All()[conflict].summary != QString::fromUtf8("同步冲突")) ++conflict;
  const TestNotifications::Shown& shown = notifications_.All()[conflict];
  EXPECT_TRUE(shown.body.contains("/docs/a.txt.conflict(")) << shown.body.toStdString();
  EXPECT_EQ(shown.actions,
            (QStringList{"resolve", QString::fromUtf8("解决冲突…"), "open", QString::fromUtf8("打开文件夹")}));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(userFolder_ + "/docs/a.txt") == "changed elsewhere"; }, 30000));
  EXPECT_TRUE(MenuLabels().contains(QString::fromUtf8("冲突文件 (1)"))) << MenuLabels().join(" | ").toStdString();

  notifications_.Invoke(static_cast<uint>(conflict + 1), "open");  // the server's ids count from 1
  const auto calls = opener_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "[" + userFolder_ + "/docs]");
  ASSERT_TRUE(WaitUntil([&] { return !MenuLabels().contains(QString::fromUtf8("冲突文件 (1)")); }, 10000))
      << "looked at: no longer listed";
}

#ifdef VESSA_CLOUD_PROVIDERS
// What GNOME's file managers ask the running client for their sidebar: the
// objects under its provider's path, answered from GLib's loop inside Qt's.
TEST_F(DesktopTest, TheFileManagersSidebarFindsTheAccountInTheRunningClient) {
  ASSERT_TRUE(StartClient()) << vessa_->Output();
  ASSERT_TRUE(WaitUntil([&] { return ItemProperty("IconName").toString() == "vessa-synced"; }, 60000))
      << vessa_->Output();
  using Interfaces = QMap<QString, QVariantMap>;
  QVariantMap account;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const QDBusMessage ask =
            QDBusMessage::createMethodCall("org.ordane.Vessa.CloudProviders", "/org/ordane/Vessa/CloudProviders",
                                           "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        const QDBusMessage reply = bus_->call(ask, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage) return false;
        QMap<QDBusObjectPath, Interfaces> objects;
        reply.arguments().first().value<QDBusArgument>() >> objects;
        for (const Interfaces& interfaces : objects) {
          if (interfaces.contains("org.freedesktop.CloudProviders.Account")) {
            account = interfaces.value("org.freedesktop.CloudProviders.Account");
          }
        }
        return account.value("Status").toInt() == 1;  // idle
      },
      10000))
      << vessa_->Output();
  EXPECT_EQ(account.value("Path").toString().toStdString(), userFolder_);
  EXPECT_EQ(account.value("Name").toString(), "Vessa (alice)");
  EXPECT_TRUE(account.value("StatusDetails").toString().contains(QString::fromUtf8("已同步 ")));
}
#endif

TEST_F(DesktopTest, ARestartedPanelGetsTheIconBackAsItWasAndASlowOneNeverStallsTheClient) {
  ASSERT_TRUE(StartClient()) << vessa_->Output();
  ASSERT_TRUE(WaitUntil([&] { return ItemProperty("IconName").toString() == "vessa-synced"; }, 60000))
      << vessa_->Output();
  const int registrations = watcher_->Items().size();

  // The panel restarts, and now answers registrations two seconds late.
  watcher_->answerAfterMs = 2000;
  ASSERT_TRUE(bus_->unregisterService(kWatcherName));
  Pump(300);
  ASSERT_TRUE(bus_->registerService(kWatcherName));
  // The item registers again (the one first named may be replaced while the
  // icon is added afresh); the one that stays keeps its state.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return watcher_->Items().size() > registrations && ItemProperty("IconName").toString() == "vessa-synced";
      },
      20000))
      << "the icon kept its state: " << vessa_->Output();
  // While the answers are held back, the client's own thread answers at once.
  qint64 tookMs = -1;
  const QStringList labels = MenuLabels(&tookMs);
  EXPECT_FALSE(labels.isEmpty());
  EXPECT_LT(tookMs, 1000) << "the client waited on the panel";
  EXPECT_TRUE(ToolTipText().startsWith("alice")) << ToolTipText().toStdString();
}

