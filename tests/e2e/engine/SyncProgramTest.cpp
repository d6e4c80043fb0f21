// vessa-sync run as a user runs it, against the real service.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "foundation/Util.h"
#include "store/FileJournal.h"
#include "tests/e2e/engine/TreeState.h"
#include "tests/e2e/engine/EngineFixture.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the vessa-sync program as a child process. Consecutive runs share the same root
// and host name through Args, so a later run sees the state an earlier one left.
class SyncProgramTest : public EngineE2ETest {
 protected:
  // vessa-sync with the password in the environment; its exit code and output.
  int RunSync(std::vector<std::string> args, const std::string& password, std::string& output) {
    // The password travels in the VESSA_PASSWORD environment entry, not on the command line. The
    // call returns the exit code and fills output with what the program printed.
    return RunProgram(VESSA_SYNC_PROGRAM, args, &output, {"VESSA_PASSWORD=" + password});
  }
  std::vector<std::string> Args(const std::string& user, std::vector<std::string> more = {}) {
    // Extra arguments such as {"--once"} or {"--yes"} are appended after these common ones.
    std::vector<std::string> args = {"--root", Root("cli"), "--user", user, "--host-name", "cli-pc",
                                     "--auth-server", service_->AuthUrl()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// The exit code is 0 when the run finished and 1 when it ended unfinished. The 5 MiB file is
// larger than one 4 MiB chunk.
TEST_F(SyncProgramTest, OneRunThenTheExitStatusTellsHowItEnded) {
  ServerUser alice(service_->AuthUrl(), "alice", "alice-pw");
  ASSERT_TRUE(alice.Ready());
  ASSERT_TRUE(alice.PutFile("/hello.txt", "hello from the service", ServerTime(1)));
  ASSERT_TRUE(alice.PutFile("/split.bin", TestBytes(5 * 1024 * 1024, 9), ServerTime(2)));

  std::string output;
  ASSERT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 0) << output;
  EXPECT_EQ(ReadFile(Root("cli") + "/alice/hello.txt"), "hello from the service");
  // Only presence is checked, not order, and each missing line is printed alongside the whole
  // output.
  for (const char* line : {"message: Connecting Auth...\n", "icon: logged in alice\n", "tray: 1 alice\n",
                           "tray: 2 alice\n", "message: Sync finished\n", "icon: logged out\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  EXPECT_NE(output.find("status: " + Local("下载新文件: ") + "/hello.txt\n"), std::string::npos);
  std::string root;
  // After the run, the root read back through CUtil::ReadRootPath must be the one given with
  // --root.
  ASSERT_TRUE(CUtil::ReadRootPath(root));
  EXPECT_EQ(root, Root("cli"));

  // A chunk the transmitter lacks: the run ends unfinished.
  ASSERT_TRUE(alice.PutFile("/later.bin", TestBytes(1000, 10), ServerTime(3)));
  // The 1000-byte file fits in one chunk, so chunks[0] is its only chunk. Renaming that chunk's
  // file leaves the transmitter unable to serve it.
  const std::string chunk = service_->ChunkFile(alice.Describe(alice.ServerPath("/later.bin")).chunks[0].storageId);
  fs::rename(chunk, chunk + ".away");
  // The run cannot fetch the chunk, so it exits 1 and reports tray state 0.
  EXPECT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 1) << output;
  EXPECT_NE(output.find("tray: 0 alice\n"), std::string::npos) << output;
  // The chunk is put back before the next run, so that run can finish.
  fs::rename(chunk + ".away", chunk);
  // The remembered login serves without the password given again.
  EXPECT_EQ(RunProgram(VESSA_SYNC_PROGRAM, {"--once"}, &output), 0) << output;
  EXPECT_EQ(ReadFile(Root("cli") + "/alice/later.bin"), TestBytes(1000, 10));
}

// Exit 2 covers both a declined user change and a failed login. The unaccepted --log-level value
// gives 3, and --help gives 0.
TEST_F(SyncProgramTest, AnotherUserNeedsConsentAndAFailedLoginExitsWithTwo) {
  ASSERT_EQ(service_->Admin({"adduser", "bob", "bob-pw"}), 0);
  std::string output;
  ASSERT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 0) << output;

  const std::string question = "question: " + Local("更换用户？ 原用户数据将不再被自动同步到服务器...");
  // Without --yes the question is answered Cancel, the run exits 2, and no folder for bob is made.
  EXPECT_EQ(RunSync(Args("bob", {"--once"}), "bob-pw", output), 2) << output;
  EXPECT_NE(output.find(question + " -> Cancel\n"), std::string::npos) << output;
  EXPECT_FALSE(Exists(Root("cli") + "/bob"));

  EXPECT_EQ(RunSync(Args("bob", {"--once", "--yes"}), "bob-pw", output), 0) << output;
  EXPECT_NE(output.find(question + " -> OK\n"), std::string::npos) << output;
  EXPECT_TRUE(fs::is_directory(Root("cli") + "/bob"));

  EXPECT_EQ(RunSync(Args("bob", {"--once"}), "not bob's", output), 2) << output;
  EXPECT_NE(output.find("status: " + Local(" 认证失败 ") + "\n"), std::string::npos) << output;
  // An unaccepted value for --log-level makes the program exit with 3.
  EXPECT_EQ(RunProgram(VESSA_SYNC_PROGRAM, {"--log-level", "9"}, &output), 3) << output;
  EXPECT_EQ(RunProgram(VESSA_SYNC_PROGRAM, {"--help"}, &output), 0) << output;
  // rfind with position 0 tests a prefix: the output must begin with the usage line.
  EXPECT_EQ(output.rfind("usage: vessa-sync", 0), 0u) << output;
}

// Both synced files are removed locally, so continuing would delete both on the service as well.
// Without --yes the run exits 1 and the service keeps 2 entries. With --yes the service ends
// empty.
TEST_F(SyncProgramTest, RemovingEverythingIsDeclinedUnlessYesIsGiven) {
  ServerUser alice(service_->AuthUrl(), "alice", "alice-pw");
  ASSERT_TRUE(alice.Ready());
  ASSERT_TRUE(alice.PutFile("/one.txt", "one", ServerTime(1)));
  ASSERT_TRUE(alice.PutFile("/two.txt", "two", ServerTime(2)));
  std::string output;
  ASSERT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 0) << output;
  fs::remove(Root("cli") + "/alice/one.txt");
  fs::remove(Root("cli") + "/alice/two.txt");

  const std::string question = "question: " + Local("本地已删除 2 个文件和文件夹（共 2 个已同步），继续同步将同时删除服务器上的这些文件。确定删除吗？");
  EXPECT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 1) << output;
  EXPECT_NE(output.find(question + " -> Cancel\n"), std::string::npos) << output;
  EXPECT_EQ(alice.List().size(), 2u);

  EXPECT_EQ(RunSync(Args("alice", {"--once", "--yes"}), "alice-pw", output), 0) << output;
  EXPECT_NE(output.find(question + " -> OK\n"), std::string::npos) << output;
  EXPECT_TRUE(alice.List().empty());
}

// Names the service cannot store keep being tried, but each is named to the
// user once, and the run reads "synced except N entries" instead of failing.
TEST_F(SyncProgramTest, EntriesTheServiceRefusesAreNamedOnceAndTheRestFinishes) {
  std::string output;
  ASSERT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 0) << output;
  const std::string folder = Root("cli") + "/alice";
  WriteFile(folder + "/good.txt", "good");
  WriteFile(folder + "/back\\slash.txt", "b");
  WriteFile(folder + "/line\nbreak.txt", "n");
  std::string longPath = folder;
  // Eleven levels of 200-character names make 11 × 201 = 2211 bytes below the user folder,
  // counting each "/", which is past 2048.
  for (int level = 0; level < 11; ++level) longPath += "/" + std::string(200, static_cast<char>('a' + level));
  fs::create_directories(longPath);
  WriteFile(longPath + "/far.txt", "far");
  std::string deepPath = folder;
  // Thirty-four "/d" levels go deeper than the 32 folder levels that are allowed.
  for (int level = 0; level < 34; ++level) deepPath += "/d";
  fs::create_directories(deepPath);
  WriteFile(deepPath + "/deep.txt", "deep");

  ASSERT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 0) << output;
  // Each level "/d" is 2 bytes, so the first 64 bytes name the folder 32 levels down, the one
  // whose content is left out.
  const std::string deepFolder = deepPath.substr(folder.size(), 2 * 32);  // the 32nd level: its content is left out
  const std::vector<std::string> named = {
      "/back\\slash.txt" + Local("（名称中含有反斜杠“\\”）"),
      "/line?break.txt" + Local("（名称中含有控制字符（如换行））"),
      longPath.substr(folder.size(), 11 * 201) + Local("（路径长度超过 2048 字节）"),  // its file goes with it
      deepFolder + Local("（文件夹层次超过 32 层，其中的内容未同步）"),
  };
  for (const std::string& entry : named) {
    const std::string line = "balloon: alice: " + Local("无法同步: ") + entry + "\n";
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
    // When find and rfind agree, the line appears exactly once.
    EXPECT_EQ(output.find(line), output.rfind(line)) << "named more than once: " << line;
  }
  EXPECT_NE(output.find("tray: 2 alice - " + Local("已同步，4 个项目除外") + "\n"), std::string::npos) << output;
  EXPECT_EQ(output.find(Local("服务器信息")), std::string::npos) << output;
  ServerUser alice(service_->AuthUrl(), "alice", "alice-pw");
  ASSERT_TRUE(alice.Ready());
  EXPECT_EQ(alice.List().count(CFileJournal::ToKey(alice.ServerPath("/good.txt"))), 1u);
  std::string log;
  for (const std::string& file : FilesBelow(Root("cli") + "/.log")) log += ReadFile(file);
  EXPECT_NE(log.find("Fail to upload a file {/back\\slash.txt}"), std::string::npos);
  EXPECT_NE(log.find("Leave {/line?break.txt} out of the synchronisation: its name holds a control character"),
            std::string::npos);
  EXPECT_NE(log.find("out of the synchronisation: its content lies deeper than 32 folder levels"), std::string::npos);

  // No output line may start with "break". That shows the newline in the file name never split a
  // notice, because the name is printed with "?" in its place.
  for (std::size_t at = 0; (at = output.find('\n', at)) != std::string::npos; ++at) {
    EXPECT_NE(output.compare(at + 1, 5, "break"), 0) << "a notice broke its line";
  }
}

// The percentages of the progress lines a terminal was shown, in order.
std::vector<int> ProgressPercents(const std::string& screen, std::string& lastLine) {
  // A terminal line is redrawn after "\r\033[K", a carriage return followed by erase-line. The
  // text runs up to the next \r or \n. Only "Uploading " lines count, and atoi reads the number
  // after " (" in each one. For example, "... (37%" gives 37. A redraw identical to the previous
  // one is skipped. lastLine is left holding the final Uploading line.
  std::vector<int> percents;
  const std::string redraw = "\r\033[K";
  for (std::size_t at = screen.find(redraw); at != std::string::npos; at = screen.find(redraw, at + 1)) {
    const std::size_t begin = at + redraw.size();
    const std::string line = screen.substr(begin, screen.find_first_of("\r\n", begin) - begin);
    if (line.rfind("Uploading ", 0) != 0) continue;
    const std::size_t open = line.find(" (");
    if (open != std::string::npos && line != lastLine) percents.push_back(std::atoi(line.c_str() + open + 2));
    lastLine = line;
  }
  return percents;
}

TEST_F(SyncProgramTest, ATerminalSeesTheProgressLineMoveAndAPipeNoControlCharacter) {
  std::string output;
  ASSERT_EQ(RunSync(Args("alice", {"--once"}), "alice-pw", output), 0) << output;

  // script(1) gives vessa-sync a pseudo-terminal for its output.
  WriteFile(Root("cli") + "/alice/big.bin", TestBytes(200 << 20, 4));
  // No password or --user is given, so this run depends on the login stored by the run above.
  const std::string command = std::string(VESSA_SYNC_PROGRAM) + " --once";
  // script -qefc runs the command on a pseudo-terminal and passes on its exit code. Its typescript
  // goes to /dev/null, so output holds only what the terminal showed.
  ASSERT_EQ(RunProgram("/usr/bin/script", {"-qefc", command, "/dev/null"}, &output), 0) << output;
  std::string lastLine;
  const std::vector<int> percents = ProgressPercents(output, lastLine);
  // At least two distinct redraws, in non-decreasing order and rising overall, show the line moved
  // during the 200 MiB upload.
  ASSERT_GE(percents.size(), 2u) << output;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << output;
  EXPECT_LT(percents.front(), percents.back()) << output;
  EXPECT_NE(lastLine.find("1 files, "), std::string::npos) << lastLine;
  EXPECT_NE(lastLine.find("/200.0 MiB ("), std::string::npos) << lastLine;
  EXPECT_NE(output.find("Synchronised"), std::string::npos) << output;
  EXPECT_EQ(output.find("tray: "), std::string::npos) << "plain lines on a terminal: " << output;

  WriteFile(Root("cli") + "/alice/big2.bin", TestBytes(100 << 20, 5));
  // Here the output goes to a pipe. Plain "tray:" lines appear, and the loop below rejects any
  // byte below 0x20 except newline, such as \r or ESC.
  ASSERT_EQ(RunProgram(VESSA_SYNC_PROGRAM, {"--once"}, &output), 0) << output;
  EXPECT_NE(output.find("tray: 2 alice\n"), std::string::npos) << output;
  for (const char c : output) {
    ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "control character " << int(c) << " in " << output;
  }
}

// SIGINT is Ctrl-C; SIGTERM is how a user unit is stopped.
TEST_F(SyncProgramTest, WithoutOnceItRunsUntilASignalThenLogsOut) {
  // Without --once the program keeps running. "tray: 2 alice" marks a finished run, after which
  // the signal must end it with exit 0 and a logout line.
  for (const int signal : {SIGINT, SIGTERM}) {
    ChildProgram sync;
    ASSERT_TRUE(sync.Start(VESSA_SYNC_PROGRAM, Args("alice"), {"VESSA_PASSWORD=alice-pw"}));
    ASSERT_TRUE(sync.WaitForOutput("tray: 2 alice\n")) << sync.Output();
    sync.Signal(signal);
    EXPECT_EQ(sync.Wait(), 0) << signal << sync.Output();
    EXPECT_NE(sync.Output().find("icon: logged out\n"), std::string::npos) << signal << sync.Output();
  }
}

}  // namespace
