// What the user is told when the limit of folder watches is too small.
#include "engine/WatchBudget.h"

#include <gtest/gtest.h>

#include "foundation/Util.h"

namespace {

std::string Local(const char* utf8) {
  std::string text = utf8;
  CUtil::Utf8ToAnsi(text);
  return text;
}

TEST(WatchBudgetTest, TheAdvisedLimitIsAPowerOfTwoWithRoomForTheFolders) {
  struct Case {
    long long folders;
    long long limit;
    long long advised;
  };
  const Case cases[] = {
      {301, 100, 524288},          // what distributions set covers a small tree
      {301, 8192, 524288},
      {300000, 65536, 1048576},    // twice the folders
      {1000, 524288, 1048576},     // the present limit is used up by others too
      {40, 1000000, 1048576},      // above the limit by the folders at least
      {40, -1, 524288},            // the limit unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdvisedWatchLimit(c.folders, c.limit), c.advised) << c.folders << " folders, limit " << c.limit;
  }
}

TEST(WatchBudgetTest, TheNoticeNamesTheFoldersTheLimitAndBothWaysToRaiseIt) {
  const WatchLimitFacts facts{301, 202, 8192, "fs.inotify.max_user_watches", 180000};
  const std::string text = WatchLimitText(facts);
  for (const std::string& part :
       {Local("共有 301 个文件夹"), std::string("fs.inotify.max_user_watches = 8192"), Local("其中 202 个"),
        Local("每 3 分钟检查一次"), std::string("sysctl fs.inotify.max_user_watches=524288"),
        std::string("/etc/sysctl.d/90-vessa-inotify.conf"), Local("写入一行：fs.inotify.max_user_watches=524288")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  const std::string line = WatchLimitLogLine(facts);
  EXPECT_NE(line.find("301 folders"), std::string::npos) << line;
  EXPECT_NE(line.find("\"sysctl fs.inotify.max_user_watches=524288\""), std::string::npos) << line;
  EXPECT_NE(line.find("/etc/sysctl.d/90-vessa-inotify.conf"), std::string::npos) << line;

  // A short look interval (tests) reads in seconds; an unknown limit is not shown as -1.
  const std::string shortLook = WatchLimitText({10, 5, -1, "user.max_inotify_watches", 2000});
  EXPECT_NE(shortLook.find(Local("每 2 秒检查一次")), std::string::npos) << shortLook;
  EXPECT_EQ(shortLook.find("-1"), std::string::npos) << shortLook;
  EXPECT_NE(shortLook.find("sysctl user.max_inotify_watches=524288"), std::string::npos) << shortLook;
}

}  // namespace
