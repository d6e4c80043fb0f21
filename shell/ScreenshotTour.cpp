// vessa-screenshot-tour: runs the desktop client's start-up against a service
// and walks through its windows the way a user would, saving each as a PNG:
//   login-wrong-password.png  login.png  tray-menu.png  options-proxy.png
//   options-other.png  about.png  main.png  no-tray-window.png
//   conflict-dialog.png  metered-tooltip.png
// scripts/screenshots runs it on a virtual X server. The tray menu cannot be
// clicked there (no panel hosts the icon), so the tour gives the same
// commands the menu items give; the window shown for want of a tray is
// there all along, and the tray's tooltip is shown over it as a desktop
// would show it over the icon.
//
// The conflict is a real pair of files, synchronised before the dialog
// opens. The metered link comes from a stand-in for NetworkManager on a
// private system bus, started before the client; a build without the tests
// has no stand-in, and its tour leaves metered-tooltip.png out (and says so).
//
// usage: vessa-screenshot-tour --auth-server URL --user NAME --password PW --out DIR
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "platform/Paths.h"
#include "shell/AboutDlg.h"
#include "shell/Commands.h"
#include "shell/DialogKit.h"
#include "shell/LoginDlg.h"
#include "shell/MainFrame.h"
#include "shell/Option.h"
#include "shell/ResolveDlg.h"
#include "shell/StatusWindow.h"
#include "shell/Tray.h"
#include "shell/VorClientApp.h"

#ifdef VESSA_TOUR_SYSTEM_SERVICES
#include "tests/support/SystemServices.h"
#endif

namespace {

constexpr int kTickMs = 250;
constexpr int kGiveUpMs = 120000;
// The tooltip the engine sets when a run left files for an unmetered link.
constexpr const char* kMeteredTipText = "按流量计费的网络：同步已暂停";
constexpr int kTipMargin = 12;  // pixels of desktop around the status window and its tooltip
constexpr const char* kConflictOriginal = "报告.docx";
constexpr const char* kConflictCopy = "报告.docx.conflict(2026-12-13-09-30-00-000)";

// Switches the link the client follows between metered and not.
using LinkSwitch = std::function<void(bool metered)>;

struct Options {
  std::string authServer;
  std::string user;
  std::string password;
  QString out;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--auth-server") options.authServer = argv[i + 1];
    else if (name == "--user") options.user = argv[i + 1];
    else if (name == "--password") options.password = argv[i + 1];
    else if (name == "--out") options.out = QString::fromLocal8Bit(argv[i + 1]);
    else return false;
  }
  return !options.authServer.empty() && !options.user.empty() && !options.out.isEmpty();
}

// The client finds its settings in client.db under the default data folder:
// only the authentication server is set, so the login dialog opens.
bool SeedSettings(const std::string& authServer) {
  const std::string folder = platform::HomeDir() + "/Vessa/.db";
  if (!platform::MakeDirs(folder)) return false;
  CConfig config;
  if (!config.Init(folder + "/client.db") || !config.Load()) return false;
  config.Set(CConfig::kAuthServer, authServer);
  return config.Store() != 0;
}

// Writes `size` bytes at `path`, last modified at `modified` (now, when
// invalid). The file is written beside the user folder and moved in whole,
// so that the engine's watcher never sees half of it.
bool PlaceFile(const std::string& path, qint64 size, const QDateTime& modified) {
  const std::string staging = platform::HomeDir() + "/.tour-staging";
  if (!platform::MakeDirs(staging)) return false;
  const std::string staged = staging + "/file";
  QFile file(QString::fromStdString(staged));
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray chunk(64 * 1024, 'v');
  for (qint64 left = size; left > 0; left -= chunk.size()) {
    if (file.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0) return false;
  }
  // Flushed first: a later write would set the time again.
  if (!file.flush()) return false;
  if (modified.isValid() && !file.setFileTime(modified, QFileDevice::FileModificationTime)) return false;
  file.close();
  std::error_code error;
  std::filesystem::rename(staged, path, error);
  return !error;
}

QDateTime ConflictDay(int hour, int minute, int second) {
  return QDateTime(QDate(2026, 12, 13), QTime(hour, minute, second));
}

// One step after another, each waiting until its window is there.
class CTour : public QObject {
 public:
  // Without `switchLink` the metered step is left out.
  CTour(CVorClientApp& app, Options options, LinkSwitch switchLink)
      : app_(app), options_(std::move(options)), switchLink_(std::move(switchLink)) {
    connect(&timer_, &QTimer::timeout, this, &CTour::Tick);
    timer_.start(kTickMs);
    clock_.start();
  }
  // Every step reached and every picture written: a stuck step or a failed
  // save is a failed tour, however many pictures were written before it.
  bool Succeeded() const { return step_ == kDone && !stuck_ && failedShots_ == 0 && shots_ > 0; }

 private:
  enum Step {
    kLogin, kWrongShot, kLoginShot, kIdle, kConflictPair, kTrayMenu, kTrayMenuShot,
    kProxy, kProxyShot, kOtherShot, kAbout, kMain, kMainShot, kNoTrayShot, kConflictShot,
    kMeteredLink, kMeteredFile, kMeteredTip, kMeteredShot, kDone
  };

  template <typename T>
  T* Modal() const {
    return qobject_cast<T*>(QApplication::activeModalWidget());
  }

  void Shoot(QWidget* window, const char* name) {
    QPixmap picture;
    if (QScreen* screen = window->screen()) picture = screen->grabWindow(window->winId());
    if (picture.isNull()) picture = window->grab();
    Save(picture, name);
  }

  // A part of the screen, for what spans several windows.
  void ShootArea(const QRect& area, const char* name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect inside = area.intersected(screen->geometry());
    Save(screen->grabWindow(0, inside.x(), inside.y(), inside.width(), inside.height()), name);
  }

  void Save(const QPixmap& picture, const char* name) {
    const QString path = options_.out + "/" + name;
    if (picture.save(path, "PNG")) {
      ++shots_;
      std::printf("wrote %s (%dx%d)\n", path.toLocal8Bit().constData(), picture.width(), picture.height());
    } else {
      ++failedShots_;
      std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    }
  }

  void Later(std::function<void()> action) { QTimer::singleShot(0, this, std::move(action)); }

  void Fail(const char* what) {
    std::fprintf(stderr, "the tour cannot %s\n", what);
    stuck_ = true;
    step_ = kDone;
    app_.Exit();
  }

  std::string UserFile(const char* name) const {
    return app_.Work()->GetConfig().Get(CConfig::kRootPath) + "/" + options_.user + "/" + name;
  }

  // A file changed here and on the service: this computer's version set
  // aside as the conflict copy, larger and later than the service's.
  bool PlaceConflictPair() {
    conflictCopy_ = UserFile(kConflictCopy);
    return PlaceFile(UserFile(kConflictOriginal), 19968, ConflictDay(8, 47, 2)) &&
           PlaceFile(conflictCopy_, 23552, ConflictDay(9, 28, 14));
  }

  bool ConflictPairSynchronised() const {
    CWork* work = app_.Work();
    return work->GetMark(std::string("/") + kConflictOriginal) == 1 &&
           work->GetMark(std::string("/") + kConflictCopy) == 1 &&
           app_.Frame()->Tray().State().Icon() == tray::kSyncedIcon;
  }

  CResolveDlg* ResolveDialog() const {
    auto* dialog = app_.Frame()->findChild<CResolveDlg*>();
    return dialog && dialog->isVisible() ? dialog : nullptr;
  }

  // The status window's line that repeats the tray's tooltip.
  QPoint StatusLinePlace() const {
    CStatusWindow* window = app_.StatusWindow();
    for (QLabel* label : window->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == window->StatusLine()) {
        return label->mapToGlobal(label->rect().center());
      }
    }
    return window->mapToGlobal(window->rect().center());
  }

  static QWidget* ShownToolTipWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->windowType() == Qt::ToolTip && widget->isVisible()) return widget;
    }
    return nullptr;
  }

  void Tick() {
    if (clock_.elapsed() > kGiveUpMs) {
      std::fprintf(stderr, "the tour is stuck at step %d\n", step_);
      stuck_ = true;
      step_ = kDone;
      app_.Exit();
      return;
    }
    switch (step_) {
      case kLogin:
        if (auto* login = Modal<CLoginDlg>()) {
          // A mistyped password first: the dialog says why it stays.
          FindControl<QLineEdit>(login, login::kUserEdit)->setText(QString::fromStdString(options_.user));
          FindControl<QLineEdit>(login, login::kPasswordEdit)->setText("not the password");
          FindControl<QCheckBox>(login, login::kRememberBox)->setChecked(true);
          FindControl<QPushButton>(login, login::kOkButton)->click();
          step_ = kWrongShot;
        }
        break;
      case kWrongShot:
        if (auto* login = Modal<CLoginDlg>(); login && FindControl<QLabel>(login, login::kReasonLabel)->isVisible()) {
          Shoot(login, "login-wrong-password.png");
          FindControl<QLineEdit>(login, login::kPasswordEdit)->setText(QString::fromStdString(options_.password));
          step_ = kLoginShot;
        }
        break;
      case kLoginShot:
        if (auto* login = Modal<CLoginDlg>()) {
          Shoot(login, "login.png");
          FindControl<QPushButton>(login, login::kOkButton)->click();  // closes when the worker has logged in
          step_ = kIdle;
        }
        break;
      case kIdle:
        if (CWork* work = app_.Work(); work && work->IsLoggedIn() && work->IsSyncEnabled() &&
                                       app_.Frame()->Tray().State().Icon() == tray::kSyncedIcon) {
          if (!PlaceConflictPair()) Fail("write the conflicting files");
          else step_ = kConflictPair;
        }
        break;
      case kConflictPair:
        if (ConflictPairSynchronised()) {
          // The notice a run gives when it sets a version aside, for the menu's list.
          Notice conflict;
          conflict.id = WM_CONFLICT_COPY;
          conflict.text = conflictCopy_;
          app_.Frame()->HandleNotice(conflict);
          step_ = kTrayMenu;
        }
        break;
      case kTrayMenu:
        app_.Frame()->PrepareTrayMenu();
        app_.Frame()->TrayMenu()->popup(QPoint(400, 200));
        step_ = kTrayMenuShot;
        break;
      case kTrayMenuShot:
        Shoot(app_.Frame()->TrayMenu(), "tray-menu.png");
        app_.Frame()->TrayMenu()->hide();
        step_ = kProxy;
        Later([this] { app_.OnCommand(cmd::kOptions); });
        break;
      case kProxy:
        if (auto* options = Modal<COption>()) {
          // The fields as a user fills them, so that they show enabled.
          FindControl<QCheckBox>(options, proxy::kUseBox)->click();
          auto* type = FindControl<QComboBox>(options, proxy::kTypeList);
          type->setCurrentIndex(0);
          emit type->activated(0);
          FindControl<QLineEdit>(options, proxy::kHostEdit)->setText("proxy.lan");
          step_ = kProxyShot;
        }
        break;
      case kProxyShot:
        if (auto* options = Modal<COption>()) {
          Shoot(options, "options-proxy.png");
          options->Sheet()->setCurrentIndex(1);
          step_ = kOtherShot;
        }
        break;
      case kOtherShot:
        if (auto* options = Modal<COption>()) {
          Shoot(options, "options-other.png");
          options->reject();
          step_ = kAbout;
          Later([this] { app_.OnCommand(cmd::kAbout); });
        }
        break;
      case kAbout:
        if (auto* about = Modal<CAboutDlg>()) {
          Shoot(about, "about.png");
          about->accept();
          step_ = kMain;
        }
        break;
      case kMain:
        if (!QApplication::activeModalWidget()) {
          app_.Frame()->show();  // hidden in normal use
          step_ = kMainShot;
        }
        break;
      case kMainShot:
        Shoot(app_.Frame(), "main.png");
        app_.Frame()->hide();
        step_ = kNoTrayShot;
        // Where a tray hides it, it is shown as it would be without one.
        app_.StatusWindow()->showNormal();
        app_.StatusWindow()->raise();
        break;
      case kNoTrayShot:
        Shoot(app_.StatusWindow(), "no-tray-window.png");
        step_ = kConflictShot;
        // As the tray's conflict entries and the conflict notice open it.
        Later([this] { app_.Frame()->OpenResolveDialog(conflictCopy_); });
        break;
      case kConflictShot:
        if (CResolveDlg* dialog = ResolveDialog()) {
          Shoot(dialog, "conflict-dialog.png");
          dialog->close();
          if (switchLink_) {
            step_ = kMeteredLink;
          } else {
            std::printf("metered-tooltip.png left out: built without the stand-in for NetworkManager\n");
            step_ = kDone;
            app_.Exit();
          }
        }
        break;
      case kMeteredLink:
        if (!ResolveDialog()) {
          switchLink_(true);
          step_ = kMeteredFile;  // a tick later: the client's listener has heard of it by then
        }
        break;
      case kMeteredFile: {
        const qint64 size = app_.Work()->GetConfig().MeteredLimit() + 3 * 1024 * 1024;
        if (!PlaceFile(UserFile("年会录像.mp4"), size, QDateTime())) Fail("write the large file");
        else step_ = kMeteredTip;
        break;
      }
      case kMeteredTip:
        if (app_.Frame()->Tray().ShownToolTip().contains(QString::fromUtf8(kMeteredTipText))) {
          app_.StatusWindow()->raise();
          QToolTip::showText(StatusLinePlace(), app_.Frame()->Tray().ShownToolTip(), app_.StatusWindow());
          step_ = kMeteredShot;
        }
        break;
      case kMeteredShot:
        if (QWidget* tip = ShownToolTipWindow()) {
          const QRect area = app_.StatusWindow()->frameGeometry().united(tip->frameGeometry());
          ShootArea(area.adjusted(-kTipMargin, -kTipMargin, kTipMargin, kTipMargin), "metered-tooltip.png");
          step_ = kDone;
          app_.Exit();
        }
        break;
      case kDone:
        break;
    }
  }

  CVorClientApp& app_;
  Options options_;
  LinkSwitch switchLink_;
  std::string conflictCopy_;
  QTimer timer_;
  QElapsedTimer clock_;
  Step step_ = kLogin;
  int shots_ = 0;
  int failedShots_ = 0;
  bool stuck_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: vessa-screenshot-tour --auth-server URL --user NAME --password PW --out DIR\n");
    return 2;
  }
  if (!QDir().mkpath(options.out) || !SeedSettings(options.authServer)) {
    std::fprintf(stderr, "vessa-screenshot-tour: cannot prepare the output or the settings\n");
    return 1;
  }
  LinkSwitch switchLink;
#ifdef VESSA_TOUR_SYSTEM_SERVICES
  // Before the client: its listener of the system bus starts with it.
  SystemServices systemServices;
  if (!systemServices.Started()) {
    std::fprintf(stderr, "vessa-screenshot-tour: the stand-in for NetworkManager did not start\n");
    return 1;
  }
  // NetworkManager's Connectivity 4 (full), State 70 (global), Metered 1 (yes) or 2 (no).
  switchLink = [&systemServices](bool metered) { systemServices.SetLink(4, 70, metered ? 1 : 2); };
  switchLink(false);
#endif
  CVorClientApp app;
  CTour tour(app, options, switchLink);
  if (!app.Start()) return 1;
  if (!app.ExitRequested()) QApplication::exec();
  return tour.Succeeded() ? 0 : 1;
}
