#pragma once
// Dolphin's overlay icons for the Vessa client: each local file's sync state
// as the themed emblem "vessa-emblem-STATE". Dolphin loads the plugin from
// kf5/overlayicon and calls getOverlays on its main thread for every item it
// shows: it answers from what the client told and asks for the rest, and
// overlaysChanged follows when the answer comes.
#include <KOverlayIconPlugin>

#include "VessaLink.h"

class VessaOverlayPlugin : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.kde.overlayicon.vessa" FILE "vessaoverlay.json")
 public:
  explicit VessaOverlayPlugin(QObject* parent = nullptr);

  QStringList getOverlays(const QUrl& item) override;

 private:
  static QStringList Overlays(const QString& state);

  VessaLink link_;
};
