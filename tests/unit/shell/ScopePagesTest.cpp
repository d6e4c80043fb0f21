// The options dialog's pages of what the synchronisation leaves out: the
// tree of folders to sync (read from the real journal in client.db) and the
// ignore rules, driven headless.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "shell/DialogKit.h"
#include "shell/IgnorePage.h"
#include "shell/LocalText.h"
#include "shell/MainFrame.h"
#include "shell/Option.h"
#include "shell/SyncFoldersPage.h"
#include "shell/VorClientApp.h"
#include "store/FileJournal.h"
#include "store/IgnoreRules.h"
#include "tests/support/JournalRows.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace {

using Folders = std::vector<std::string>;

// Runs the options dialog against a fresh root. Journal rows are written through the real journal
// into root/.db/client.db, scope settings are stored there before the worker starts, and Start
// then creates the frame, starts the worker and opens the dialog.
class ScopePagesTest : public ShellFixture {
 protected:
  std::string Database() const { return root_ / ".db/client.db"; }

  // Rows of the account's tree, written by the real journal.
  void AddRows(const std::vector<CFileInfo>& rows) {
    CFileJournal journal;
    // Init, OpenDB and AddActive report success as 1. A failing ASSERT here only returns from this
    // helper, not from the calling test.
    ASSERT_EQ(journal.Init(Database()), 1);
    ASSERT_EQ(journal.OpenDB(), 1);
    for (const CFileInfo& row : rows) ASSERT_EQ(journal.AddActive(row), 1) << row.path;
  }
  // The account of the folder tests: server root R, a shared folder under
  // its id, a file that is no folder.
  void AddAccount() {
    // Paths under R/ are the account's own tree. The 77/ rows hold the content of "from Ann",
    // whose id is 77; they never appear at the top level themselves.
    Seed({{CConfig::kServerRoot, "R"}});
    AddRows({JournalFolder("R/a"), JournalFolder("R/a/b"), JournalFolder("R/a/b/c"), JournalFolder("R/a/b/x"),
             JournalFolder("R/a/d"), JournalFolder("R/a/e"), JournalFile("R/a/f.txt"), JournalFolder("R/big"),
             JournalFolder("R/docs"), JournalFolder("R/from Ann", 77), JournalFolder("77/sub"),
             JournalFolder("77/more")});
  }
  // Settings StoreScope writes, in client.db before the worker starts.
  void SeedScope(const std::map<std::string, std::string>& values) {
    // Uses a separate CConfig on the same database, so the values are already on disk when the
    // app's own configuration later loads them.
    CConfig config;
    ASSERT_TRUE(config.Init(Database()));
    ASSERT_TRUE(config.Load());
    for (const auto& [key, value] : values) config.Set(key, value);
    ASSERT_TRUE(config.StoreScope());
  }
  // What client.db holds now, read by a configuration of its own.
  std::string Stored(const char* key) const {
    // A fresh configuration reads from disk, not from the app's memory, so this shows only what
    // was really stored. An unreadable database returns a marker that no expected value equals.
    CConfig stored;
    if (!stored.Init(Database()) || !stored.Load()) return "<unreadable>";
    return stored.Get(key);
  }

  void Start() {
    app_.CreateFrame();
    ASSERT_TRUE(app_.StartWorker());
    Open();
  }
  void Open() {
    // Builds a new dialog and destroys any earlier one through the unique_ptr. Each Open therefore
    // reads the configuration and the folder tree again.
    dialog_ = std::make_unique<COption>(app_);
    dialog_->show();
  }
  CConfig& Config() { return app_.Work()->GetConfig(); }
  QTreeWidget* Tree() { return FindControl<QTreeWidget>(dialog_.get(), folders::kTree); }

  // The item of a root-relative folder, each folder above it opened first.
  QTreeWidgetItem* Item(const std::string& path) {
    QTreeWidgetItem* item = Tree()->invisibleRootItem();
    // Paths start with '/', so at starts at 1. Each pass takes the text up to the next '/' or the
    // end: "/a/b" gives "a" and then "b". std::min turns npos into the path's length for the last
    // name.
    for (std::size_t at = 1; at <= path.size();) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      const QString name = Ui(path.substr(at, end - at));
      at = end + 1;
      // Children are read only when their folder expands, so each level is opened before its
      // children are searched.
      item->setExpanded(true);
      QTreeWidgetItem* child = nullptr;
      for (int i = 0; i < item->childCount() && !child; ++i) {
        if (item->child(i)->text(0) == name) child = item->child(i);
      }
      // Any name that is not found makes the whole lookup return nullptr.
      if (!child) return nullptr;
      item = child;
    }
    return item;
  }
  static QStringList Names(const QTreeWidgetItem* item) {
    QStringList names;
    for (int i = 0; i < item->childCount(); ++i) names << item->child(i)->text(0);
    return names;
  }
  Qt::CheckState State(const std::string& path) {
    QTreeWidgetItem* item = Item(path);
    EXPECT_NE(item, nullptr) << path;
    // A missing folder is recorded as a test failure, and the call still returns a state so the
    // caller's comparison can run.
    return item ? item->checkState(0) : Qt::PartiallyChecked;
  }

  CVorClientApp app_;
  std::unique_ptr<COption> dialog_;
};

// ---- the folders to sync -----------------------------------------------------

TEST_F(ScopePagesTest, FoldersAreReadWhenOpenedAndCheckedFromTheStoredList) {
  AddAccount();
  // The stored list has one path per line, each ending in a newline. Here /a/b/c and /big are left
  // out.
  SeedScope({{CConfig::kLeftOutFolders, "/a/b/c\n/big\n"}});
  Start();
  QTreeWidget* tree = Tree();
  ASSERT_NE(tree, nullptr);
  // Only folders directly under R appear at the top. The file f.txt and the 77/ rows do not.
  EXPECT_EQ(Names(tree->invisibleRootItem()), (QStringList{"a", "big", "docs", "from Ann"}));
  QTreeWidgetItem* a = tree->topLevelItem(0);
  EXPECT_EQ(a->childCount(), 0) << "not read before it opens";
  EXPECT_EQ(a->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  // a is partly checked because a folder below it is left out. big is unchecked because it is
  // listed itself, and docs is checked because nothing under it is listed.
  EXPECT_EQ(a->checkState(0), Qt::PartiallyChecked);
  EXPECT_EQ(tree->topLevelItem(1)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(tree->topLevelItem(2)->checkState(0), Qt::Checked);

  AddRows({JournalFolder("R/a/late")});  // a pass recorded it after the dialog opened
  a->setExpanded(true);
  // Because children are read on expand, the row added after the dialog opened still appears, and
  // the file f.txt is not shown.
  EXPECT_EQ(Names(a), (QStringList{"b", "d", "e", "late"}));
  EXPECT_EQ(State("/a/b"), Qt::PartiallyChecked);
  EXPECT_EQ(State("/a/b/c"), Qt::Unchecked);
  EXPECT_EQ(State("/a/b/x"), Qt::Checked);
  EXPECT_EQ(State("/a/d"), Qt::Checked);
  QTreeWidgetItem* shared = Item("/from Ann");
  shared->setExpanded(true);
  EXPECT_EQ(Names(shared), (QStringList{"more", "sub"})) << "a shared folder's content, by its id";
  QTreeWidgetItem* docs = Item("/docs");
  docs->setExpanded(true);
  EXPECT_EQ(docs->childCount(), 0);
  // Once expanding finds no child, docs loses its expand indicator.
  EXPECT_EQ(docs->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
  EXPECT_EQ(FindControl<QLabel>(dialog_.get(), folders::kHint)->text(),
            QString::fromUtf8("取消勾选的文件夹不会同步到这台电脑。"));
}

// Each case stores a starting list, opens a fresh dialog, applies the steps in order and compares
// LeftOut with the expected list. For example, with /a left out, checking /a/b lists a's other
// folders d and e instead of /a, so a's own files sync again.
TEST_F(ScopePagesTest, ChoicesKeepTheListMinimalAndExact) {
  AddAccount();
  Start();
  struct Case {
    Folders start;
    std::vector<std::pair<const char*, bool>> steps;  // folder, checked
    Folders expected;
  };
  const Case cases[] = {
      {{}, {{"/a", false}}, {"/a"}},
      {{"/a/b/c", "/a/d"}, {{"/a", false}}, {"/a"}},  // the parent alone
      {{"/a"}, {{"/a/b", true}}, {"/a/d", "/a/e"}},
      {{"/a"}, {{"/a/b/c", true}}, {"/a/b/x", "/a/d", "/a/e"}},
      {{"/a/b/c", "/big"}, {{"/a", true}}, {"/big"}},  // a partly checked folder, clicked
      {{"/a/d", "/a/e"}, {{"/a/d", true}}, {"/a/e"}},
      {{"/a/b"}, {{"/a/b/x", true}}, {"/a/b/c"}},
      {{}, {{"/from Ann/sub", false}}, {"/from Ann/sub"}},
      {{"/from Ann"}, {{"/from Ann/sub", true}}, {"/from Ann/more"}},
      {{}, {{"/a/b", false}, {"/a/d", false}, {"/a/b", true}}, {"/a/d"}},
      {{}, {{"/a", false}, {"/a", true}}, {}},
      {{}, {{"/a/b/c", false}, {"/a/b/x", false}}, {"/a/b/c", "/a/b/x"}},  // b's own files still sync
  };
  for (const Case& c : cases) {
    // Only the live configuration is set here, without storing it; the fresh dialog from Open
    // takes its starting list from this value.
    Config().Set(CConfig::kLeftOutFolders, LeftOutFoldersText(c.start));
    Open();
    // story gathers the start and each step, so a failure shows the whole sequence that led to it.
    std::string story = LeftOutFoldersText(c.start);
    for (const auto& [folder, checked] : c.steps) {
      story += std::string(checked ? " +" : " -") + folder;
      QTreeWidgetItem* item = Item(folder);
      ASSERT_NE(item, nullptr) << story;
      // Setting the check state drives the page the same way a click does.
      item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    }
    EXPECT_EQ(dialog_->FoldersPage()->LeftOut(), c.expected) << story;
  }
}

TEST_F(ScopePagesTest, ShownStatesFollowAChoice) {
  AddAccount();
  SeedScope({{CConfig::kLeftOutFolders, "/a\n"}});
  Start();
  // Checking /a/b while /a is left out checks b and everything under it, leaves a's other folders
  // unchecked, and shows a as partly checked.
  Item("/a/b")->setCheckState(0, Qt::Checked);
  const std::pair<const char*, Qt::CheckState> shown[] = {{"/a", Qt::PartiallyChecked}, {"/a/b", Qt::Checked},
                                                          {"/a/b/c", Qt::Checked},      {"/a/d", Qt::Unchecked},
                                                          {"/a/e", Qt::Unchecked},      {"/big", Qt::Checked}};
  for (const auto& [folder, state] : shown) EXPECT_EQ(State(folder), state) << folder;
}

TEST_F(ScopePagesTest, OkStoresTheListAndAsksForARunCancelStoresNothing) {
  AddAccount();
  SeedScope({{CConfig::kLeftOutFolders, "/big\n"}});
  Start();
  Item("/a")->setCheckState(0, Qt::Unchecked);
  // reject is the cancel path, so neither the live configuration nor the database changes.
  dialog_->reject();
  EXPECT_EQ(Config().Get(CConfig::kLeftOutFolders), "/big\n");
  EXPECT_EQ(Stored(CConfig::kLeftOutFolders), "/big\n");

  Open();
  EXPECT_EQ(State("/a"), Qt::Checked) << "the cancelled choice is gone";
  Item("/a")->setCheckState(0, Qt::Unchecked);
  Item("/big")->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(app_.Frame()->LastStatus().isEmpty()) << "no run before OK";
  // Clicking the button with id 1 takes the OK path: the dialog hides, the list is stored, and a
  // run is asked for.
  FindControl<QPushButton>(dialog_.get(), 1)->click();
  EXPECT_FALSE(dialog_->isVisible());
  // Checking /big again removed it from the list, so only the newly unchecked /a remains.
  EXPECT_EQ(Stored(CConfig::kLeftOutFolders), "/a\n");
  // The run is seen through the frame's status text; WaitUntil keeps events running while the
  // worker answers.
  EXPECT_TRUE(WaitUntil([&] { return !app_.Frame()->LastStatus().isEmpty(); })) << "a run was asked for";
}

TEST_F(ScopePagesTest, LeftOutFoldersShowWithoutAJournal) {
  // With no journal behind it, the tree is built only from the stored paths: /old appears, partly
  // checked, only because /old/inner is listed.
  SeedScope({{CConfig::kLeftOutFolders, "/old/inner\n"}});  // no server root: never listed
  Start();
  EXPECT_EQ(FindControl<QLabel>(dialog_.get(), folders::kHint)->text(),
            QString::fromUtf8("登录并完成一次同步后，这里会列出您的文件夹。"));
  EXPECT_EQ(State("/old"), Qt::PartiallyChecked);
  EXPECT_EQ(State("/old/inner"), Qt::Unchecked);
  Item("/old/inner")->setCheckState(0, Qt::Checked);
  FindControl<QPushButton>(dialog_.get(), 1)->click();
  // Checking the only left-out folder and pressing OK stores an empty list.
  EXPECT_EQ(Stored(CConfig::kLeftOutFolders), "");
}

// ---- the ignore rules --------------------------------------------------------

TEST_F(ScopePagesTest, DefaultListSwitchRoundTrips) {
  Start();
  auto* box = FindControl<QCheckBox>(dialog_.get(), ignore::kDefaultsBox);
  auto* patterns = FindControl<QPlainTextEdit>(dialog_.get(), ignore::kPatternsView);
  // kIgnoreDefaults is unset at this point, and the patterns view lists the default patterns one
  // per line as read-only text.
  EXPECT_TRUE(box->isChecked()) << "unset reads as on";
  EXPECT_TRUE(patterns->isReadOnly());
  for (std::string_view pattern : CIgnoreRules::DefaultPatterns()) {
    EXPECT_TRUE(patterns->toPlainText().split('\n').contains(QString::fromUtf8(pattern.data(), pattern.size())))
        << pattern;
  }
  struct Step {
    bool click;
    bool ok;
    const char* stored;  // afterwards
    bool shownNext;
  };
  // In each step the switch is clicked or not, the dialog is confirmed or cancelled, then the
  // stored value and the next dialog's switch are checked. A cancelled click stores nothing, and a
  // step without a click keeps "0" because the next dialog reads the stored off.
  const Step steps[] = {{true, false, "", true},   // cancelled
                        {true, true, "0", false},  // turned off
                        {false, true, "0", false},
                        {true, true, "1", true}};  // on again
  for (const Step& step : steps) {
    box = FindControl<QCheckBox>(dialog_.get(), ignore::kDefaultsBox);
    if (step.click) box->click();
    // The patterns view is enabled exactly while the switch is on.
    EXPECT_EQ(FindControl<QPlainTextEdit>(dialog_.get(), ignore::kPatternsView)->isEnabled(), box->isChecked());
    if (step.ok) {
      FindControl<QPushButton>(dialog_.get(), 1)->click();
    } else {
      dialog_->reject();
    }
    EXPECT_EQ(Stored(CConfig::kIgnoreDefaults), step.stored) << step.click << step.ok;
    Open();
    EXPECT_EQ(FindControl<QCheckBox>(dialog_.get(), ignore::kDefaultsBox)->isChecked(), step.shownNext)
        << step.click << step.ok;
  }
}

TEST_F(ScopePagesTest, RulesFileIsMadeOwnerOnlyWhenMissingAndOpened) {
  // The rules file lives in the user's folder, so a login user has to be known before the edit
  // button works.
  Seed({{CConfig::kLoginUser, "alice"}});
  Start();
  const std::string file = root_ / "alice/.vessaignore";
  auto* edit = FindControl<QPushButton>(dialog_.get(), ignore::kEditButton);
  ASSERT_TRUE(edit->isEnabled());
  // The first click creates root/alice/.vessaignore as an empty file with mode 0600 and passes it
  // to the desktop opener, which records the path in brackets.
  edit->click();
  struct stat made {};
  ASSERT_EQ(stat(file.c_str(), &made), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(made.st_size, 0);
  EXPECT_EQ(opener_.WaitForCalls(1), std::vector<std::string>{"[" + file + "]"});

  WriteFile(file, "*.tmp\n");
  // A second click on a file that already exists with mode 0644 neither rewrites it nor changes
  // its mode, but still opens it.
  chmod(file.c_str(), 0644);
  edit->click();
  EXPECT_EQ(ReadFile(file), "*.tmp\n") << "an existing file is left alone";
  struct stat kept {};
  ASSERT_EQ(stat(file.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0644u);
  EXPECT_EQ(opener_.WaitForCalls(2).size(), 2u);
}

TEST_F(ScopePagesTest, NoRulesFileBeforeAUserIsKnown) {
  Start();
  // Without a login user the edit button is disabled. EnsureRulesFile returns an empty path both
  // for an empty folder and for a folder path that is a regular file.
  EXPECT_FALSE(FindControl<QPushButton>(dialog_.get(), ignore::kEditButton)->isEnabled());
  EXPECT_EQ(EnsureRulesFile(""), "");
  WriteFile(root_ / "plain", "");
  EXPECT_EQ(EnsureRulesFile(root_ / "plain"), "") << "a user folder that is a file";
}

}  // namespace
