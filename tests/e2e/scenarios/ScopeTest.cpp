// What the synchronisation leaves alone: entries the user folder's ignore
// rules name and folders the user left out on one computer. Neither travels
// either way, and neither side removes anything because of them.
#include <atomic>
#include <filesystem>

#include "foundation/Config.h"
#include "tests/e2e/scenarios/ScenarioFixture.h"
#include "tests/support/MutatingProxy.h"

namespace {

namespace fs = std::filesystem;

class ScopeTest : public ScenarioTest {
 protected:
  // Leaves `folders` (one a line) out on B; its next run applies them.
  void LeaveOutOnB(const std::string& folders) {
    CConfig& config = b_->work().GetConfig();
    config.Set(CConfig::kLeftOutFolders, folders);
    ASSERT_EQ(config.StoreScope(), 1);
  }

  // Questions B's user was asked about left-out `folder` so far.
  std::size_t LeaveOutQuestions(const std::string& folder) const {
    std::size_t asked = 0;
    for (const std::string& line : b_->sink().Lines()) {
      asked += line.rfind("question: ", 0) == 0 && line.find(b_->Local(folder) + " ") != std::string::npos;
    }
    return asked;
  }
};

TEST_F(ScopeTest, IgnoredEntriesNeverTravelAndAreNeverRemovedForTheRule) {
  WriteFileAt(a_->Local("/.vessaignore"), "# build output\n*.tmp\nbuild/\n!keep.tmp\n");
  WriteFileAt(a_->Local("/a.txt"), "a");
  WriteFileAt(a_->Local("/x.tmp"), "A's scratch");
  WriteFileAt(a_->Local("/keep.tmp"), "taken back by the rules");
  WriteFileAt(a_->Local("/build/out.o"), "object");
  WriteFileAt(a_->Local("/notes.txt~"), "an editor's backup (default list)");
  WriteFileAt(a_->Local("/old.log"), "synced before its rule");
  SyncBoth();
  TreeState service = ServiceTree(*alice_, *service_);
  EXPECT_EQ(service.size(), 3u);
  for (const char* path : {"/a.txt", "/keep.tmp", "/old.log"}) EXPECT_TRUE(service.count(path)) << path;

  // B, without rules, sends what A ignores; A neither takes it in nor
  // loses its own, and keeps it when B removes its copy.
  WriteFileAt(b_->Local("/x.tmp"), "B's scratch");
  WriteFileAt(b_->Local("/build/out.o"), "B's object");
  Settle(*b_);
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(a_->Sync(), 2);
  EXPECT_EQ(ReadFile(a_->Local("/x.tmp")), "A's scratch");
  EXPECT_EQ(ReadFile(a_->Local("/build/out.o")), "object");
  fs::remove(b_->Local("/x.tmp"));
  fs::remove_all(b_->Local("/build"));
  Settle(*b_);
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(a_->Sync(), 2);
  EXPECT_EQ(ReadFile(a_->Local("/x.tmp")), "A's scratch");
  EXPECT_EQ(ReadFile(a_->Local("/build/out.o")), "object");

  // A rule made after the file was synced: removing it here is no removal
  // on the service, and a change to the rules file is read by the next run.
  WriteFileAt(a_->Local("/.vessaignore"), "*.tmp\nbuild/\n!keep.tmp\n*.log\n");
  Settle(*a_);
  EXPECT_EQ(a_->Sync(), 2);
  fs::remove(a_->Local("/old.log"));
  Settle(*a_);
  EXPECT_EQ(a_->Sync(), 2);
  EXPECT_EQ(a_->Sync(), 2);
  EXPECT_TRUE(ServiceTree(*alice_, *service_).count("/old.log"));
  EXPECT_FALSE(Exists(a_->Local("/old.log")));
  EXPECT_EQ(ReadFile(b_->Local("/old.log")), "synced before its rule");
}

// An editor that empties the rules file and then writes it: a pass that
// began in between must not upload by the empty rules.
TEST_F(ScopeTest, RulesWrittenDuringAPassApplyBeforeAnythingIsUploaded) {
  MutatingProxy proxy(service_->Port());
  TestEngine engine(Root("late-rules"), proxy.Url("/vorportal/LoginServlet"), "alice", "alice-pw");
  ASSERT_TRUE(engine.Started());
  ASSERT_EQ(engine.LogIn(), 1);
  WriteFileAt(engine.Local("/.vessaignore"), "");
  WriteFileAt(engine.Local("/scratch.tmp"), "scratch");
  WriteFileAt(engine.Local("/kept.txt"), "kept");
  std::atomic<bool> written{false};
  proxy.SetMutation([&](ProxiedExchange& exchange) {
    if (exchange.payload != "file_list_rsp" || written.exchange(true)) return false;
    WriteFile(engine.Local("/.vessaignore"), "*.tmp\n");
    return false;
  });
  EXPECT_EQ(engine.Sync(), 2);
  EXPECT_TRUE(written);
  const TreeState service = ServiceTree(*alice_, *service_);
  EXPECT_TRUE(service.count("/kept.txt"));
  EXPECT_FALSE(service.count("/scratch.tmp"));
}

class LeftOutTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    WriteFileAt(a_->Local("/big/f1.txt"), "f1");
    WriteFileAt(a_->Local("/big/sub/f2.txt"), "f2");
    WriteFileAt(a_->Local("/docs/d.txt"), "d");
    SyncBoth();
  }
};

// Kept: B's copy stays, unsynced; nothing of A's arrives and nothing of B's
// leaves; taking the folder back in brings both sides together again.
TEST_F(LeftOutTest, AKeptCopyStaysUnsyncedUntilTakenBackIn) {
  b_->sink().answerOk = false;
  LeaveOutOnB("/big\n");
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(LeaveOutQuestions("/big"), 1u);
  EXPECT_EQ(ReadFile(b_->Local("/big/f1.txt")), "f1");

  const std::size_t from = LogSize();
  WriteFileAt(b_->Local("/big/f1.txt"), "f1 changed on B");
  WriteFileAt(b_->Local("/big/b-only.txt"), "B's new file");
  fs::remove(b_->Local("/big/sub/f2.txt"));
  WriteFileAt(a_->Local("/big/newdir/n.txt"), "new on A");
  Settle(*a_);
  EXPECT_EQ(a_->Sync(), 2);
  Settle(*b_);
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_FALSE(Exists(b_->Local("/big/newdir")));
  EXPECT_EQ(RequestsSince(from, "remove"), 0u);
  TreeState service = ServiceTree(*alice_, *service_);
  EXPECT_EQ(service["/big/f1.txt"], FileState("f1"));
  EXPECT_TRUE(service.count("/big/sub/f2.txt"));
  EXPECT_FALSE(service.count("/big/b-only.txt"));

  LeaveOutOnB("");
  EXPECT_EQ(b_->Sync(), 2);
  SyncBoth();
  EXPECT_EQ(ReadFile(b_->Local("/big/newdir/n.txt")), "new on A");
  ExpectAgreement();
  EXPECT_EQ(LeaveOutQuestions("/big"), 1u);
}

// Removed: only what is as synchronised goes, a file changed on B stays and
// is named; the service keeps everything; taken back in, the folder returns
// and B's changed file is set aside beside the service's version.
TEST_F(LeftOutTest, ARemovedCopyKeepsChangedFilesAndComesBackWhenTakenIn) {
  const std::size_t from = LogSize();
  // Left out first: the run the change starts must not send it.
  LeaveOutOnB("/big/\n");
  WriteFileAt(b_->Local("/big/sub/f2.txt"), "f2 changed on B, not yet sent");
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(LeaveOutQuestions("/big"), 1u);
  EXPECT_FALSE(Exists(b_->Local("/big/f1.txt")));
  EXPECT_EQ(ReadFile(b_->Local("/big/sub/f2.txt")), "f2 changed on B, not yet sent");
  EXPECT_EQ(RequestsSince(from, "remove"), 0u);
  TreeState service = ServiceTree(*alice_, *service_);
  EXPECT_EQ(service["/big/f1.txt"], FileState("f1"));
  EXPECT_EQ(service["/big/sub/f2.txt"], FileState("f2"));
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(LeaveOutQuestions("/big"), 1u);

  // A rename into the left-out folder is a removal on B only.
  fs::rename(b_->Local("/docs"), b_->Local("/big/docs"));
  Settle(*b_);
  EXPECT_EQ(b_->Sync(), 2);
  EXPECT_EQ(RequestsSince(from, "remove"), 0u);
  EXPECT_EQ(RequestsSince(from, "rename"), 0u);
  EXPECT_TRUE(ServiceTree(*alice_, *service_).count("/docs/d.txt"));

  LeaveOutOnB("");
  EXPECT_EQ(b_->Sync(), 2);
  SyncBoth();
  EXPECT_EQ(ReadFile(b_->Local("/big/f1.txt")), "f1");
  EXPECT_EQ(NamesStartingWith(b_->Local("/big/sub"), "f2.txt.conflict(").size(), 1u);
  ExpectAgreement();
}

}  // namespace
