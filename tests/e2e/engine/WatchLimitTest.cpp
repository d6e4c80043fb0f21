// A user folder with more folders than the system lets one user watch: the
// user is told once how to raise the limit, a change where no watch could be
// set still reaches the service, and vessa-status says how many folders are
// watched.
#include <filesystem>

#include "foundation/Timing.h"
#include "store/FileJournal.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "tests/support/WatchLimit.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWatchLimit = 100;
constexpr int kFolders = 300;

class WatchLimitTest : public EngineE2ETest {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    ProcessTiming().unwatchedLookMs = 300;
  }
  void TearDown() override {
    ProcessTiming().unwatchedLookMs = 180000;
    EngineE2ETest::TearDown();
  }
};

std::size_t CountLinesStarting(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.rfind(start, 0) == 0 ? 1 : 0;
  return count;
}

TEST_F(WatchLimitTest, FoldersBeyondTheLimitAreToldOnceLookedAtAndCounted) {
  const std::string userFolder = Root() + "/alice";
  for (int i = 0; i < kFolders; ++i) fs::create_directories(userFolder + "/d" + std::to_string(i));

  const int status = RunWithWatchLimit(kWatchLimit, [&] {
    auto engine = Engine("alice", "alice-pw");
    ASSERT_EQ(engine->LogIn(), 1);
    RecordingSink& sink = engine->sink();
    const std::string notice = "balloon: alice: " + Local("用户文件夹中共有 ");
    ASSERT_EQ(sink.WaitForRunEnd(sink.RunsStarted()), 2);  // a pass the refusal asked for

    // The limit is used up: a new folder is seen (its parent is watched),
    // but what is made in it afterwards only by the periodic look.
    std::size_t runs = sink.RunsStarted();
    fs::create_directory(userFolder + "/late");
    ASSERT_EQ(sink.WaitForRunEnd(runs + 1), 2);
    runs = sink.RunsStarted();
    WriteFile(userFolder + "/late/seen.txt", "found by the look");
    ASSERT_EQ(sink.WaitForRunEnd(runs + 1), 2);
    ServerUser alice(service_->AuthUrl(), "alice", "alice-pw");
    ASSERT_TRUE(alice.Ready());
    EXPECT_EQ(alice.List().count(CFileJournal::ToKey(alice.ServerPath("/late/seen.txt"))), 1u);

    const std::vector<std::string> lines = sink.Lines();
    EXPECT_EQ(CountLinesStarting(lines, notice), 1u) << "told once per login";
    for (const std::string& line : lines) {
      if (line.rfind(notice, 0) != 0) continue;
      for (const std::string& part : {std::string("301 "), std::string("user.max_inotify_watches = 100"),
                                      std::string("sysctl user.max_inotify_watches=524288"),
                                      std::string("/etc/sysctl.d/90-vessa-inotify.conf")}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
      }
    }
    EXPECT_TRUE(log_.Contains("301 folders need a watch"));

    std::string summary;
    EXPECT_EQ(RunProgram(VESSA_STATUS_PROGRAM, {"--summary", userFolder}, &summary), 0) << summary;
    EXPECT_EQ(summary, "synced, watching 100 of 302 folders\n");
    ASSERT_TRUE(engine->LogOut());
    EXPECT_EQ(RunProgram(VESSA_STATUS_PROGRAM, {"--summary", userFolder}, &summary), 0) << summary;
    EXPECT_EQ(summary, "synced\n") << "nothing is watched once logged out";
    engine.reset();
  });
  if (status == kNoWatchLimit) GTEST_SKIP() << "this machine cannot make a user namespace with its own watch limit";
  EXPECT_EQ(status, 0) << "the checks under the watch limit failed (see above)";
}

}  // namespace
