// The conflict dialog: both versions' facts as found on disk, and each
// button asks for its own choice.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <optional>

#include "shell/DialogKit.h"
#include "shell/LocalText.h"
#include "shell/ResolveDlg.h"
#include "tests/support/TempDir.h"
#include "tests/unit/shell/ShellTestSupport.h"

namespace {

// The name of a conflict copy is the original's name followed by a .conflict(...) suffix.
// DescribeConflict removes that suffix to name the other version, which it looks for in the same
// folder.
constexpr const char* kCopyName = "plan.txt.conflict(2026-12-13-08-00-00-000)";

TEST(ResolveDialogTest, ShowsBothVersionsAndEachButtonAsksForItsChoice) {
  TempDir dir;
  const std::string copy = dir.path() + "/" + kCopyName;
  WriteFile(copy, "mine, twelve");  // 12 bytes
  WriteFile(dir.path() + "/plan.txt", "the service's");
  // pc-a names this computer on the local copy's side. The other version is labelled as the server
  // instead.
  const ConflictSides sides = DescribeConflict(copy, "pc-a");
  EXPECT_EQ(sides.mine.name, kCopyName);
  EXPECT_EQ(sides.theirs.name, "plan.txt");

  struct Case {
    int button;
    std::optional<ConflictChoice> asked;
  };
  // Each case builds a fresh dialog. Open-folder asks for no choice (nullopt) and calls the second
  // callback instead; every other button passes its own ConflictChoice to the first callback.
  for (const Case& c : {Case{resolve::kKeepMine, ConflictChoice::kMine},
                        Case{resolve::kKeepTheirs, ConflictChoice::kTheirs},
                        Case{resolve::kKeepBoth, ConflictChoice::kBoth}, Case{resolve::kOpenFolder, std::nullopt}}) {
    SCOPED_TRACE(c.button);
    std::optional<ConflictChoice> asked;
    int folders = 0;
    CResolveDlg dialog(sides, [&](ConflictChoice choice) { asked = choice; }, [&] { ++folders; });
    const QString mine = FindControl<QLabel>(&dialog, resolve::kMineFacts)->text();
    const QString theirs = FindControl<QLabel>(&dialog, resolve::kTheirsFacts)->text();
    // The facts are given as lines: name, size in bytes, modification time, and the computer last.
    // The time itself is not compared because it depends on when the file was written.
    const QString mineFirst = QString::fromUtf8("名称: ") + kCopyName + QString::fromUtf8("\n大小: 12 字节\n修改时间: ");
    EXPECT_TRUE(mine.startsWith(mineFirst)) << mine.toStdString();
    EXPECT_TRUE(mine.endsWith(QString::fromUtf8("计算机: pc-a"))) << mine.toStdString();
    EXPECT_TRUE(theirs.startsWith(QString::fromUtf8("名称: plan.txt\n大小: 13 字节"))) << theirs.toStdString();
    EXPECT_TRUE(theirs.endsWith(QString::fromUtf8("计算机: 服务器"))) << theirs.toStdString();
    // The dialog has to be shown first, otherwise isVisible after the click could not tell whether
    // the button closed it.
    dialog.show();
    FindControl<QPushButton>(&dialog, c.button)->click();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(folders, c.asked ? 0 : 1);
    EXPECT_EQ(dialog.isVisible(), !c.asked) << "a choice closes the dialog, the folder leaves it open";
  }

  // An original that is gone is said to be gone, not shown as empty.
  const ConflictSides alone = DescribeConflict(dir.path() + "/gone.txt.conflict(2026-12-13-08-00-00-000)", "pc-a");
  EXPECT_FALSE(alone.mine.present);
  EXPECT_EQ(VersionFacts(alone.theirs),
            QString::fromUtf8("名称: gone.txt\n（文件不存在）\n计算机: 服务器"));
}

}  // namespace
