// vessa: the desktop client. It lives in the notification area; its main
// window stays hidden.
#include <QApplication>
#include <QSocketNotifier>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/Version.h"
#include "platform/ProcessMemory.h"
#include "platform/StopSignals.h"
#include "shell/QtTexts.h"
#include "shell/VorClientApp.h"

namespace {

constexpr const char* kUsage =
    "usage: vessa [--help | --version]\n"
    "The Vessa desktop client: keeps the user folder in step with the storage\n"
    "service and shows its state in the notification area. Log in from its\n"
    "window; the settings live in the data folder's .db/client.db.\n"
    "For a client without a desktop, see vessa-sync(1).\n";

// --help and --version are answered without a display.
bool AnswersWithoutWindow(int argc, char** argv, int& status) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      status = 0;
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vessa %s\n", kVessaVersion);
      status = 0;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (AnswersWithoutWindow(argc, argv, status)) return status;
  std::setlocale(LC_ALL, "");  // the local code page of the engine's texts
  platform::GiveLargeBlocksBack();
  // Before Qt starts its threads, so that none of them takes the signals.
  const int stopSignals = platform::TakeStopSignals();
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  InstallQtTexts(application);
  // Names the installed vessa.desktop, whose icon notifications and task
  // switchers then show.
  QGuiApplication::setDesktopFileName(QStringLiteral("vessa"));
  CVorClientApp app;
  // Ctrl-C, SIGTERM and the end of the session leave as the menu's 退出
  // does: the worker stops and the log is closed, even from a dialog.
  std::unique_ptr<QSocketNotifier> stopNotifier;
  if (stopSignals >= 0) {
    stopNotifier = std::make_unique<QSocketNotifier>(stopSignals, QSocketNotifier::Read);
    QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [&app, stopSignals] {
      if (platform::ReadStopSignal(stopSignals) != 0) app.OnCommand(cmd::kExit);
    });
  }
  if (!app.Start()) return app.ExitRequested() ? 0 : 1;
  if (app.ExitRequested()) return 0;
  return QApplication::exec();
}
