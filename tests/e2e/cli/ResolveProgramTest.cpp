// vessa-sync --resolve as a user runs it: real conflicts with the real
// service, settled from the command line.
#include <filesystem>

#include "tests/e2e/engine/EngineFixture.h"
#include "tests/e2e/engine/TreeState.h"

namespace {

namespace fs = std::filesystem;

// alice_ acts on the service directly, independent of the program under test, to make changes and
// read the service's tree.
class ResolveProgramTest : public EngineE2ETest {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    alice_ = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
    ASSERT_TRUE(alice_->Ready());
  }
  std::string Folder() const { return Root("cli") + "/alice"; }
  // This returns the program's exit code and fills `output` with what the program wrote.
  int Run(std::vector<std::string> more, std::string& output) {
    std::vector<std::string> args = {"--root", Root("cli"), "--user", "alice", "--host-name", "cli-pc",
                                     "--auth-server", service_->AuthUrl()};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(VESSA_SYNC_PROGRAM, args, &output, {"VESSA_PASSWORD=alice-pw"});
  }
  // `rel` changed here and on the service since the last run: after a run
  // the service's text holds the name and this computer's is the copy. The
  // copy's name.
  std::string MakeConflict(const std::string& rel, int64_t time) {
    std::string output;
    // The first run takes in "the first text". Then the service gets a later time and text while
    // the local file changes too, so the second run meets a change on both sides.
    EXPECT_TRUE(alice_->PutFile(rel, "the first text", ServerTime(time)));
    EXPECT_EQ(Run({"--once"}, output), 0) << output;
    EXPECT_TRUE(alice_->ChangeFile(rel, "the service's text", ServerTime(time + 1)));
    WriteFile(Folder() + rel, "this computer's text");
    EXPECT_EQ(Run({"--once"}, output), 0) << output;
    // The leading '/' is stripped: "/mine.txt" looks for names starting "mine.txt.conflict(". An
    // empty return tells the caller that no single copy was found.
    const auto copies = NamesStartingWith(Folder(), rel.substr(1) + ".conflict(");
    EXPECT_EQ(copies.size(), 1u) << output;
    return copies.empty() ? std::string() : copies[0];
  }
  // What the service holds at `rel` (TreeState's form), "" when nothing.
  std::string ServiceState(const std::string& rel) {
    // ServiceTree maps each path on the service to its state.
    const TreeState tree = ServiceTree(*alice_, *service_);
    const auto found = tree.find(rel);
    return found == tree.end() ? std::string() : found->second;
  }

  std::unique_ptr<ServerUser> alice_;
};

TEST_F(ResolveProgramTest, TheChoiceIsCarriedOutHereAndOnTheServiceAndTold) {
  struct Case {
    const char* rel;
    const char* choice;
    bool absolute;
    const char* kept;
    const char* told;
  };
  // `time += 10` gives each case its own times: 20 and 21 for the first case, 30 and 31 for the
  // second.
  int64_t time = 10;
  for (const Case& c : {Case{"/mine.txt", "mine", false, "this computer's text", "已保留本机的版本: "},
                        Case{"/theirs.txt", "theirs", true, "the service's text", "已保留服务器的版本: "}}) {
    SCOPED_TRACE(c.choice);
    const std::string copy = MakeConflict(c.rel, time += 10);
    ASSERT_FALSE(copy.empty());
    // Before resolving, the copy had been uploaded like any other file.
    ASSERT_EQ(ServiceState("/" + copy), FileState("this computer's text")) << "the copy went to the service";
    std::string output;
    // Relative to the user folder, or absolute.
    EXPECT_EQ(Run({"--resolve", c.absolute ? Folder() + "/" + copy : copy, c.choice}, output), 0) << output;
    // The success line is the localised text followed by the original's path relative to the user
    // folder.
    EXPECT_NE(output.find("resolved: " + Local(c.told) + c.rel + "\n"), std::string::npos) << output;
    EXPECT_EQ(ReadFile(Folder() + c.rel), c.kept);
    EXPECT_FALSE(Exists(Folder() + "/" + copy));
    EXPECT_EQ(ServiceState(c.rel), FileState(c.kept));
    EXPECT_EQ(ServiceState("/" + copy), "") << "the copy is gone from the service";
  }
}

TEST_F(ResolveProgramTest, ARefusedOrMalformedChoiceSaysWhyAndChangesNothing) {
  const std::string copy = MakeConflict("/plan.txt", 10);
  ASSERT_FALSE(copy.empty());
  std::string output;
  // Exit code 4 marks a refused choice: here the name given is the original, not a copy.
  EXPECT_EQ(Run({"--resolve", "plan.txt", "mine"}, output), 4) << output;
  EXPECT_NE(output.find("error: " + Local("不是冲突副本: ") + "/plan.txt\n"), std::string::npos) << output;
  // Once the original is removed, the copy has nothing to settle against, so the copy is left as
  // it was.
  fs::remove(Folder() + "/plan.txt");
  EXPECT_EQ(Run({"--resolve", copy, "mine"}, output), 4) << output;
  EXPECT_NE(output.find("error: " + Local("找不到原文件: ") + "/plan.txt\n"), std::string::npos) << output;
  EXPECT_EQ(ReadFile(Folder() + "/" + copy), "this computer's text");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--resolve", copy}, {"--resolve", copy, "maybe"}, {"--resolve", "", "both"}}) {
    // Exit code 3 marks malformed arguments: a missing choice, an unknown choice, or an empty
    // path.
    EXPECT_EQ(Run(args, output), 3) << output;
    EXPECT_NE(output.find("--resolve needs a conflict copy and mine, theirs or both"), std::string::npos) << output;
  }
  EXPECT_TRUE(Exists(Folder() + "/" + copy));
}

}  // namespace
