/*
 * Links Dolphin's overlay calls to VessaLink. getOverlays turns a local URL into a path and maps
 * the link's known state to an emblem name. The link's StateChanged is forwarded as
 * overlaysChanged, so Dolphin redraws once the client answers or the state is cleared.
 */
#include "VessaOverlayPlugin.h"

#include <QUrl>

VessaOverlayPlugin::VessaOverlayPlugin(QObject* parent) : KOverlayIconPlugin(parent) {
  connect(&link_, &VessaLink::StateChanged, this, [this](const QString& path, const QString& state) {
    Q_EMIT overlaysChanged(QUrl::fromLocalFile(path), Overlays(state));
  });
}

QStringList VessaOverlayPlugin::getOverlays(const QUrl& item) {
  // Non-local URLs get no emblem and are never asked about.
  if (!item.isLocalFile()) return {};
  QString path = item.toLocalFile();
  // The client names folders without a trailing slash.
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return Overlays(link_.State(path));
}

QStringList VessaOverlayPlugin::Overlays(const QString& state) {
  static const QStringList kStates = {
      QStringLiteral("synced"),  QStringLiteral("syncing"), QStringLiteral("changed"),
      QStringLiteral("conflict"), QStringLiteral("refused"), QStringLiteral("leftout"),
      QStringLiteral("ignored"), QStringLiteral("shared")};
  // An empty or unknown state gives no emblem, which also removes it when the link clears the
  // states.
  if (!kStates.contains(state)) return {};
  return {QStringLiteral("vessa-emblem-") + state};
}
