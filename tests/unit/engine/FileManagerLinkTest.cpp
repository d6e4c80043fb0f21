// The file-manager link over a real socket, answering from a real status
// block, a scope built here and entries on disk: the states, the menus, the
// commands and the pushes.
#include "engine/FileManagerLink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "store/FileCache.h"
#include "store/Sharedfilestatus.h"
#include "store/SyncScope.h"
#include "tests/support/LinePeer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A name in conflict-copy form beside "report.docx"; the state, menu and command tests treat both
// files by this relation.
constexpr const char* kConflictCopy = "report.docx.conflict(2024-01-02-03-04-05-006)";

// Holds the link's thread in a command while the test makes changes.
class Gate {
 public:
  // Resets passing_ too, so WaitForPasser waits for a new arrival rather than one from an earlier
  // closing.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    passing_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Waits while the gate is closed.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_) return;
    passing_ = true;
    arrived_.notify_all();
    opened_.wait(lock, [this] { return open_; });
  }
  void WaitForPasser() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return passing_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_, opened_;
  bool open_ = true;
  bool passing_ = false;
};

class FileManagerLinkTest : public testing::Test {
 protected:
  // Files on disk, a scope ignoring "*.tmp" and leaving out "/big", and block entries whose
  // numbers the state test reads as 1 changed, 2 syncing, 3 synced and 4 refused. "/unknown.txt"
  // and "/plain/x.txt" get no block entry, and "Mixed Case.TXT" is entered in lower case.
  void SetUp() override {
    fs::create_directories(root_ + "/plain");
    fs::create_directories(root_ + "/team");
    fs::create_directories(root_ + "/big/inner");
    for (const char* file : {"/synced.txt", "/changed.txt", "/syncing.bin", "/bad\\name.txt", "/unknown.txt",
                             "/a.tmp", "/report.docx", "/Mixed Case.TXT", "/a:b.txt", "/plain/x.txt",
                             "/team/.vessashare", "/big/inner/y.txt", "/refused-silently.txt"}) {
      WriteFile(root_ + file, "x");
    }
    WriteFile(root_ + "/" + kConflictCopy, "y");
    SetScope(CIgnoreRules("*.tmp\n", false), {"/big"});

    ASSERT_EQ(block_.Create(blockName_), 1);
    // The observer is set before any Update, so the link hears of every change made here.
    block_.SetObserver(link_.Observer());
    block_.Clear();
    const std::pair<const char*, int32_t> statuses[] = {
        {"/synced.txt", 3},     {"/changed.txt", 1},   {"/syncing.bin", 2},      {"/bad\\name.txt", 4},
        {"/a.tmp", 3},          {"/report.docx", 3},   {"/mixed case.txt", 3},   {"/a:b.txt", 1},
        {"/plain", 3},          {"/team", 3},          {"/refused-silently.txt", 4},
        {"/report.docx.conflict(2024-01-02-03-04-05-006)", 3},
    };
    for (const auto& [rel, status] : statuses) ASSERT_EQ(block_.Update(root_ + rel, status, -1, -1), 1) << rel;
    // The link serves only once the scope and block are ready; the VERSION exchange shows the peer
    // is connected and that the name given at construction is reported.
    ASSERT_EQ(link_.Serve(socket_), platform::CLineServer::Start::kServing);
    ASSERT_TRUE(peer_.Connect(socket_));
    ASSERT_EQ(peer_.Ask("VERSION:1"), "VERSION:1:vessa-test");
  }
  // Stopping first keeps the link from reading the block while it is unlinked; unlinking lets the
  // next test create the block anew.
  void TearDown() override {
    link_.Stop();
    platform::CSharedMemory::Unlink(blockName_);
  }

  // The link reads the scope on its own thread through sources.scope, so swapping in a new const
  // scope is guarded by mutex_.
  void SetScope(CIgnoreRules rules, std::vector<std::string> leftOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    scope_ = std::make_shared<const CSyncScope>(std::move(rules), std::move(leftOut));
  }
  // Hands back and empties what was recorded, so each check sees only actions since the last call.
  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(actions_, {});
  }
  void Record(const std::string& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(action);
  }
  CFileManagerLink::Sources Sources() {
    CFileManagerLink::Sources sources;
    sources.userFolder = [this] { return root_; };
    sources.scope = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return scope_;
    };
    // As the engine answers: the entry itself, or a folder above it, was refused.
    sources.refusedWhy = [](const std::string& rel) {
      if (rel.rfind("/deep/", 0) == 0) return std::string("文件夹层次超过 32 层，其中的内容未同步");
      // An empty reason means "not refused here"; "/refused-silently.txt" is refused only through
      // its block status and so gets no reason.
      return rel == "/bad\\name.txt" ? std::string("名称中含有反斜杠“\\”") : std::string();
    };
    return sources;
  }
  CFileManagerLink::Actions LinkActions() {
    CFileManagerLink::Actions actions;
    actions.openWeb = [this](const std::string& path) { Record("openWeb " + path); };
    actions.showConflicts = [this](const std::string& folder) { Record("showConflicts " + folder); };
    actions.leaveOut = [this](const std::string& rel) { Record("leaveOut " + rel); };
    actions.resolveConflict = [this](const std::string& copy) { Record("resolveConflict " + copy); };
    // Goes through the gate, so a test can hold the link's thread inside this command.
    actions.syncNow = [this] {
      Record("syncNow");
      gate_.Pass();
    };
    return actions;
  }
  // Only the tick is shortened from the default limits.
  platform::LineServerLimits Limits() {
    platform::LineServerLimits limits;
    limits.tickMs = 20;
    return limits;
  }
  // Lines `peer` gets up to the answer of a question sent after them: what
  // was pushed to it before that answer.
  // (A change made before the question is pushed before its answer: the
  // link takes changes before lines in each turn.)
  std::vector<std::string> Pushed(LinePeer& peer) {
    // The placeholders make a lost peer or missing answer show up as a failed comparison; pop_back
    // drops the VERSION answer itself.
    if (!peer.Send("VERSION:1")) return {"(gone)"};
    std::vector<std::string> lines = peer.Until("VERSION:");
    if (lines.empty()) return {"(no answer)"};
    lines.pop_back();
    return lines;
  }

  TempDir dir_;
  // dir_ is declared first so root_ and socket_ can be built from it.
  const std::string root_ = dir_ / "Root/ann";
  const std::string socket_ = dir_ / "run/socket";
  // The process id in the block's name keeps test processes running at once from sharing one
  // block.
  const std::string blockName_ = "/vessa-link-test-" + std::to_string(getpid());
  std::mutex mutex_;
  std::shared_ptr<const CSyncScope> scope_;
  std::vector<std::string> actions_;
  Gate gate_;
  CSharedFileStatus block_;
  // link_ is declared after every member its callbacks use, so those are built before it and
  // destroyed after it.
  CFileManagerLink link_{"vessa-test", Sources(), LinkActions(), Limits()};
  LinePeer peer_;
};

// Scope rules and left-out folders win over the block (an ignored "/a.tmp" held "in step" still
// reads "ignored"); then come the refusal source, the conflict-copy name, the block, and the
// ".vessashare" marker that turns a synced folder into "shared". A path with no entry, or the user
// folder itself, reads "none".
TEST_F(FileManagerLinkTest, StatesComeFromTheScopeTheNameAndTheBlock) {
  const std::pair<std::string, std::string> cases[] = {
      {"/synced.txt", "synced"},
      {"/changed.txt", "changed"},
      {"/syncing.bin", "syncing"},
      {"/bad\\name.txt", "refused"},
      {"/unknown.txt", "none"},
      {"/deep/a/b.txt", "refused"},                           // below a folder refused for its depth
      {"/not-there-yet.txt", "none"},
      {"/a.tmp", "ignored"},                                  // the rules win over the block's "in step"
      {"/big", "leftout"},
      {"/big/inner/y.txt", "leftout"},
      {"/" + std::string(kConflictCopy), "conflict"},
      {"/report.docx", "synced"},
      {"/team", "shared"},                                    // in step, with the share marker
      {"/plain", "synced"},
      {"/plain/", "synced"},                                  // answered as written
      {"/Mixed Case.TXT", "synced"},                          // the block's lower case
      {"/a:b.txt", "changed"},                                // the path is the rest of the line
      {"", "none"},                                           // the user folder itself
      {"/", "none"},
  };
  for (const auto& [rel, state] : cases) {
    // The answer repeats the path exactly as asked, so "/plain/" keeps its slash and "/Mixed
    // Case.TXT" its case.
    EXPECT_EQ(peer_.Ask("STATUS:" + root_ + rel), "STATUS:" + state + ":" + root_ + rel) << rel;
  }
}

TEST_F(FileManagerLinkTest, APathOutsideTheUserFolderGetsNoLine) {
  const std::string outside[] = {
      "/etc/passwd",
      root_ + "x/synced.txt",                       // the folder's name as a prefix only
      dir_ / "Root/other/synced.txt",
      root_ + "/../ann/synced.txt",                 // leads out and back in
      root_ + "/plain/./x.txt",
      root_ + "//synced.txt",
      "Root/ann/synced.txt",                        // not absolute
      "",
      root_ + std::string("/synced.txt\0more", 16),
  };
  // Nothing must come back for a bad path: the next line read has to be the answer to the known
  // good question sent after it.
  for (const std::string& path : outside) {
    ASSERT_TRUE(peer_.Send("STATUS:" + path));
    EXPECT_EQ(peer_.Ask("STATUS:" + root_ + "/synced.txt"), "STATUS:synced:" + root_ + "/synced.txt") << path;
  }
  // Malformed lines, unknown verbs and VERSION lines without a number of at least 1 are dropped
  // without an answer; "VERSION:7" is answered with version 1.
  const std::string other[] = {"STATUS", "NOSUCH:" + root_ + "/synced.txt", "VERSION:0", "VERSION:x", "VERSION:"};
  for (const std::string& line : other) {
    ASSERT_TRUE(peer_.Send(line));
    EXPECT_EQ(peer_.Ask("VERSION:7"), "VERSION:1:vessa-test") << line;  // a newer peer speaks ours
  }
}

// Shrinks a menu to its commands: "MENU_ITEM:sync_now::<text>" becomes "sync_now: " and
// "MENU_ITEM:why:d:<text>" becomes "why:d ". Any line other than this path's MENU_END is kept in
// parentheses so it shows up in the comparison.
std::string Commands(const std::vector<std::string>& lines, const std::string& path) {
  std::string commands;
  for (const std::string& line : lines) {
    if (line.rfind("MENU_ITEM:", 0) == 0) {
      const std::size_t flags = line.find(':', 10);
      const std::size_t text = line.find(':', flags + 1);
      commands += line.substr(10, text - 10) + " ";
      EXPECT_GT(line.size(), text + 1) << "an item without its text: " << line;
    } else if (line != "MENU_END:" + path) {
      commands += "(" + line + ") ";
    }
  }
  return commands;
}

TEST_F(FileManagerLinkTest, MenusOfferWhatFitsTheEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"/synced.txt", "open_web: sync_now: "},
      {"/report.docx", "open_web: show_conflicts: sync_now: "},  // its copy lies beside it
      {"/" + std::string(kConflictCopy), "open_web: show_conflicts: resolve: sync_now: "},
      {"/plain", "open_web: leave_out: sync_now: "},
      {"/plain/", "open_web: leave_out: sync_now: "},
      {"/big", "open_web: sync_now: "},                        // left out already
      {"", "open_web: sync_now: "},                            // never the user folder itself
      {"/bad\\name.txt", "open_web: sync_now: why:d "},
      {"/refused-silently.txt", "open_web: sync_now: why:d "},
  };
  for (const auto& [rel, commands] : cases) {
    ASSERT_TRUE(peer_.Send("MENU:" + root_ + rel));
    EXPECT_EQ(Commands(peer_.Until("MENU_END:"), root_ + rel), commands) << rel;
  }
  // A path outside the user folder gets an empty menu, only its MENU_END.
  ASSERT_TRUE(peer_.Send("MENU:/etc"));
  EXPECT_EQ(peer_.Until("MENU_END:"), std::vector<std::string>{"MENU_END:/etc"});

  ASSERT_TRUE(peer_.Send("MENU:" + root_ + "/bad\\name.txt"));
  const std::vector<std::string> items = peer_.Until("MENU_END:");
  ASSERT_GE(items.size(), 2u);
  // The why item's text is the reason from refusedWhy, after the link's own prefix.
  EXPECT_EQ(items[items.size() - 2], "MENU_ITEM:why:d:无法同步: 名称中含有反斜杠“\\”");
}

TEST_F(FileManagerLinkTest, CommandsActOnlyOnWhatTheMenuOffers) {
  // Each row pairs a command with the action it records, or none when the menu would not offer it
  // there. show_conflicts acts on the folder holding the file, leave_out passes the path relative
  // to the user folder without its trailing slash, and why records nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"open_web:" + root_ + "/synced.txt", "openWeb " + root_ + "/synced.txt"},
      {"show_conflicts:" + root_ + "/report.docx", "showConflicts " + root_},
      {"show_conflicts:" + root_ + "/" + kConflictCopy, "showConflicts " + root_},
      {"show_conflicts:" + root_ + "/synced.txt", ""},
      {"resolve:" + root_ + "/" + kConflictCopy, "resolveConflict " + root_ + "/" + kConflictCopy},
      {"resolve:" + root_ + "/report.docx", ""},
      {"leave_out:" + root_ + "/plain/", "leaveOut /plain"},
      {"leave_out:" + root_ + "/synced.txt", ""},
      {"leave_out:" + root_, ""},
      {"leave_out:" + root_ + "/big", ""},
      {"sync_now:" + root_, "syncNow"},
      {"why:" + root_ + "/bad\\name.txt", ""},
      {"sync_now:/etc", ""},
      {"format_disk:" + root_, ""},
  };
  for (const auto& [command, action] : cases) {
    ASSERT_TRUE(peer_.Send("COMMAND:" + command));
    ASSERT_EQ(peer_.Ask("VERSION:1"), "VERSION:1:vessa-test");  // the command was taken before it
    EXPECT_EQ(Actions(), action.empty() ? std::vector<std::string>{} : std::vector<std::string>{action}) << command;
  }
}

TEST_F(FileManagerLinkTest, ChangesGoToThePeersThatAskedAboutTheirFolder) {
  LinePeer other;  // asks about the folder "plain" only
  ASSERT_TRUE(other.Connect(socket_));
  ASSERT_EQ(other.Ask("STATUS:" + root_ + "/plain/x.txt"), "STATUS:none:" + root_ + "/plain/x.txt");
  for (const char* rel : {"/synced.txt", "/Mixed Case.TXT", "/plain"}) {
    ASSERT_EQ(peer_.Ask("STATUS:" + root_ + rel).rfind("STATUS:synced:", 0), 0u) << rel;
  }

  // A peer that asked about an entry gets its new state as a STATUS line.
  block_.Update(root_ + "/synced.txt", 2, -1, -1);
  EXPECT_EQ(Pushed(peer_), std::vector<std::string>{"STATUS:syncing:" + root_ + "/synced.txt"});
  // The block holds the lower-case key, but the push uses the spelling the peer asked with.
  block_.Update(root_ + "/mixed case.txt", 1, -1, -1);
  EXPECT_EQ(Pushed(peer_), std::vector<std::string>{"STATUS:changed:" + root_ + "/Mixed Case.TXT"});
  // A change of progress alone pushes nothing; an entry never asked about makes the peer reread
  // its folder, and the other peer, watching only "plain", gets nothing.
  block_.Update(root_ + "/synced.txt", 2, 100, 50);  // progress alone
  block_.Update(root_ + "/new.txt", 1, -1, -1);      // an entry it never asked about
  EXPECT_EQ(Pushed(peer_), std::vector<std::string>{"REREAD:" + root_});
  EXPECT_EQ(Pushed(other), std::vector<std::string>{}) << "it asked about another folder";

  // The other peer asked about x.txt itself and gets its state; peer_ asked only about the folder
  // "plain" as an entry of the root, so it gets a reread of "plain".
  block_.Update(root_ + "/plain/x.txt", 2, -1, -1);   // in the folder both watch: "plain" itself for the first
  EXPECT_EQ(Pushed(other), std::vector<std::string>{"STATUS:syncing:" + root_ + "/plain/x.txt"});
  EXPECT_EQ(Pushed(peer_), std::vector<std::string>{"REREAD:" + root_ + "/plain"});

  // Clearing the block makes each peer reread every folder it asked in; the order is not fixed,
  // hence the sort.
  block_.Clear();
  EXPECT_EQ(Pushed(other), std::vector<std::string>{"REREAD:" + root_ + "/plain"});
  std::vector<std::string> rereads = Pushed(peer_);
  std::sort(rereads.begin(), rereads.end());
  EXPECT_EQ(rereads, (std::vector<std::string>{"REREAD:" + root_, "REREAD:" + root_ + "/plain"}));
}

TEST_F(FileManagerLinkTest, ManyChangesInAFolderAtOnceMakeOneReread) {
  const auto path = [this](int i) { return root_ + "/f" + std::to_string(i); };
  // Each of the 100 files is asked about, so each change could be pushed as its own STATUS line.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block_.Update(path(i), 1, -1, -1), 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(peer_.Ask("STATUS:" + path(i)), "STATUS:changed:" + path(i));
  // The link's thread waits in the command while the worker changes them all.
  gate_.Close();
  ASSERT_TRUE(peer_.Send("COMMAND:sync_now:" + root_));
  gate_.WaitForPasser();
  // All 100 changes reach the link in one turn while its thread is held, and come out as a single
  // reread of the folder.
  for (int i = 0; i < 100; ++i) block_.Update(path(i), 3, -1, -1);
  gate_.Open();
  EXPECT_EQ(Pushed(peer_), std::vector<std::string>{"REREAD:" + root_});

  // Two changes in a turn are still sent one by one.
  block_.Update(root_ + "/f1", 2, -1, -1);
  block_.Update(root_ + "/f2", 2, -1, -1);
  std::vector<std::string> few = Pushed(peer_);
  std::sort(few.begin(), few.end());
  EXPECT_EQ(few, (std::vector<std::string>{"STATUS:syncing:" + root_ + "/f1", "STATUS:syncing:" + root_ + "/f2"}));
}

TEST_F(FileManagerLinkTest, ANewScopeMakesEveryFolderReadAgain) {
  ASSERT_EQ(peer_.Ask("STATUS:" + root_ + "/plain/x.txt"), "STATUS:none:" + root_ + "/plain/x.txt");
  ASSERT_EQ(peer_.Ask("STATUS:" + root_ + "/synced.txt"), "STATUS:synced:" + root_ + "/synced.txt");
  // Without any question asked, the new scope pushes a reread for both folders the peer asked in,
  // so Next reads them directly.
  SetScope(CIgnoreRules("*.txt\n", false), {"/plain"});
  std::vector<std::string> rereads(2);
  ASSERT_TRUE(peer_.Next(rereads[0]) && peer_.Next(rereads[1]));
  std::sort(rereads.begin(), rereads.end());
  EXPECT_EQ(rereads, (std::vector<std::string>{"REREAD:" + root_, "REREAD:" + root_ + "/plain"}));
  EXPECT_EQ(peer_.Ask("STATUS:" + root_ + "/plain/x.txt"), "STATUS:leftout:" + root_ + "/plain/x.txt");
  EXPECT_EQ(peer_.Ask("STATUS:" + root_ + "/synced.txt"), "STATUS:ignored:" + root_ + "/synced.txt");
}

TEST_F(FileManagerLinkTest, TheBlockOutlivesTheLinkAndAPeerThatLeft) {
  ASSERT_EQ(peer_.Ask("STATUS:" + root_ + "/synced.txt"), "STATUS:synced:" + root_ + "/synced.txt");
  // A peer leaving does not stop the link, and a change made meanwhile is seen by the next peer.
  peer_.Close();
  block_.Update(root_ + "/synced.txt", 2, -1, -1);
  LinePeer next;
  ASSERT_TRUE(next.Connect(socket_));
  EXPECT_EQ(next.Ask("STATUS:" + root_ + "/synced.txt"), "STATUS:syncing:" + root_ + "/synced.txt");
  // Stop closes open peers and no new connection succeeds, while the block keeps taking updates
  // afterwards.
  link_.Stop();
  EXPECT_TRUE(next.ClosedWithin(2000));
  EXPECT_FALSE(next.Connect(socket_)) << "the socket file stays after the end";
  block_.Update(root_ + "/synced.txt", 3, -1, -1);  // the engine goes on without the link
  block_.Clear();
}

}  // namespace
