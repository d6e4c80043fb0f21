/*
 * Tests how the list of finished entries becomes the numbered recent-updates items and the tray
 * menu built from them. BuildRecentUpdates keeps nine items, newest first, with ids counted up
 * from 32901, and gives each item the folder of its path. A malformed entry gives no item but
 * still uses up its number. FillRecentMenu rebuilds a menu from the same list and returns the
 * folder of each item by id; an empty list shows a single disabled None entry. TrayMenuTest checks
 * the tray menu's order, its default item and which commands are enabled while logged out, with
 * and without a worker.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "engine/Work.h"
#include "shell/MainFrame.h"
#include "shell/RecentUpdates.h"
#include "shell/VorClientApp.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace {

// Entries are oldest first, so the last one is the newest: Entries(2) gives dir1/f1.txt and then
// dir2/f2.txt. Each entry is an action word, a space, then an absolute path.
std::vector<std::string> Entries(int count) {
  std::vector<std::string> entries;
  for (int i = 1; i <= count; ++i) {
    entries.push_back("下载 /home/u/Vessa/alice/dir" + std::to_string(i) + "/f" + std::to_string(i) + ".txt");
  }
  return entries;
}

}  // namespace

// Twelve entries give nine items. Item i has id 32901+i and holds entry 12-i, so item 0 is dir12
// and item 8 is dir4, and dir1 to dir3 drop out. The folder is the path without its file name.
TEST(RecentUpdatesTest, NineNewestFirstWithTheirFolders) {
  const auto items = BuildRecentUpdates(Entries(12));
  ASSERT_EQ(items.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    const int n = 12 - i;  // newest first
    EXPECT_EQ(items[i].id, 32901 + i);
    EXPECT_EQ(items[i].label, "下载 /home/u/Vessa/alice/dir" + std::to_string(n) + "/f" + std::to_string(n) + ".txt");
    EXPECT_EQ(items[i].folder, "/home/u/Vessa/alice/dir" + std::to_string(n));
  }
  // An empty list gives no items rather than a placeholder; the None entry is only added by the
  // menu.
  EXPECT_TRUE(BuildRecentUpdates({}).empty());
}

// Numbers follow position from the newest entry: the k-th entry from the end takes 32900+k whether
// or not it yields an item. So the oldest of these five still gets 32905, even though the three
// entries between it and the newest were dropped.
TEST(RecentUpdatesTest, MalformedEntriesGetNoItemButUseTheirNumber) {
  const std::vector<std::string> finished = {
      "修改 /r/alice/old/kept.txt",  // oldest: number 5
      "删除 /top.txt",              // the folder would be empty: number 4 used up
      " /r/alice/x/y.txt",          // a blank first: number 3 used up
      "nospace",                    // number 2 used up
      "下载 /r/alice/a b/c&d.txt",  // newest: number 1
  };
  const auto items = BuildRecentUpdates(finished);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, 32901);
  // Only the first space ends the action word, so a folder name that contains a space stays whole;
  // the folder ends at the last slash.
  EXPECT_EQ(items[0].folder, "/r/alice/a b");
  EXPECT_EQ(items[1].id, 32905);
  EXPECT_EQ(items[1].folder, "/r/alice/old");
}

// The same menu is filled three times in a row, and each fill replaces the actions of the one
// before.
TEST(RecentUpdatesTest, MenuShowsNoneForAnEmptyListAndNineItemsForTwelve) {
  QMenu menu;
  // An empty list returns no folders. The lone None entry carries 32900, one below the first
  // item's id, so it can never collide with a real item.
  EXPECT_TRUE(CMainFrame::FillRecentMenu(menu, {}).empty());
  ASSERT_EQ(menu.actions().size(), 1);
  EXPECT_EQ(menu.actions()[0]->text(), "None");
  EXPECT_EQ(menu.actions()[0]->data().toInt(), 32900);
  EXPECT_FALSE(menu.actions()[0]->isEnabled());

  const auto folders = CMainFrame::FillRecentMenu(menu, Entries(12));
  ASSERT_EQ(menu.actions().size(), 9) << "the menu is rebuilt, not appended to";
  EXPECT_EQ(folders.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    QAction* action = menu.actions()[i];
    EXPECT_EQ(action->data().toInt(), 32901 + i);
    EXPECT_TRUE(action->isEnabled());
    // Menu item i ends with f(12-i).txt, which is the same newest-first order that
    // BuildRecentUpdates gives.
    EXPECT_TRUE(action->text().endsWith(QString("/f%1.txt").arg(12 - i))) << action->text().toStdString();
  }
  // The shown text doubles a single ampersand so that Qt does not turn the next letter into a
  // keyboard accelerator. The returned map keeps the folder exactly as it is in the entry.
  const auto ampersand = CMainFrame::FillRecentMenu(menu, {"下载 /r/a&b/c.txt"});
  EXPECT_EQ(menu.actions()[0]->text(), QString::fromUtf8("下载 /r/a&&b/c.txt")) << "no mnemonic from a name";
  EXPECT_EQ(ampersand.at(32901), "/r/a&b");
}

// Creates the frame before each test but starts no worker. Items lists only the visible tray-menu
// actions, as pairs of text and command number. A separator is shown as "-" with 0, so hidden
// actions never count.
class TrayMenuTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    app_.CreateFrame();
  }
  std::vector<std::pair<QString, int>> Items() {
    std::vector<std::pair<QString, int>> items;
    for (QAction* action : app_.Frame()->TrayMenu()->actions()) {
      // Because hidden actions are skipped, the list grows by exactly one once the worker makes
      // its updates submenu visible.
      if (!action->isVisible()) continue;
      items.emplace_back(action->isSeparator() ? QString("-") : action->text(), action->data().toInt());
    }
    return items;
  }
  CVorClientApp app_;
};

// The first line of the menu is the activity line and carries 0, like the separators. The default
// action is the local-folder command, 32804.
TEST_F(TrayMenuTest, OrderDefaultItemAndTheUpdatesSubmenuWithAWorker) {
  app_.Frame()->PrepareTrayMenu();
  // The activity line and a separator head the menu's fixed items.
  const std::vector<std::pair<QString, int>> withoutWorker = {
      {QString::fromUtf8("未登录"), 0},           {"-", 0},
      {QString::fromUtf8("Web文件夹(&W)"), 32813}, {QString::fromUtf8("本地文件夹(&E)"), 32804}, {"-", 0},
      {QString::fromUtf8("同步(&S)"), 32798},     {QString::fromUtf8("暂停同步(&P)"), 32830},
      {QString::fromUtf8("登录(&L)"), 32800},
      {QString::fromUtf8("注销(&N)"), 32799},     {"-", 0},
      {QString::fromUtf8("选项(&O)"), 32805},     {QString::fromUtf8("关于(&A)"), 32811},
      {QString::fromUtf8("帮助"), 32818},          {QString::fromUtf8("退出(&X)"), 32801}};
  EXPECT_EQ(Items(), withoutWorker);
  EXPECT_EQ(app_.Frame()->TrayMenu()->defaultAction()->data().toInt(), 32804);

  // Once a worker runs, the updates submenu shows at the top of the menu; with nothing finished
  // yet, it holds only None.
  ASSERT_TRUE(app_.StartWorker());
  app_.Frame()->PrepareTrayMenu();
  const auto items = Items();
  ASSERT_EQ(items.size(), withoutWorker.size() + 1);
  EXPECT_EQ(items[0].first, QString::fromUtf8("文件更新(&U)")) << "the submenu comes first";
  QMenu* updates = app_.Frame()->TrayMenu()->actions()[0]->menu();
  ASSERT_NE(updates, nullptr);
  ASSERT_EQ(updates->actions().size(), 1);
  EXPECT_EQ(updates->actions()[0]->text(), "None");

  // Logged out: only login and the always-enabled commands.
  std::map<int, bool> enabled;
  // Every separator and the activity line share key 0 in this map, which is why only the non-zero
  // command numbers are checked below.
  for (QAction* action : app_.Frame()->TrayMenu()->actions()) enabled[action->data().toInt()] = action->isEnabled();
  EXPECT_TRUE(enabled[32800]);
  EXPECT_FALSE(enabled[32799]);
  EXPECT_FALSE(enabled[32798]);
  EXPECT_FALSE(enabled[32804]);
  EXPECT_FALSE(enabled[32813]);
  EXPECT_FALSE(enabled[32830]) << "nothing to pause while logged out";
  // Options, about, help and exit stay enabled whatever the login state is.
  EXPECT_TRUE(enabled[32805] && enabled[32811] && enabled[32818] && enabled[32801]);
}
