// vessa-sync as a file manager's extension reaches it: the local socket of
// the real client, syncing a real folder with the real service.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/Config.h"
#include "platform/LocalSocket.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "tests/support/FakeOpener.h"
#include "tests/support/LinePeer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The name has the conflict-copy form of report.docx, so the client reports it as a conflict,
// offers resolve in its menu, and offers show_conflicts on report.docx.
constexpr const char* kConflictCopy = "report.docx.conflict(2024-01-02-03-04-05-006)";

// Each helper builds its command line from Args, so the first run and the long-running client
// share the same root, user, host name and service.
class FileManagerSocketTest : public EngineE2ETest {
 protected:
  // The tests create their entries here before FirstRun, so that the first run takes them in.
  std::string Folder() const { return Root("cli") + "/alice"; }
  std::string Socket() const { return platform::FileManagerSocketPath(); }
  // `more` goes after the fixed options. For example, Args({"--once", "--yes"}) gives the eight
  // fixed words followed by "--once" and "--yes".
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--root", Root("cli"), "--user", "alice", "--host-name", "cli-pc",
                                     "--auth-server", service_->AuthUrl()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // One run over the folder made beforehand (taking it in is a question).
  void FirstRun() {
    std::string output;
    // The password comes from the environment. A nonzero exit fails the test and prints what the
    // program wrote.
    ASSERT_EQ(RunProgram(VESSA_SYNC_PROGRAM, Args({"--once", "--yes"}), &output, {"VESSA_PASSWORD=alice-pw"}), 0)
        << output;
  }
  // This starts the client without --once, so it keeps running. The callers wait for its tray line
  // before they connect to the socket.
  bool StartSync(ChildProgram& sync, std::vector<std::string> more = {}) {
    return sync.Start(VESSA_SYNC_PROGRAM, Args(std::move(more)), {"VESSA_PASSWORD=alice-pw"});
  }
  // Waits until `sync` has printed `text` `count` times.
  static bool WaitForCount(ChildProgram& sync, const std::string& text, std::size_t count, int timeoutMs = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The count covers the whole output gathered so far, so a caller can pass a count taken
    // earlier plus one and wait only for a new occurrence.
    while (Occurrences(sync.Output(), text) < count) {
      if (Clock::now() >= end) return false;
      // The 100 ms wait only pulls in new output; the loop condition decides when waiting is over.
      sync.WaitForOutput("\x01", 100);  // reads what came meanwhile
    }
    return true;
  }
  static std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Each search resumes one character past the last match, so overlapping matches count: "aaa"
    // holds "aa" twice.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  static bool IsStatusOf(const std::string& line, const std::string& path) {
    // The ':' in front of the path makes the match cover the whole path, and the size check rules
    // out a line that is nothing but the tail.
    const std::string tail = ":" + path;
    return line.rfind("STATUS:", 0) == 0 && line.size() > tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  }
  // Asks until the entry reads `state` (the client is working on it): that
  // answer, else the last one. Lines about other entries that come meanwhile
  // are passed over.
  static std::string Reach(LinePeer& peer, const std::string& path, const std::string& state,
                           int timeoutMs = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line = "(no answer)";
    // The loop ends on the exact line for `state` or at the deadline. The first pass sleeps 0 ms
    // because `line` still holds the placeholder; later passes wait 100 ms between questions.
    while (Clock::now() < end && line != "STATUS:" + state + ":" + path) {
      std::this_thread::sleep_for(std::chrono::milliseconds(line == "(no answer)" ? 0 : 100));
      if (!peer.Send("STATUS:" + path)) return "(gone)";
      do {
        // Pushed lines about other entries, and REREAD lines, are read and dropped until a status
        // line for `path` arrives.
        if (!peer.Next(line)) return "(no answer)";
      } while (!IsStatusOf(line, path));
    }
    return line;
  }
  // The settings vessa-sync keeps for the root "cli".
  std::string Setting(const char* key) {
    CConfig config;
    // This reads the client's settings database directly. "(unreadable)" makes a failed Init or
    // Load show up as an unequal value in the check.
    return config.Init(Root("cli") + "/.db/client.db") && config.Load() ? config.Get(key) : "(unreadable)";
  }
  void SetUploadLimit(const std::string& kbps) {
    CConfig config;
    ASSERT_TRUE(config.Init(Root("cli") + "/.db/client.db") && config.Load());
    config.Set(CConfig::kUploadLimit, kbps);
    // The limit is stored before the client starts, so the running client works with it from the
    // beginning.
    ASSERT_TRUE(config.StoreTransfer());
  }
};

TEST_F(FileManagerSocketTest, TheRunningClientAnswersStatesAndPushesChanges) {
  fs::create_directories(Folder() + "/docs");
  WriteFile(Folder() + "/synced.txt", "in step");
  WriteFile(Folder() + "/docs/a.txt", "a");
  WriteFile(Folder() + "/.vessaignore", "*.tmp\n");
  WriteFile(Folder() + "/draft.tmp", "never travels");
  WriteFile(Folder() + "/report.docx", "report");
  WriteFile(Folder() + "/" + kConflictCopy, "the other version");
  FirstRun();
  // At 64 kB/s the 512 KiB file below takes about 524288 / 65536 = 8 s, which is long enough to
  // see the queued and in-flight states.
  SetUploadLimit("64");  // kB/s: a file in flight stays in flight for a while

  ChildProgram sync;
  // With one lane, the files are sent one after another, so the second one has to queue.
  ASSERT_TRUE(StartSync(sync, {"--lanes", "1"}));
  ASSERT_TRUE(sync.WaitForOutput("tray: 2 alice\n")) << sync.Output();
  LinePeer peer;
  ASSERT_TRUE(peer.Connect(Socket()));
  EXPECT_EQ(peer.Ask("VERSION:1"), "VERSION:1:vessa-sync");
  // The files made before FirstRun read synced, while the rule match and the rules file read
  // ignored. The conflict-named file reads conflict, and a path that never existed reads none.
  const std::pair<std::string, std::string> states[] = {
      {"/synced.txt", "synced"},
      {"/docs", "synced"},
      {"/docs/a.txt", "synced"},
      {"/draft.tmp", "ignored"},
      {"/.vessaignore", "ignored"},
      {"/" + std::string(kConflictCopy), "conflict"},
      {"/report.docx", "synced"},
      {"/never-made.txt", "none"},
  };
  for (const auto& [rel, state] : states) {
    EXPECT_EQ(peer.Ask("STATUS:" + Folder() + rel), "STATUS:" + state + ":" + Folder() + rel) << rel;
  }
  // These paths lie outside the user folder: a file beside it, the root, and a system file. The
  // check passes only if the line Ask reads is the synced.txt answer, so an answer to an outside
  // path arriving ahead of it shows up as a failure.
  for (const std::string& outside : {Root("cli") + "/other.txt", Root("cli"), std::string("/etc/passwd")}) {
    ASSERT_TRUE(peer.Send("STATUS:" + outside));
    EXPECT_EQ(peer.Ask("STATUS:" + Folder() + "/synced.txt"), "STATUS:synced:" + Folder() + "/synced.txt")
        << "an answer for " << outside;
  }

  // One lane, held by a large file at 64 kB/s: the small one waits its turn as changed.
  WriteFile(Folder() + "/a-large.bin", TestBytes(512 << 10, 3));
  WriteFile(Folder() + "/b-small.txt", "small");
  // The small file waits behind the large one, so it reads changed while the large one reads
  // syncing.
  EXPECT_EQ(Reach(peer, Folder() + "/b-small.txt", "changed"), "STATUS:changed:" + Folder() + "/b-small.txt");
  EXPECT_EQ(Reach(peer, Folder() + "/a-large.bin", "syncing"), "STATUS:syncing:" + Folder() + "/a-large.bin");
  // Asked about, it is told when it changes, without asking again.
  const std::vector<std::string> pushed = peer.Until("STATUS:synced:" + Folder() + "/b-small.txt", 60000);
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(peer.Ask("STATUS:" + Folder() + "/a-large.bin"), "STATUS:synced:" + Folder() + "/a-large.bin");

  // A change of a file in step is told too.
  ASSERT_EQ(peer.Ask("STATUS:" + Folder() + "/synced.txt"), "STATUS:synced:" + Folder() + "/synced.txt");
  WriteFile(Folder() + "/synced.txt", "changed here");
  std::string line;
  // REREAD lines and lines about other entries are skipped.
  do {
    ASSERT_TRUE(peer.Next(line, 60000)) << "no push for synced.txt";
  } while (line.rfind("REREAD:", 0) == 0 || line.find(Folder() + "/synced.txt") == std::string::npos);
  // Depending on timing, the first push comes while the upload runs or after it ends, so either
  // state is accepted.
  EXPECT_TRUE(line == "STATUS:syncing:" + Folder() + "/synced.txt" || line == "STATUS:synced:" + Folder() + "/synced.txt")
      << line;
  // A new entry of a folder it watches makes it read the folder again.
  WriteFile(Folder() + "/c-new.txt", "new");
  EXPECT_FALSE(peer.Until("REREAD:" + Folder(), 60000).empty());

  // SIGTERM lets the client end normally: it exits with 0 and removes its socket file. A SIGKILL
  // leaves the file behind, as the test further down shows.
  sync.Signal(SIGTERM);
  EXPECT_EQ(sync.Wait(), 0) << sync.Output();
  EXPECT_FALSE(Exists(Socket())) << "the socket file stays after the client ended";
}

TEST_F(FileManagerSocketTest, MenusAndCommandsOfTheRunningClient) {
  fs::create_directories(Folder() + "/docs");
  WriteFile(Folder() + "/docs/a.txt", "a");
  WriteFile(Folder() + "/report.docx", "report");
  WriteFile(Folder() + "/" + kConflictCopy, "the other version");
  FirstRun();
  FakeOpener opener;
  ChildProgram sync;
  ASSERT_TRUE(StartSync(sync));
  ASSERT_TRUE(sync.WaitForOutput("tray: 2 alice\n")) << sync.Output();
  LinePeer peer;
  ASSERT_TRUE(peer.Connect(Socket()));

  // These are the expected command ids in menu order; the empty path is the user folder itself.
  // Only the folder offers leave_out, and only the conflict copy offers resolve.
  const std::pair<std::string, std::vector<std::string>> menus[] = {
      {"/report.docx", {"open_web", "show_conflicts", "sync_now"}},
      {"/" + std::string(kConflictCopy), {"open_web", "show_conflicts", "resolve", "sync_now"}},
      {"/docs", {"open_web", "leave_out", "sync_now"}},
      {"", {"open_web", "sync_now"}},
  };
  for (const auto& [rel, commands] : menus) {
    ASSERT_TRUE(peer.Send("MENU:" + Folder() + rel));
    const std::vector<std::string> lines = peer.Until("MENU_END:" + Folder() + rel);
    std::vector<std::string> got;
    for (const std::string& item : lines) {
      // The substring starts after the 10 characters of "MENU_ITEM:" and ends at the next ':'. For
      // example, "MENU_ITEM:sync_now:..." gives "sync_now".
      if (item.rfind("MENU_ITEM:", 0) == 0) got.push_back(item.substr(10, item.find(':', 10) - 10));
    }
    EXPECT_EQ(got, commands) << rel;
  }

  ASSERT_TRUE(peer.Send("COMMAND:show_conflicts:" + Folder() + "/report.docx"));
  // FakeOpener records each open request. show_conflicts on report.docx opens the user folder.
  EXPECT_EQ(opener.WaitForCalls(1), std::vector<std::string>{"[" + Folder() + "]"});
  // Without a window, resolving is left to the user, who is told how.
  ASSERT_TRUE(peer.Send("COMMAND:resolve:" + Folder() + "/" + kConflictCopy));
  EXPECT_TRUE(sync.WaitForOutput("message: no dialog here: run vessa-sync --resolve '" + Folder() + "/" +
                                 kConflictCopy + "' mine|theirs|both\n"))
      << sync.Output();
  EXPECT_TRUE(Exists(Folder() + "/" + kConflictCopy));
  // The tray lines already printed are counted, so the wait below needs a run started by sync_now
  // rather than an earlier one.
  const std::size_t runs = Occurrences(sync.Output(), "tray: 1 alice\n");
  ASSERT_TRUE(peer.Send("COMMAND:sync_now:" + Folder()));
  EXPECT_TRUE(WaitForCount(sync, "tray: 1 alice\n", runs + 1)) << sync.Output();

  ASSERT_TRUE(peer.Send("COMMAND:leave_out:" + Folder() + "/docs"));
  // Leaving out /docs makes the folder and everything below it read leftout. The setting then
  // holds the normalised folder, one per line.
  EXPECT_EQ(Reach(peer, Folder() + "/docs", "leftout"), "STATUS:leftout:" + Folder() + "/docs");
  EXPECT_EQ(peer.Ask("STATUS:" + Folder() + "/docs/a.txt"), "STATUS:leftout:" + Folder() + "/docs/a.txt");
  EXPECT_EQ(Setting(CConfig::kLeftOutFolders), "/docs\n");
  sync.Signal(SIGTERM);
  EXPECT_EQ(sync.Wait(), 0) << sync.Output();
}

TEST_F(FileManagerSocketTest, AnExtensionStartedFirstIsAnsweredOnceTheClientRuns) {
  fs::create_directories(Folder());
  WriteFile(Folder() + "/synced.txt", "in step");
  FirstRun();
  LinePeer peer;
  // No client runs yet, so there is no socket to connect to.
  EXPECT_FALSE(peer.Connect(Socket())) << "nothing serves yet";
  ChildProgram sync;
  // The start is delayed 500 ms so that ConnectWithin first retries against a missing socket. The
  // join comes before any assertion so that the thread no longer touches `sync` when the test may
  // end.
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the extension tries meanwhile
    StartSync(sync);
  });
  const bool connected = peer.ConnectWithin(Socket(), 30000);
  starter.join();
  ASSERT_TRUE(connected) << sync.Output();
  EXPECT_EQ(peer.Ask("VERSION:1"), "VERSION:1:vessa-sync");
  EXPECT_EQ(Reach(peer, Folder() + "/synced.txt", "synced"), "STATUS:synced:" + Folder() + "/synced.txt");

  // Killed, the client leaves its socket file; the next one replaces it.
  sync.Signal(SIGKILL);
  sync.Wait();
  EXPECT_TRUE(peer.ClosedWithin(5000));
  EXPECT_TRUE(Exists(Socket()));
  // The stale socket file is left in place, but nothing listens on it.
  EXPECT_FALSE(peer.Connect(Socket()));
  ChildProgram again;
  ASSERT_TRUE(StartSync(again));
  ASSERT_TRUE(peer.ConnectWithin(Socket(), 30000)) << again.Output();
  EXPECT_EQ(Reach(peer, Folder() + "/synced.txt", "synced"), "STATUS:synced:" + Folder() + "/synced.txt") << again.Output();
}

TEST_F(FileManagerSocketTest, ALongLineAndAPeerThatNeverReadsDoNotStallTheClient) {
  ChildProgram sync;
  ASSERT_TRUE(StartSync(sync));
  ASSERT_TRUE(sync.WaitForOutput("tray: 2 alice\n")) << sync.Output();
  LinePeer peer;
  ASSERT_TRUE(peer.Connect(Socket()));
  // The 100000-character line is sent without awaiting an answer. Asking VERSION afterwards shows
  // that the same connection still works.
  ASSERT_TRUE(peer.Send("STATUS:" + Folder() + "/" + std::string(100000, 'x')));
  EXPECT_EQ(peer.Ask("VERSION:1"), "VERSION:1:vessa-sync") << "the long line is dropped, the connection stays";

  LinePeer sleeper;
  ASSERT_TRUE(sleeper.Connect(Socket()));
  // The sleeper sends menu requests and never reads the answers. The client must drop it, and the
  // other peer must still be answered within 5 s.
  EXPECT_TRUE(sleeper.FloodUntilDropped("MENU:" + Folder(), 60000));
  EXPECT_EQ(peer.Ask("VERSION:1", 5000), "VERSION:1:vessa-sync");

  WriteFile(Folder() + "/after.txt", "the client still syncs");
  EXPECT_EQ(Reach(peer, Folder() + "/after.txt", "synced"), "STATUS:synced:" + Folder() + "/after.txt") << sync.Output();
  sync.Signal(SIGTERM);
  EXPECT_EQ(sync.Wait(), 0) << sync.Output();
}

}  // namespace
