/*
 * Runs the hidden main window and the tray: both menus, the activity line, the worker's notices
 * and the list of conflict copies. Commands from both menus are made by AddCommand, whose actions
 * carry their command id, so ApplyEnableRules can ask the app about each one before a menu shows.
 * Worker notices arrive at HandleNotice, which updates the tool tip, tray state, balloons, status
 * bar and conflict list. FollowTransfers starts a timer that refreshes the activity line while a
 * run goes on. conflicts_ holds the local paths of conflict copies not yet looked at, and
 * FillConflictMenu rebuilds its submenu from that list after each change.
 */
#include "shell/MainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <algorithm>
#include <ctime>
#include <vector>

#include "engine/Work.h"
#include "foundation/Util.h"
#include "shell/Activity.h"
#include "shell/Commands.h"
#include "shell/FileViews.h"
#include "shell/Icons.h"
#include "shell/LocalText.h"
#include "shell/RecentUpdates.h"
#include "shell/ResolveDlg.h"
#include "shell/VorClientApp.h"

namespace {

constexpr int kBalloonTimeoutMs = 1000;
constexpr int kActivityEveryMs = 500;  // as often as the icon blinks
constexpr const char* kPauseText = "暂停同步(&P)";
constexpr const char* kResumeText = "继续同步(&P)";
constexpr const char* kPausedActivity = "已暂停";
constexpr const char* kResolveConflictText = "解决冲突…";  // the conflict notice's action

// A notice names a path of the user folder as the user sees it there
// ("/docs/a.txt"), not by the whole local path.
std::string InUserFolder(const std::string& text, const std::string& userFolder) {
  // Each occurrence of the folder followed by a slash becomes a single slash. Example: with folder
  // "/u", "saved /u/docs/a.txt" becomes "saved /docs/a.txt". The folder named without a trailing
  // slash is left as it is, and an empty folder makes the prefix "/", which leaves the text
  // unchanged.
  const std::string prefix = userFolder + "/";
  std::string shown;
  std::size_t from = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, from)) {
    shown.append(text, from, at - from).push_back('/');
    from = at + prefix.size();
  }
  return shown.append(text, from);
}

// "/r/alice/docs" for "/r/alice/docs/a.txt".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path whose only slash is its first character keeps just that slash: "/a.txt" gives "/".
  return slash == std::string::npos || slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

constexpr int kClientWidth = 600;
constexpr int kClientHeight = 400;

// "&" in a file name must not become a menu mnemonic.
QString MenuLabel(const std::string& local) { return Ui(local).replace("&", "&&"); }

}  // namespace

CMainFrame::CMainFrame(CVorClientApp& app) : app_(app), tray_(this) {
  // The window has only minimise and close buttons; changeEvent turns a minimise into a hide, and
  // closeEvent ends the program.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(kMainWindowTitle);
  setWindowIcon(ThemedIcon(icon::kProgram));

  splitter_ = new QSplitter(Qt::Horizontal, this);
  leftView_ = new CLeftView(splitter_);
  listView_ = new CVorClientView(splitter_);
  splitter_->addWidget(leftView_);
  splitter_->addWidget(listView_);
  // All the width goes to the left view at first; the list pane starts collapsed.
  splitter_->setSizes({1000, 0});
  setCentralWidget(splitter_);

  BuildMainMenu();
  // One message pane and the three keyboard indicators.
  for (const char* indicator : {"CAP", "NUM", "SCRL"}) {
    auto* label = new QLabel(indicator, this);
    label->setEnabled(false);
    statusBar()->addPermanentWidget(label);
  }
  // The client area is 600 by 400, so the heights of the menu bar and status bar are added to it.
  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height() + statusBar()->sizeHint().height());

  BuildTrayMenu();
  connect(&tray_, &CTray::clicked, this, &CMainFrame::TrayClicked);
  connect(&tray_, &CTray::doubleClicked, this, &CMainFrame::TrayDoubleClicked);
  connect(&tray_, &CTray::shown, this, &CMainFrame::stateShown);
  activityTimer_.setInterval(kActivityEveryMs);
  connect(&activityTimer_, &QTimer::timeout, this, &CMainFrame::RefreshTransferActivity);
  // The tray starts with the logged-out look until HandleLoggedIn changes it.
  tray_.Add();
  tray_.LoggedOut();
  SetActivity(kLoggedOutActivity);
}

CMainFrame::~CMainFrame() = default;  // the tray removes its icon and stops blinking

// ---------------------------------------------------------------------------
// Menus

QAction* CMainFrame::AddCommand(QMenu* menu, const char* text, int id) {
  QAction* action = menu->addAction(QString::fromUtf8(text));
  action->setData(id);
  // Capturing the id sends every action, wherever it sits, through app_.OnCommand.
  connect(action, &QAction::triggered, this, [this, id] { app_.OnCommand(id); });
  return action;
}

void CMainFrame::ApplyEnableRules(QMenu* menu) {
  for (QAction* action : menu->actions()) {
    bool ok = false;
    // Actions with no int id, such as separators, submenu actions and the activity line, are left
    // as they are.
    const int id = action->data().toInt(&ok);
    if (ok && id != 0) action->setEnabled(app_.IsEnabled(id));
  }
}

void CMainFrame::BuildMainMenu() {
  QMenu* operations = menuBar()->addMenu(QString::fromUtf8("操作"));
  for (const auto& [text, id] : std::vector<std::pair<const char*, int>>{
           {"登录(&L)\tCTRL+L", cmd::kLogin},
           {"注销(&N)\tCTRL+N", cmd::kLogout},
           {"同步(&S)\tCTRL+S", cmd::kSync},
           {"注册(&R)\tCTRL+R", cmd::kRegister},
           {"共享(&A)", cmd::kShare},
           {"历史(&H)", cmd::kHistory},
           {"选项(&O)", cmd::kMainOptions}}) {
    // Kept by id so that MainMenuAction can hand out a particular action.
    mainMenuActions_[id] = AddCommand(operations, text, id);
  }
  QMenu* help = menuBar()->addMenu(QString::fromUtf8("帮助"));
  mainMenuActions_[cmd::kAboutMain] = AddCommand(help, "about Vessa(&A)...", cmd::kAboutMain);
  for (QMenu* menu : {operations, help}) {
    // Applied each time a menu opens and once now, so that the state is already right before
    // either menu is first shown.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { ApplyEnableRules(menu); });
    ApplyEnableRules(menu);
  }
}

QAction* CMainFrame::MainMenuAction(int id) const {
  const auto found = mainMenuActions_.find(id);
  return found == mainMenuActions_.end() ? nullptr : found->second;
}

void CMainFrame::BuildTrayMenu() {
  trayMenu_ = new QMenu(this);
  AddCommand(trayMenu_, "Web文件夹(&W)", cmd::kWebFolder);
  localFolderAction_ = AddCommand(trayMenu_, "本地文件夹(&E)", cmd::kLocalFolder);
  trayMenu_->addSeparator();
  AddCommand(trayMenu_, "同步(&S)", cmd::kTraySync);
  pauseAction_ = AddCommand(trayMenu_, kPauseText, cmd::kPauseResume);
  AddCommand(trayMenu_, "登录(&L)", cmd::kTrayLogin);
  AddCommand(trayMenu_, "注销(&N)", cmd::kTrayLogout);
  trayMenu_->addSeparator();
  AddCommand(trayMenu_, "选项(&O)", cmd::kOptions);
  AddCommand(trayMenu_, "关于(&A)", cmd::kAbout);
  AddCommand(trayMenu_, "帮助", cmd::kHelp);
  AddCommand(trayMenu_, "退出(&X)", cmd::kExit);

  recentMenu_ = new QMenu(QString::fromUtf8("文件更新(&U)"), trayMenu_);
  recentMenuAction_ = recentMenu_->menuAction();
  // Each insertion goes before the first command, so the tray menu opens with the recent-updates
  // submenu, the activity line, the conflict submenu and a separator, in that order.
  QAction* first = trayMenu_->actions().value(0);
  trayMenu_->insertAction(first, recentMenuAction_);
  recentMenuAction_->setVisible(false);
  activityAction_ = new QAction(trayMenu_);
  // A disabled action that only shows text.
  activityAction_->setEnabled(false);
  trayMenu_->insertAction(first, activityAction_);
  conflictMenu_ = new QMenu(trayMenu_);
  trayMenu_->insertMenu(first, conflictMenu_);
  conflictMenu_->menuAction()->setVisible(false);
  connect(conflictMenu_, &QMenu::triggered, this,
          [this](QAction* action) { OpenConflict(static_cast<std::size_t>(action->data().toULongLong())); });
  trayMenu_->insertSeparator(first);
  connect(recentMenu_, &QMenu::triggered, this, [this](QAction* action) { OpenRecent(action->data().toInt()); });
  connect(trayMenu_, &QMenu::aboutToShow, this, &CMainFrame::PrepareTrayMenu);
  tray_.SetContextMenu(trayMenu_);
}

std::map<int, std::string> CMainFrame::FillRecentMenu(QMenu& menu, const std::vector<std::string>& finished) {
  menu.clear();
  std::map<int, std::string> folders;
  // An empty list still shows a disabled "None" item, so the submenu is never blank.
  if (finished.empty()) {
    QAction* none = menu.addAction("None");
    none->setData(cmd::kRecentNone);
    none->setEnabled(false);
    return folders;
  }
  // Each item's id maps to its folder, so OpenRecent can find the folder when the item fires.
  for (const RecentUpdate& item : BuildRecentUpdates(finished)) {
    folders[item.id] = item.folder;
    QAction* action = menu.addAction(MenuLabel(item.label));
    action->setData(item.id);
  }
  return folders;
}

void CMainFrame::PrepareTrayMenu() {
  CWork* work = app_.Work();
  recentMenuAction_->setVisible(work != nullptr);
  if (work) {
    std::vector<std::string> finished;
    std::string entry;
    // Entries are fetched by index until GetFinished reports that there are no more.
    for (std::size_t i = 0; work->GetFinished(i, entry); ++i) finished.push_back(entry);
    recentFolders_ = FillRecentMenu(*recentMenu_, finished);
  }
  const bool paused = work && work->IsPaused();
  pauseAction_->setText(QString::fromUtf8(paused ? kResumeText : kPauseText));
  // The recent-updates submenu carries no command id, so the rules skip it and it is enabled
  // explicitly on the next line.
  ApplyEnableRules(trayMenu_);
  recentMenuAction_->setEnabled(true);
  trayMenu_->setDefaultAction(localFolderAction_);
}

void CMainFrame::OpenRecent(int id) {
  const auto found = recentFolders_.find(id);
  // A folder that no longer exists, or an id that is not in the map, is skipped silently.
  if (found == recentFolders_.end() || !CUtil::FolderExists(found->second)) return;
  app_.OpenFolder(found->second);
}

// ---------------------------------------------------------------------------
// Tray and window

void CMainFrame::TrayClicked() {
  // The click time is kept so that a double click following it does not open the folder a second
  // time.
  lastClick_.start();
  app_.OpenLocalFolder();
}

void CMainFrame::TrayDoubleClicked() {
  if (shown_) {
    hide();
    shown_ = false;
  } else {
    shown_ = true;
  }
  // When the first click of this double click has already opened the folder, it is not opened
  // again.
  if (lastClick_.isValid() && lastClick_.elapsed() <= QApplication::doubleClickInterval()) return;
  app_.OpenLocalFolder();
}

QString CMainFrame::ActivityText() const { return activityAction_->text(); }

void CMainFrame::SetActivity(const std::string& line) {
  tray_.SetActivity(line);
  // The tray's text and the tray menu's activity line show the same words.
  activityAction_->setText(QString::fromStdString(line));
}

// A conflict copy is always told (whatever the notices switch says: the user
// must know a version was set aside), and listed until looked at.
void CMainFrame::ConflictCopyMade(const std::string& localPath) {
  // The copy joins the list before the notice, so the submenu already counts it when the notice
  // appears.
  conflicts_.push_back(localPath);
  FillConflictMenu();
  const std::string text = LocalFromUtf8("两处都有改动，另一版本已另存为 ") + localPath;
  tray_.ShowNoticeWithActions(
      "同步冲突", Utf8Cut(InUserFolder(text, app_.UserFolder()), tray::kBalloonTextBytes),
      {{"resolve", QString::fromUtf8(kResolveConflictText), [this, localPath] { OpenResolveDialog(localPath); }},
       {"open", QString::fromUtf8("打开文件夹"), [this, localPath] {
          // Opening the folder counts as having looked at the copy, which takes it off the list.
          app_.OpenFolder(FolderOf(localPath));
          SeenConflict(localPath);
        }}});
}

void CMainFrame::OpenConflict(std::size_t index) {
  // An index beyond the list is ignored, which covers a menu filled before the list shrank.
  if (index < conflicts_.size()) OpenResolveDialog(conflicts_[index]);
}

void CMainFrame::OpenResolveDialog(const std::string& copyPath) {
  CWork* work = app_.Work();
  if (!work) return;
  const ConflictSides sides = DescribeConflict(copyPath, work->GetConfig().Get(CConfig::kHostName));
  auto* dialog = new CResolveDlg(
      sides,
      [this, copyPath](ConflictChoice choice) {
        // Only the request is sent here; the result comes back later as WM_CONFLICT_RESOLVED and
        // reaches ConflictResolved.
        if (CWork* current = app_.Work()) current->RequestResolve(copyPath, choice, 0);  // answered by a notice
      },
      [this, copyPath] {
        app_.OpenFolder(FolderOf(copyPath));
        SeenConflict(copyPath);
      },
      this);
  // The dialog deletes itself when it closes; each call opens a new one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

// Told whatever the notices switch says: the user asked for it.
void CMainFrame::ConflictResolved(const Notice& notice) {
  // State 1 means resolved, and only then is the copy, named by the notice's title, taken off the
  // list.
  if (notice.state == 1) SeenConflict(notice.title);
  tray_.ShowBalloon(Utf8Cut(notice.text, tray::kBalloonTextBytes), notice.state == 1 ? "冲突已解决" : "无法解决冲突",
                    kBalloonTimeoutMs);
}

void CMainFrame::SeenConflict(const std::string& localPath) {
  // Removes every entry equal to the path, then rebuilds the menu so that the item indices match
  // the list again.
  conflicts_.erase(std::remove(conflicts_.begin(), conflicts_.end(), localPath), conflicts_.end());
  FillConflictMenu();
}

void CMainFrame::FillConflictMenu() {
  conflictMenu_->clear();
  // The title shows the count, and the submenu is hidden while the list is empty.
  conflictMenu_->setTitle(QString::fromUtf8("冲突文件 (%1)").arg(conflicts_.size()));
  conflictMenu_->menuAction()->setVisible(!conflicts_.empty());
  const std::string folder = app_.UserFolder();
  for (std::size_t i = 0; i < conflicts_.size(); ++i) {
    QAction* item = conflictMenu_->addAction(MenuLabel(InUserFolder(conflicts_[i], folder)));
    item->setData(static_cast<qulonglong>(i));
  }
  // Tells listeners that the state the tray shows has changed.
  emit stateShown();
}

void CMainFrame::PauseChanged(bool paused) {
  pauseAction_->setText(QString::fromUtf8(paused ? kResumeText : kPauseText));
  // Only pausing sets the activity line here; on resume the line stays until the next tray state
  // replaces it.
  if (paused) SetActivity(kPausedActivity);
  emit stateShown();
}

// A run shows its transfers until its end, which shows when it ended (or
// that the synchronisation is paused, when that ended it).
void CMainFrame::FollowTransfers(int trayState) {
  // State 1 is a run in progress: the line is refreshed now and then on every timer tick. Any
  // other state stops the timer and shows either the paused line or when the run ended, with state
  // 2 passed to RunEndActivity as true.
  if (trayState == 1) {
    RefreshTransferActivity();
    activityTimer_.start();
    return;
  }
  activityTimer_.stop();
  CWork* work = app_.Work();
  SetActivity(work && work->IsPaused() ? kPausedActivity : RunEndActivity(trayState == 2, std::time(nullptr)));
}

void CMainFrame::RefreshTransferActivity() {
  if (CWork* work = app_.Work()) SetActivity(TransferActivity(work->Progress()));
}

void CMainFrame::HideToTray() {
  hide();
  tray_.ShowBalloon("I am here", "Vessa", kBalloonTimeoutMs);  // shown whatever the notices switch says
  shown_ = false;
}

void CMainFrame::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    // The window is not minimised: it goes back to the tray.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    HideToTray();
  }
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // Closing the window ends the whole program instead of hiding it.
  event->accept();
  app_.Exit();
}

QString CMainFrame::StatusText() const { return statusBar()->currentMessage(); }

// ---------------------------------------------------------------------------
// Notices

void CMainFrame::HandleNotice(const Notice& notice) {
  switch (notice.id) {
    case WM_SHOW_STATUS:
      // Kept trimmed so that the login dialog can show it as a failure reason.
      lastStatus_ = Ui(notice.text).trimmed();
      // Cut to the tray's tool-tip byte limit before it is shown.
      tray_.SetToolTip(Utf8Cut(notice.text, tray::kToolTipBytes));
      break;
    case WM_SET_TRAY_STATE:
      tray_.SetState(notice.state, Utf8Cut(notice.text, tray::kToolTipBytes));
      FollowTransfers(notice.state);
      break;
    case WM_SHOW_BALLOON: {
      CWork* work = app_.Work();
      // Balloons follow the notices switch and show nothing while there is no worker.
      if (work && work->GetConfig().GetShowNotices()) {
        tray_.ShowBalloon(Utf8Cut(InUserFolder(notice.text, app_.UserFolder()), tray::kBalloonTextBytes),
                          Utf8Cut(notice.title, tray::kBalloonTitleBytes), kBalloonTimeoutMs);
      }
      break;
    }
    case WM_SETMESSAGESTRING:
      statusBar()->showMessage(Ui(notice.text));
      break;
    case WM_CONFLICT_COPY:
      ConflictCopyMade(notice.text);
      break;
    case WM_CONFLICT_RESOLVED:
      ConflictResolved(notice);
      break;
    default:
      break;
  }
}

void CMainFrame::HandleLoggedIn(const std::string& user) {
  tray_.LoggedIn(Utf8Cut(user, tray::kToolTipBytes));
  SetActivity(kLoggedInActivity);
  CWork* work = app_.Work();
  // The balloon appears only when the configuration reports the keyring notice as pending.
  if (work && work->GetConfig().TakeKeyringAbsentNotice()) {
    tray_.ShowBalloon("未找到系统密钥环：记住的密码保存在数据文件夹的 client.db 中（仅经 Base64 编码）。", "Vessa",
                      kBalloonTimeoutMs);
  }
}

void CMainFrame::HandleLoggedOut() {
  tray_.LoggedOut();
  // Stopped so that a late tick cannot overwrite the logged-out line.
  activityTimer_.stop();
  SetActivity(kLoggedOutActivity);
}

void CMainFrame::OnWorkerAnswer(unsigned message, uintptr_t) {
  // This handler acts only on the logout answer; it clears the tray's blinking and hands the rest
  // to app_.LogoutDone.
  if (message != WM_WORK_LOGOUT_DONE) return;
  // The worker cleared its logged-in and sync-enabled flags before answering.
  tray_.StopBlinking();
  statusBar()->showMessage(QString::fromUtf8("注销成功"));
  app_.LogoutDone();
}
