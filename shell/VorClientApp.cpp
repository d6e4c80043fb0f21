/*
 * Runs the client's whole lifetime around one worker. Start builds the hidden frame and sink,
 * claims the single instance and runs the quiet update check. InitApp then opens the log, starts
 * the worker with its system-bus follower and file-manager link, and either logs in or shows the
 * login dialog. OnCommand dispatches commands after gating each one on a fresh snapshot of the
 * worker's state. AuthServer and Proxy read the worker's config when a worker exists, and
 * otherwise reopen client.db; this is how the update check runs before any worker. Shutdown drops
 * the worker before the log, and releases the sink last.
 */
#include "shell/VorClientApp.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <filesystem>

#include "engine/AppLog.h"
#include "engine/FileManagerLink.h"
#include "engine/Work.h"
#include "foundation/Config.h"
#include "foundation/Logger.h"
#include "platform/DesktopOpen.h"
#include "platform/SystemEvents.h"
#include "shell/AboutDlg.h"
#ifdef VESSA_CLOUD_PROVIDERS
#include "shell/CloudProvider.h"
#endif
#include "shell/DialogKit.h"
#include "shell/LocalText.h"
#include "shell/LoginDlg.h"
#include "shell/MainFrame.h"
#include "shell/Option.h"
#include "shell/ShellSink.h"
#include "shell/StatusWindow.h"
#include "shell/UpdateChecker.h"
#include "shell/WebHost.h"

namespace {

constexpr const char* kBoxTitle = "Vessa";

// The settings in client.db before a worker has loaded them (the start-up's
// update check runs first); false when there are none.
bool LoadStoredConfig(CConfig& config) {
  // A missing database file stops the check before Init, so Init is never tried on a file that is
  // not there.
  const std::string database = CWork::DataFolder() + "/.db/client.db";
  std::error_code ec;
  return std::filesystem::is_regular_file(database, ec) && config.Init(database) && config.Load();
}

// The stored auth_server; the built-in default without one.
std::string StoredAuthServer() {
  CConfig config;
  const std::string server = LoadStoredConfig(config) ? config.Get(CConfig::kAuthServer) : std::string();
  // An empty stored value counts as none, so a blank auth_server also gives the default.
  return server.empty() ? std::string(CConfig::kDefaultAuthServer) : server;
}

// Runs `show` unless a dialog of its kind is open already.
template <typename Show>
void ShowOnce(bool& shown, Show show) {
  // The flag stays set for the whole modal run, so a second request arriving through the dialog's
  // own event loop returns at once.
  if (shown) return;
  shown = true;
  show();
  shown = false;
}

}  // namespace

CVorClientApp::CVorClientApp() = default;

// The worker goes first: it was built on *sink_ and logs through the application logger, so both
// must still exist while its threads end.
CVorClientApp::~CVorClientApp() {
  DropWorker();
  if (logger_) {
    // The global logger is cleared only when it still points at this logger, so another installed
    // logger is left alone.
    if (AppLogger() == logger_.get()) SetAppLogger(nullptr);
    logger_.reset();  // writes the closing separator
  }
  // frameHandle_ is 0 when CreateFrame never registered a window.
  if (sink_ && frameHandle_) sink_->UnregisterWindow(frameHandle_);
  cloudProvider_.reset();
  statusWindow_.reset();
  frame_.reset();
  sink_.reset();
}

// ---------------------------------------------------------------------------
// Start-up

bool CVorClientApp::Start() {
  // The frame and sink must exist first, because StartWorker hands the worker *sink_ and
  // frameHandle_.
  CreateFrame();
  if (!HoldSingleInstance()) return false;
  // The update check runs before any worker exists, so it reads the server and proxy straight from
  // client.db.
  if (CheckForUpdate(true)) {
    exitRequested_ = true;  // the new setup will replace this program
    return false;
  }
  return InitApp() != 0;
}

void CVorClientApp::CreateFrame() {
  // Repeat calls do nothing, which keeps one frame and one window registration.
  if (frame_) return;
  frame_ = std::make_unique<CMainFrame>(*this);
  sink_ = std::make_unique<CShellSink>(frame_.get(), *frame_);
  frameHandle_ = sink_->RegisterWindow(frame_.get(), frame_.get());
  frame_->hide();  // the program lives in the tray
  frame_->setWindowTitle(kMainWindowTitle);
  statusWindow_ = std::make_unique<CStatusWindow>(*frame_);
#ifdef VESSA_CLOUD_PROVIDERS
  cloudProvider_ = std::make_unique<CCloudProvider>(*this, *frame_);
#endif
}

bool CVorClientApp::HoldSingleInstance() {
  // Every result other than kHeldElsewhere lets the program go on.
  if (instance_.Acquire() != platform::CSingleInstance::Result::kHeldElsewhere) return true;
  ShowBox(nullptr, QMessageBox::Warning, kBoxTitle, QString::fromUtf8("程序已在运行中，无法再启用另一个拷贝"));
  return false;
}

int CVorClientApp::OpenLog() {
  // An open log counts as success, so InitApp after StopWorkerAndLog reopens the log, while a
  // repeated call keeps the current one.
  if (logger_) return 1;
  logger_ = OpenAppLog();
  if (!logger_) {
    ShowBox(nullptr, QMessageBox::Warning, kBoxTitle, "Log File could not be opened!");
    return 0;
  }
  SetAppLogger(logger_.get());
  return 1;
}

int CVorClientApp::InitApp() {
  OpenLog();
  if (!StartWorker()) return 0;
  LogText(CLogger::kInfo, "CVorClientApp::InitApp", "running...");
  LogInOrAsk();
  return 1;
}

int CVorClientApp::StartWorker() {
  // Any previous worker and its file-manager link are dropped first, so at most one of each
  // exists.
  DropWorker();
  work_ = std::make_unique<CWork>(*sink_, *sink_);
  if (work_->Init() == 1) {
    // The system-bus follower is created once and kept across workers, and each new worker
    // subscribes to it.
    if (!systemBus_) {
      systemBus_ =
          platform::FollowSystemBus([](const std::string& line) { LogText(CLogger::kInfo, "vessa", line); });
    }
    work_->FollowSystem(*systemBus_);
    FileManagerHost host{"vessa", frameHandle_,
                         [this](const std::string&) {
                           // Queued invocation runs the work later on this object's thread,
                           // outside the caller's stack. `copy` is captured by value, so it
                           // outlives the callback's argument.
                           QMetaObject::invokeMethod(this, [this] { OpenWebPage(web::kFilesPage); },
                                                     Qt::QueuedConnection);
                         },
                         [this](const std::string& copy) {
                           QMetaObject::invokeMethod(
                               this, [this, copy] { if (frame_) frame_->OpenResolveDialog(copy); },
                               Qt::QueuedConnection);
                         }};
    fileManagers_ = ServeFileManagers(*work_, std::move(host));
    return 1;
  }
  ShowBox(nullptr, QMessageBox::Warning, kBoxTitle, "Fail to start Worker!");
  DropWorker();
  return 0;
}

void CVorClientApp::LogInOrAsk() {
  CConfig& config = work_->GetConfig();
  // Automatic login needs all three values: user, password and host name. If any one is empty, the
  // dialog is shown instead.
  if (!work_->GetUser().empty() && !work_->GetPassword().empty() && !config.Get(CConfig::kHostName).empty()) {
    work_->Request(WM_WORK_LOGIN, 0);  // nobody waits for the answer
    return;
  }
  // Without a host name, the stored host id is blanked before the dialog opens.
  if (config.Get(CConfig::kHostName).empty()) config.Set(CConfig::kHostId, "");
  ShowLoginDialog();  // a cancelled dialog leaves the program in the tray
}

void CVorClientApp::DropWorker() {
  if (!work_) return;
  // A worker blocked in a notice must not wait for this thread, which now
  // waits for the worker's threads to end.
  sink_->SetOpen(false);
  fileManagers_.reset();
  work_.reset();
  // The sink is reopened so that the next worker's notices get through.
  sink_->SetOpen(true);
}

// ---------------------------------------------------------------------------
// Commands

WorkState CVorClientApp::State() const {
  WorkState state;
  state.workerExists = work_ != nullptr;
  state.loggedIn = work_ && work_->IsLoggedIn();
  state.syncEnabled = work_ && work_->IsSyncEnabled();
  return state;
}

bool CVorClientApp::IsEnabled(int id) const { return IsCommandEnabled(id, State()); }

void CVorClientApp::OnCommand(int id) {
  // The gate uses a State() snapshot taken at the moment of the call.
  if (!IsEnabled(id)) return;
  switch (id) {
    case cmd::kLogin:
    case cmd::kTrayLogin: ShowLoginDialog(); break;
    case cmd::kLogout:
    case cmd::kTrayLogout: Logout(); break;
    case cmd::kSync:
    case cmd::kTraySync: Synchronise(); break;
    case cmd::kLocalFolder: OpenLocalFolder(); break;
    case cmd::kWebFolder: OpenWebPage(web::kFilesPage); break;
    case cmd::kHelp: OpenWebPage(web::kManualPage); break;
    case cmd::kOptions:
    case cmd::kOptionsButton: ShowOptions(); break;
    case cmd::kAbout:
    case cmd::kAboutMain: ShowAbout(); break;
    case cmd::kExit: Exit(); break;
    case cmd::kPauseResume: TogglePause(); break;
    case cmd::kCheckUpdateButton: CheckForUpdate(false); break;
    default: break;
  }
}

void CVorClientApp::ShowLoginDialog() {
  ShowOnce(loginShown_, [this] {
    CLoginDlg dialog(*this);
    dialog.exec();
  });
}

void CVorClientApp::ShowOptions() {
  ShowOnce(optionsShown_, [this] {
    COption dialog(*this);
    dialog.exec();
  });
}

void CVorClientApp::ShowAbout() {
  // AuthServer and Proxy give the dialog its settings, whether or not a worker exists.
  CAboutDlg dialog(WebHost(AuthServer()), Proxy());
  dialog.exec();
}

bool CVorClientApp::CheckForUpdate(bool quiet) {
  CUpdateChecker checker(WebHost(AuthServer()), Proxy(), quiet);
  return checker.Check();
}

void CVorClientApp::Logout() {
  if (!work_) return;
  Notice status;
  status.id = WM_SETMESSAGESTRING;
  status.text = LocalFromUtf8("注销中...");
  // The status text appears before the request goes out. The request carries frameHandle_, so the
  // logout answer comes back to the frame, which then calls LogoutDone.
  frame_->HandleNotice(status);
  work_->Request(WM_WORK_LOGOUT, frameHandle_);
}

void CVorClientApp::Synchronise() {
  if (work_) work_->Request(WM_WORK_SYNC, frameHandle_);
}

void CVorClientApp::TogglePause() {
  if (!work_) return;
  // IsPaused is read again after setting, so the frame shows what the worker now holds.
  work_->SetPaused(!work_->IsPaused());
  frame_->PauseChanged(work_->IsPaused() != 0);
}

std::string CVorClientApp::UserFolder() const {
  if (!work_) return "";
  const CConfig& config = work_->GetConfig();
  // The two settings are joined with "/": root "/home/a/Sync" and user "bob" give
  // "/home/a/Sync/bob".
  return config.Get(CConfig::kRootPath) + "/" + config.Get(CConfig::kLoginUser);
}

void CVorClientApp::OpenLocalFolder() {
  if (work_) OpenFolder(UserFolder());
}

void CVorClientApp::OpenFolder(const std::string& folder) { platform::OpenWithDesktop(folder); }

void CVorClientApp::OpenWebPage(const char* path) {
  const std::string url = WebPage(AuthServer(), path);
  // An empty URL from WebPage opens nothing.
  if (!url.empty()) platform::OpenWithDesktop(url);
}

void CVorClientApp::Exit() {
  exitRequested_ = true;
  // exitRequested_ is set before the loop ends, so ExitRequested() is already true when exec()
  // returns.
  QCoreApplication::exit(0);
}

std::string CVorClientApp::AuthServer() const {
  // The live worker config takes precedence. Without a worker the value comes from the stored
  // setting or the default.
  return work_ ? work_->GetConfig().Get(CConfig::kAuthServer) : StoredAuthServer();
}

ProxySetting CVorClientApp::Proxy() const {
  if (work_) return ConfiguredProxy(work_->GetConfig());
  CConfig config;
  // With no stored settings the result is a default ProxySetting.
  return LoadStoredConfig(config) ? ConfiguredProxy(config) : ProxySetting{};
}

// ---------------------------------------------------------------------------
// Data-folder move

bool CVorClientApp::LogoutAndWait(int timeoutMs) {
  if (!work_) return true;
  bool answered = false;
  QEventLoop loop;
  // The lambda captures locals by reference. It is disconnected before they leave scope, and it
  // uses the loop as its context object.
  const auto connection = connect(this, &CVorClientApp::logoutAnswered, &loop, [&] {
    answered = true;
    loop.quit();
  });
  // The timer's context is the loop as well, so a timeout that fires after return calls nothing.
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  // Logout is sent only after the connection exists, so an answer that arrives during the first
  // round of events is not missed.
  Logout();
  loop.exec();
  disconnect(connection);
  // False means the timer ended the loop before the answer came.
  return answered;
}

void CVorClientApp::StopWorkerAndLog() {
  // The order is the same as in the destructor: the worker goes before the log it writes to.
  DropWorker();
  if (logger_) {
    if (AppLogger() == logger_.get()) SetAppLogger(nullptr);
    logger_.reset();
  }
}

void CVorClientApp::LogoutDone() { emit logoutAnswered(); }
