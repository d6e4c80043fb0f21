#pragma once
// The program's icons, drawn in code (no image files to ship): the tray
// states, the tree view's images and the folder icons the engine puts on the
// user folder and shared folders. Ids are the resource ids the rest of the
// program speaks of.
#include <QIcon>
#include <QImage>
#include <QString>
#include <vector>

namespace icon {
// Tray and program (see TrayIconState.h).
constexpr int kProgram = 128;
// Tree view images, in image-list order; 150 and 151 are its overlays 1 and 2.
constexpr int kTreeComputer = 137;
constexpr int kTreeFolder = 139;
constexpr int kTreeFolderOpen = 140;
constexpr int kTreeFile = 144;
constexpr int kOverlaySharedTo = 150;
constexpr int kOverlaySharedFrom = 151;
// Folder icons installed as res/Home.ico, res/ShareTo.ico, res/ShareFrom.ico.
constexpr int kHomeFolder = 1001;
constexpr int kShareToFolder = 1002;
constexpr int kShareFromFolder = 1003;
// The program's name in the icon theme (hicolor PNGs installed with it).
constexpr const char* kThemeName = "vessa";
// The sizes installed in the icon theme.
constexpr int kThemeSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
}  // namespace icon

// Every id this file can draw.
std::vector<int> KnownIconIds();

// The icon `id` drawn at `size` x `size` pixels; a null image for an unknown id.
QImage DrawIcon(int id, int size);

// DrawIcon at the usual sizes, cached.
QIcon ResourceIcon(int id);

// An icon's name in the icon theme: "vessa" for the program (apps), and the
// tray's states (status): "vessa-offline", "vessa-synced", "vessa-syncing-a",
// "vessa-syncing-b"; nullptr for an icon the theme does not hold.
const char* ThemeName(int id);

// The icon under its theme name when the theme has it (so the tray and
// notifications name it instead of sending pixmaps), else as drawn.
QIcon ThemedIcon(int id);

// Writes the themed icons into the theme folder `iconsDir` (hicolor layout:
// hicolor/NxN/apps/vessa.png and hicolor/NxN/status/NAME.png for each of
// kThemeSizes). False on a failed write.
bool WriteThemeIcons(const QString& iconsDir);

// Writes icon `id` as a Windows .ico file (PNG images of 16, 32, 48 and 256
// pixels). False when it cannot be written.
bool WriteIcoFile(int id, const QString& path);
