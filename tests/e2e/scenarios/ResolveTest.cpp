// A conflict settled by the user on one computer: the choice reaches the
// service and the other computer, and a choice that could lose a version is
// refused with nothing touched.
#include <filesystem>

#include "engine/ConflictChoice.h"
#include "tests/e2e/scenarios/ScenarioFixture.h"

namespace {

namespace fs = std::filesystem;

class ResolveTest : public ScenarioTest {
 protected:
  // A's text keeps `rel`, B's becomes its one conflict copy, on both
  // computers and the service. The copy's root-relative path.
  std::string MakeConflict(const std::string& rel) {
    WriteFileAt(a_->Local(rel), "the first text");
    SyncBoth();
    WriteFileAt(a_->Local(rel), "A's text");
    Settle(*a_);
    EXPECT_EQ(a_->Sync(), 2);
    WriteFileAt(b_->Local(rel), "B's text");
    SyncBoth();
    SyncBoth();  // A takes in the copy B sent
    const fs::path path(rel);
    const auto names = NamesStartingWith(b_->Local(path.parent_path().string()), path.filename().string() + ".conflict(");
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : (path.parent_path() / names[0]).string();
  }
  // The worker's answer: 1 carried out, 0 refused (-1 none).
  long Resolve(TestEngine& engine, const std::string& path, ConflictChoice choice) {
    const std::size_t earlier = engine.sink().CountPosts(TestEngine::kWindow, WM_WORK_RESOLVE_DONE);
    if (!engine.work().RequestResolve(path, choice, TestEngine::kWindow)) return -1;
    return engine.sink().WaitForPost(TestEngine::kWindow, WM_WORK_RESOLVE_DONE, 120000, earlier);
  }
  bool Told(TestEngine& engine, int state, const char* utf8, const std::string& rel) {
    return engine.sink().Count("resolved: " + std::to_string(state) + " " + Local(utf8) + rel) == 1;
  }
};

TEST_F(ResolveTest, EachChoiceEndsTheSameOnBothComputersAndTheService) {
  struct Case {
    ConflictChoice choice;
    const char* rel;
    const char* kept;  // at the original name
    bool copyStays;
    const char* told;
  };
  for (const Case& c : {Case{ConflictChoice::kMine, "/docs/mine.txt", "B's text", false, "已保留本机的版本: "},
                        Case{ConflictChoice::kTheirs, "/theirs.txt", "A's text", false, "已保留服务器的版本: "},
                        Case{ConflictChoice::kBoth, "/both.txt", "A's text", true, "两个版本都已保留: "}}) {
    SCOPED_TRACE(ConflictChoiceName(c.choice));
    const std::string copy = MakeConflict(c.rel);
    ASSERT_FALSE(copy.empty());
    // The absolute path, as the desktop and the file managers give it.
    ASSERT_EQ(Resolve(*b_, b_->Local(copy), c.choice), 1);
    EXPECT_TRUE(Told(*b_, 1, c.told, c.choice == ConflictChoice::kBoth ? copy : std::string(c.rel)));
    SyncBoth();
    ExpectAgreement();
    for (TestEngine* engine : {a_.get(), b_.get()}) {
      EXPECT_EQ(ReadFile(engine->Local(c.rel)), c.kept) << engine->UserFolder();
      EXPECT_EQ(Exists(engine->Local(copy)), c.copyStays) << engine->UserFolder();
      if (c.copyStays) {
        EXPECT_EQ(ReadFile(engine->Local(copy)), "B's text");
      }
    }
  }
}

TEST_F(ResolveTest, AChoiceThatCouldLoseAVersionIsRefusedAndNothingIsTouched) {
  const std::string copy = MakeConflict("/plan.txt");
  ASSERT_FALSE(copy.empty());
  // The original was changed again after the conflict: mine would overwrite
  // it. (Paused, B sends nothing before the choice is asked.)
  b_->work().SetPaused(true);
  WriteFileAt(b_->Local("/plan.txt"), "B's later text");
  ASSERT_EQ(Resolve(*b_, copy, ConflictChoice::kMine), 0);
  EXPECT_TRUE(Told(*b_, 0, "原文件在冲突之后又有改动，未覆盖（两个版本都保留）: ", "/plan.txt"));
  EXPECT_EQ(ReadFile(b_->Local("/plan.txt")), "B's later text");
  EXPECT_EQ(ReadFile(b_->Local(copy)), "B's text");

  struct Bad {
    std::string path;
    const char* told;
    std::string shown;
  };
  WriteFileAt(b_->Local("/orphan.txt.conflict(2024-01-02-03-04-05-006)"), "no original");
  for (const Bad& bad : {Bad{"/plan.txt", "不是冲突副本: ", "/plan.txt"},
                         Bad{"plan.txt.conflict(2024-01-02-03-04-05-00x)", "不是冲突副本: ",
                             "/plan.txt.conflict(2024-01-02-03-04-05-00x)"},
                         Bad{"/gone.txt.conflict(2024-01-02-03-04-05-006)", "冲突副本不存在: ",
                             "/gone.txt.conflict(2024-01-02-03-04-05-006)"},
                         Bad{"/orphan.txt.conflict(2024-01-02-03-04-05-006)", "找不到原文件: ", "/orphan.txt"},
                         Bad{"/../b/alice/plan.txt.conflict(2024-01-02-03-04-05-006)", "不是同步文件夹中的路径: ",
                             "/../b/alice/plan.txt.conflict(2024-01-02-03-04-05-006)"}}) {
    SCOPED_TRACE(bad.path);
    EXPECT_EQ(Resolve(*b_, bad.path, ConflictChoice::kTheirs), 0);
    EXPECT_TRUE(Told(*b_, 0, bad.told, bad.shown));
  }
  EXPECT_TRUE(Exists(b_->Local("/orphan.txt.conflict(2024-01-02-03-04-05-006)")));
  b_->work().SetPaused(false);
  SyncBoth();
  ExpectAgreement();
  EXPECT_EQ(ReadFile(a_->Local("/plan.txt")), "B's later text");
  EXPECT_EQ(ReadFile(a_->Local(copy)), "B's text");
}

}  // namespace
