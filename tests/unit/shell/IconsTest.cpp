#include "shell/Icons.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <filesystem>

#include "shell/TrayIconState.h"
#include "tests/support/TempDir.h"
#include "tests/unit/shell/ShellTestSupport.h"

// The theme icons are written where the theme looks, and once there the
// tray's icons go by their names (the desktop then draws them itself).
TEST(IconsTest, EveryTrayStateHasAThemedIconTheTrayNames) {
  TempDir icons;
  ASSERT_TRUE(WriteThemeIcons(QString::fromStdString(icons.path())));
  for (const int size : icon::kThemeSizes) {
    const std::string folder = icons / ("hicolor/" + std::to_string(size) + "x" + std::to_string(size));
    EXPECT_EQ(QImage(QString::fromStdString(folder + "/apps/vessa.png")).width(), size);
    EXPECT_EQ(QImage(QString::fromStdString(folder + "/status/vessa-syncing-b.png")).height(), size);
  }
  const int trayIcons[] = {tray::kNormalIcon, tray::kLoggedOutIcon, tray::kSyncedIcon, tray::kBlinkIconA,
                           tray::kBlinkIconB};

  const char* const index = "/usr/share/icons/hicolor/index.theme";
  ASSERT_TRUE(std::filesystem::exists(index)) << "hicolor-icon-theme (scripts/install-deps installs it)";
  std::filesystem::copy_file(index, icons / "hicolor/index.theme");
  const QStringList searched = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  QIcon::setThemeSearchPaths({QString::fromStdString(icons.path())});
  QIcon::setThemeName("hicolor");  // a desktop's theme falls back on it
  for (const int id : trayIcons) {
    ASSERT_NE(ThemeName(id), nullptr) << id;
    EXPECT_EQ(ThemedIcon(id).name(), QString::fromLatin1(ThemeName(id))) << id;
  }
  EXPECT_EQ(ThemeName(icon::kTreeFile), nullptr);
  QIcon::setThemeSearchPaths(searched);
  QIcon::setThemeName(theme);
}
