/*
 * End-to-end tests that run the Qt client against a real service started inside the test process.
 * SetUp shortens the client's timings, creates the service data folder, adds the account alice/pw1
 * and starts the service on a free port. Each test then writes the client's root path and config
 * with UseRoot, starts CVorClientApp, and waits in IdleAfterRun for the first run to finish before
 * it drives commands, dialogs and menus. Results are checked through the tray, the activity text,
 * the FakeOpener's recorded calls and the stored config. TearDown clears the static folder picker
 * before it destroys the service.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "foundation/Logger.h"
#include "foundation/Timing.h"
#include "foundation/Util.h"
#include "platform/Autostart.h"
#include "service/Admin.h"
#include "service/Service.h"
#include "shell/DialogKit.h"
#include "shell/LoginDlg.h"
#include "shell/MainFrame.h"
#include "shell/Option.h"
#include "shell/SyncFoldersPage.h"
#include "shell/VorClientApp.h"
#include "tests/e2e/engine/ServerUser.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Upper bound for every wait that covers a whole sync run, and for the run that follows a login.
constexpr int kRunMs = 60000;

}  // namespace

class ShellServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    Timing& timing = ProcessTiming();
    timing.passPauseMs = 20;
    // An hour is far longer than any wait here (kRunMs is one minute), so these two intervals do
    // not come up while a test runs.
    timing.systemMessageFirstMs = 3600000;
    timing.heartbeatIntervalMs = 3600000;
    platform::DisableAutostart();
    std::string error;
    ASSERT_TRUE(InitDataFolder(dir_ / "service", error)) << error;
    std::ostringstream out, err;
    // The account has to exist before Start, and it uses the same data folder that the options
    // below pass to the service.
    ASSERT_EQ(RunAdmin({"--data", dir_ / "service", "adduser", "alice", "pw1"}, out, err), kExitOk) << err.str();
    ServiceOptions options;
    options.dataFolder = dir_ / "service";
    // Port 0 lets the system pick a free port, so AuthUrl must read the real port back through
    // Port() after Start.
    options.port = 0;
    service_ = std::make_unique<CService>(options);
    ASSERT_TRUE(service_->Start(error)) << error;
  }
  void TearDown() override {
    // The tests set the picker with lambdas that capture fixture members by reference, so it is
    // reset before those members go away.
    COtherOptions::SetFolderPicker(nullptr);
    service_.reset();
  }

  std::string AuthUrl() const {
    return "http://127.0.0.1:" + std::to_string(service_->Port()) + "/vorportal/LoginServlet";
  }
  // Makes `root` the data folder, with alice's login remembered.
  void UseRoot(const std::string& root, bool storedLogin) {
    // The .db folder is created before Init is given a path inside it.
    ASSERT_TRUE(CUtil::WriteRootPath(root));
    fs::create_directories(root + "/.db");
    CConfig config;
    ASSERT_TRUE(config.Init(root + "/.db/client.db"));
    ASSERT_TRUE(config.Load());
    config.Set(CConfig::kAuthServer, AuthUrl());
    // Without storedLogin only the auth server is written, so the app has to ask for the login;
    // the first test relies on this when it expects exactly one CLoginDlg.
    if (storedLogin) {
      config.Set(CConfig::kLoginUser, "alice");
      config.Set(CConfig::kLoginPasswd, "pw1");
      config.Set(CConfig::kHostName, "desk");
    }
    ASSERT_TRUE(config.Store());
  }
  // Waits for a logged-in, idle worker after a finished run.
  static bool IdleAfterRun(CVorClientApp& app) {
    return WaitUntil(
        [&] {
          // Work() is checked for null before use, since the worker may not exist yet while
          // WaitUntil polls.
          CWork* work = app.Work();
          return work && work->IsLoggedIn() && work->IsSyncEnabled() &&
                 app.Frame()->Tray().State().Icon() == 156;
        },
        kRunMs);
  }

  TempDir dir_;
  std::unique_ptr<CService> service_;
  // Records each open request the app makes; tests read them back with WaitForCalls.
  FakeOpener opener_;
};

TEST_F(ShellServiceTest, LoginDialogLogsInAndTheTrayFollowsTheRun) {
  const std::string root = dir_ / "A";
  UseRoot(root, false);
  ModalAnswerer answerer;
  // Fills the two login fields by control id and presses the button with id 1; the checks below
  // run once Start returns.
  answerer.onDialog = [](QDialog* dialog) {
    FindControl<QLineEdit>(dialog, 1000)->setText("alice");
    FindControl<QLineEdit>(dialog, 1002)->setText("pw1");
    FindControl<QPushButton>(dialog, 1)->click();  // the dialog closes when the worker says so
  };
  CVorClientApp app;
  ASSERT_TRUE(app.Start());
  EXPECT_EQ(answerer.Dialogs(), std::vector<QString>{"CLoginDlg"});
  EXPECT_TRUE(answerer.Boxes().empty()) << "the service's setup is this one: the quiet check says nothing";
  ASSERT_TRUE(app.Work()->IsLoggedIn()) << "the dialog closed on the worker's success";
  ASSERT_TRUE(IdleAfterRun(app));
  EXPECT_EQ(app.Frame()->Tray().State().ToolTip(), "alice") << "the run ends with the user's name";
  EXPECT_TRUE(app.Frame()->ActivityText().startsWith(QString::fromUtf8("已同步 ")));

  // A transfer shows how far it is in the tooltip and the menu.
  WriteFile(root + "/alice/big.bin", TestBytes(200 << 20, 7));
  std::set<QString> seen;
  app.OnCommand(32798);
  // Ends only after at least two distinct texts were seen and the text has returned to the idle
  // prefix, so a mid-transfer text must have been captured.
  ASSERT_TRUE(WaitUntil(
      [&] {
        seen.insert(app.Frame()->ActivityText());
        return seen.size() > 1 && app.Frame()->ActivityText().startsWith(QString::fromUtf8("已同步 "));
      },
      kRunMs));
  // The single new file shows as 0 of 1 done while it is in flight.
  const QString expected = QString::fromUtf8("同步中 0/1 个文件, ");
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const QString& text) { return text.startsWith(expected); }))
      << QStringList(seen.begin(), seen.end()).join(" | ").toStdString();
  EXPECT_TRUE(fs::is_directory(root + "/alice"));
  EXPECT_TRUE(app.IsEnabled(32798) && app.IsEnabled(32799) && app.IsEnabled(32804));
  EXPECT_FALSE(app.IsEnabled(32800));

  app.OnCommand(32804);
  app.OnCommand(32813);
  auto calls = opener_.WaitForCalls(2);
  // After sorting, the local path comes first: both strings start with "[", and '/' (47) sorts
  // before 'h' (104).
  std::sort(calls.begin(), calls.end());  // two openers run side by side
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "[" + root + "/alice]");
  EXPECT_EQ(calls[1], "[http://127.0.0.1:" + std::to_string(service_->Port()) + "/files.jsp]");

  app.OnCommand(32799);
  // Waits for the status text, then checks the tray icon and that command 32798 is disabled after
  // the logout.
  ASSERT_TRUE(WaitUntil([&] { return app.Frame()->StatusText() == QString::fromUtf8("注销成功"); }));
  EXPECT_EQ(app.Frame()->Tray().State().Icon(), 157);
  EXPECT_FALSE(app.IsEnabled(32798));
}

TEST_F(ShellServiceTest, DataFolderMovesOnlyToAFreePlaceAndTheClientComesBackThere) {
  const std::string oldRoot = dir_ / "A";
  UseRoot(oldRoot, true);
  fs::create_directories(oldRoot + "/alice/docs");
  WriteFile(oldRoot + "/alice/docs/a.txt", "alpha");
  // A non-empty VessaData under dir_/full means the first move target is occupied and must be
  // refused.
  fs::create_directories(dir_ / "full/VessaData/keep");
  WriteFile(dir_ / "full/VessaData/keep/mine.txt", "someone else's");

  CVorClientApp app;
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(IdleAfterRun(app));
  COption options(app);
  options.show();
  auto* move = FindControl<QPushButton>(&options, 1017);

  {
    // The picker returns a parent folder, and the move target is that folder plus VessaData, as
    // newRoot below shows.
    COtherOptions::SetFolderPicker([&](QWidget*) { return QString::fromStdString(dir_ / "full"); });
    ModalAnswerer answerer;
    move->click();
    // Only the refusal box appears, with no question first, and the foreign file stays unchanged.
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_TRUE(answerer.Boxes()[0].text.startsWith(QString::fromUtf8("目标目录已存在且不为空")));
    EXPECT_EQ(answerer.Boxes()[0].title, QString::fromUtf8("提示"));
    EXPECT_EQ(ReadFile(dir_ / "full/VessaData/keep/mine.txt"), "someone else's");
    EXPECT_TRUE(app.Work()->IsLoggedIn()) << "refused before the logout";
  }

  const std::string newRoot = dir_ / "target/VessaData";
  // The trailing slash still yields target/VessaData as the new root.
  COtherOptions::SetFolderPicker([&](QWidget*) { return QString::fromStdString(dir_ / "target/"); });
  ModalAnswerer answerer;  // OK to the question and to the report
  move->click();
  ASSERT_EQ(answerer.Boxes().size(), 2u);
  EXPECT_EQ(answerer.Boxes()[0].text,
            QString::fromUtf8("是否把vessa数据从%1移动到%2").arg(QString::fromStdString(oldRoot),
                                                                 QString::fromStdString(newRoot)));
  EXPECT_EQ(answerer.Boxes()[1].text, QString::fromUtf8("移动数据成功！"));
  EXPECT_EQ(ReadFile(newRoot + "/alice/docs/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(oldRoot));
  std::string registered;
  ASSERT_TRUE(CUtil::ReadRootPath(registered));
  EXPECT_EQ(registered, newRoot);
  EXPECT_EQ(FindControl<QLineEdit>(&options, 1020)->text().toStdString(), newRoot);
  ASSERT_NE(app.Logger(), nullptr);
  // rfind(prefix, 0) == 0 tests for a prefix, which shows the logger now writes under the new
  // root's .log folder.
  EXPECT_EQ(app.Logger()->FileName().rfind(newRoot + "/.log/", 0), 0u) << app.Logger()->FileName();

  // The new worker logs in by itself from the moved settings.
  ASSERT_TRUE(IdleAfterRun(app));
  EXPECT_EQ(app.Work()->GetConfig().Get(CConfig::kRootPath), newRoot);
}

TEST_F(ShellServiceTest, DownloadedFilesAppearInTheUpdatesMenu) {
  // A second client of the same account uploads /docs/a.txt through the service before the app
  // starts, so the app's first run has to download it.
  ServerUser otherComputer(AuthUrl(), "alice", "pw1");
  ASSERT_TRUE(otherComputer.Ready());
  ASSERT_TRUE(otherComputer.PutFolder("/docs"));
  ASSERT_TRUE(otherComputer.PutFile("/docs/a.txt", "alpha", ServerTime(100)));
  const std::string second = dir_ / "B";
  UseRoot(second, true);
  CVorClientApp app;
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(IdleAfterRun(app));
  // If the check fails, the client's log is appended to the message.
  ASSERT_EQ(ReadFile(second + "/alice/docs/a.txt"), "alpha") << ReadFile(app.Logger()->FileName());
  // The run's balloon comes right after its last tray state.
  // (after the one that says the remembered password has no keyring here)
  ASSERT_TRUE(WaitUntil([&] { return app.Frame()->Tray().LastBalloon().title == "alice"; }));
  EXPECT_EQ(app.Frame()->Tray().LastBalloon().title, "alice");
  EXPECT_EQ(app.Frame()->Tray().LastBalloon().text, "同步完成: 下载 /docs/a.txt...") << "named in the user folder";

  app.Frame()->PrepareTrayMenu();
  // PrepareTrayMenu fills the menu; its first action carries the updates submenu, newest entry
  // first.
  QMenu* updates = app.Frame()->TrayMenu()->actions()[0]->menu();
  ASSERT_NE(updates, nullptr);
  ASSERT_GE(updates->actions().size(), 1);
  QAction* newest = updates->actions()[0];
  EXPECT_EQ(newest->data().toInt(), 32901);
  EXPECT_TRUE(newest->text().endsWith(QString::fromStdString(second + "/alice/docs/a.txt")))
      << newest->text().toStdString();
  newest->trigger();
  const auto calls = opener_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The opener receives the downloaded file's folder, not the file itself.
  EXPECT_EQ(calls[0], "[" + second + "/alice/docs]");
}

TEST_F(ShellServiceTest, FoldersPageListsTheSyncedAccountWithAFolderSharedWithTheUser) {
  std::ostringstream out, err;
  ASSERT_EQ(RunAdmin({"--data", dir_ / "service", "adduser", "bob", "pw2"}, out, err), kExitOk) << err.str();
  ServerUser bob(AuthUrl(), "bob", "pw2");
  ASSERT_TRUE(bob.Ready());
  for (const char* folder : {"/proj", "/proj/src", "/proj/doc"}) ASSERT_TRUE(bob.PutFolder(folder));
  ASSERT_TRUE(bob.PutFile("/proj/readme.txt", "read me", ServerTime(100)));
  // The share of /proj to alice is made after bob's content exists.
  ASSERT_EQ(RunAdmin({"--data", dir_ / "service", "share", "bob", "/proj", "alice"}, out, err), kExitOk) << err.str();
  ServerUser alice(AuthUrl(), "alice", "pw1");
  ASSERT_TRUE(alice.Ready());
  for (const char* folder : {"/docs", "/docs/2024"}) ASSERT_TRUE(alice.PutFolder(folder));
  ASSERT_TRUE(alice.PutFile("/notes.txt", "n", ServerTime(100)));
  const std::string root = dir_ / "A";
  UseRoot(root, true);
  ModalAnswerer answerer;
  CVorClientApp app;
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(IdleAfterRun(app));
  ASSERT_TRUE(fs::is_directory(root + "/alice/proj/src")) << ReadFile(app.Logger()->FileName());

  COption dialog(app);
  dialog.show();
  auto* tree = FindControl<QTreeWidget>(&dialog, folders::kTree);
  ASSERT_NE(tree, nullptr);
  // Only folders appear: alice's docs and the share proj, while notes.txt is not a row.
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "docs");
  QTreeWidgetItem* shared = tree->topLevelItem(1);
  EXPECT_EQ(shared->text(0), "proj");
  shared->setExpanded(true);
  ASSERT_EQ(shared->childCount(), 2) << "its content, listed under the share's id";
  EXPECT_EQ(shared->child(0)->text(0), "doc");
  EXPECT_EQ(shared->child(1)->text(0), "src");
  // Unchecking one child leaves the share partly checked; OK then stores the unchecked path as a
  // newline-terminated list.
  shared->child(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(shared->checkState(0), Qt::PartiallyChecked);
  FindControl<QPushButton>(&dialog, 1)->click();
  // A fresh CConfig reads the file back, so the check sees what was stored rather than state held
  // in memory.
  CConfig stored;
  ASSERT_TRUE(stored.Init(root + "/.db/client.db"));
  ASSERT_TRUE(stored.Load());
  EXPECT_EQ(stored.Get(CConfig::kLeftOutFolders), "/proj/src\n");
}
