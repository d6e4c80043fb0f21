// vessa-dolphin-probe PLUGIN: loads the Vessa overlay plugin as Dolphin does
// (QPluginLoader, then a cast to KOverlayIconPlugin) and lets a test drive
// it. Reads "ask PATH" lines and prints "now MICROSECONDS OVERLAYS PATH" with
// what getOverlays returned and how long it took; prints
// "changed OVERLAYS PATH" for every overlaysChanged. OVERLAYS is
// comma-separated, "-" when empty. Ends at the end of its input.
#include <KOverlayIconPlugin>
#include <KPluginMetaData>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPluginLoader>
#include <QSocketNotifier>
#include <QUrl>
#include <cstdio>
#include <unistd.h>

namespace {

QByteArray Joined(const QStringList& overlays) {
  return overlays.isEmpty() ? QByteArray("-") : overlays.join(QLatin1Char(',')).toUtf8();
}

void Print(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: vessa-dolphin-probe PLUGIN\n");
    return 2;
  }
  // A bare or relative name would be looked for in Qt's library paths.
  QPluginLoader loader(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
  auto* plugin = qobject_cast<KOverlayIconPlugin*>(loader.instance());
  if (!plugin) {
    std::fprintf(stderr, "not an overlay icon plugin: %s\n", qPrintable(loader.errorString()));
    return 1;
  }
  Print("loaded " + KPluginMetaData(loader).pluginId().toUtf8());
  QObject::connect(plugin, &KOverlayIconPlugin::overlaysChanged, [](const QUrl& url, const QStringList& overlays) {
    Print("changed " + Joined(overlays) + " " + url.toLocalFile().toUtf8());
  });
  QByteArray input;
  QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&stdinReady, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      QCoreApplication::quit();
      return;
    }
    input.append(buffer, static_cast<int>(got));
    for (int end; (end = input.indexOf('\n')) >= 0; input.remove(0, end + 1)) {
      const QByteArray line = input.left(end);
      if (!line.startsWith("ask ")) continue;
      const QString path = QString::fromUtf8(line.mid(4));
      QElapsedTimer timer;
      timer.start();
      const QStringList overlays = plugin->getOverlays(QUrl::fromLocalFile(path));
      Print("now " + QByteArray::number(timer.nsecsElapsed() / 1000) + " " + Joined(overlays) + " " +
            path.toUtf8());
    }
  });
  return app.exec();
}
