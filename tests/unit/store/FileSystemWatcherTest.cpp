// The folder watcher on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "foundation/Timing.h"
#include "platform/ChangeWatch.h"
#include "store/FileSystemWatcher.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WatchLimit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Event = std::pair<int, std::string>;

constexpr uint32_t kEngineFilter = 0x1b;  // names of files and folders, sizes, modify times

// Collects the callbacks; a test may hold the watcher thread inside one.
class Recorder {
 public:
  // The watcher hands back the `user` pointer given to Run, and every Run here passes a Recorder,
  // so the cast holds.
  static void Callback(int action, const std::string& path, void* user) {
    static_cast<Recorder*>(user)->Add(action, path);
  }

  // True once `wanted` is among the events (within 10 s).
  bool WaitFor(const Event& wanted) {
    // Each predicate runs inside WaitUntil while mutex_ is held, so it reads events_ without
    // taking the lock again.
    return WaitUntil([&] { return std::find(events_.begin(), events_.end(), wanted) != events_.end(); });
  }
  bool WaitForCount(std::size_t count) {
    return WaitUntil([&] { return events_.size() >= count; });
  }
  // Duplicates are counted, so WaitForTimes({-1, ""}, 2) waits for a second report equal to an
  // earlier one. `times` is a long to match the type std::count returns.
  bool WaitForTimes(const Event& wanted, long times) {
    return WaitUntil([&] { return std::count(events_.begin(), events_.end(), wanted) >= times; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // held_ is set without the lock; both tests that hold callbacks call this before Run, so the
  // first callback already sees it.
  void HoldCallbacks() { held_ = true; }
  // Taking the lock and notifying wakes a callback blocked in Add, which then returns to the
  // watcher thread.
  void ReleaseCallbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool WaitUntilOutside() {
    return WaitUntil([&] { return !inside_; });
  }
  bool InsideCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }

 private:
  // wait_for with a predicate returns the predicate's last value, so false means 10 s passed
  // without the condition becoming true.
  template <typename Predicate>
  bool WaitUntil(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), predicate);
  }
  // The event is stored and inside_ set before the callback blocks on held_. This lets
  // WaitForCount(1) return while the watcher thread is still stuck here, which the Stop and
  // overflow tests depend on.
  void Add(int action, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    events_.emplace_back(action, path);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    inside_ = false;
    changed_.notify_all();
  }

  // Guards events_, held_ and inside_, and pairs with changed_ for every wait in this class.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool held_ = false;
  // True only from the moment an event is stored until Add returns.
  bool inside_ = false;
};

// Members are built in declaration order and destroyed in reverse. The watcher therefore goes
// before the recorder it calls into and before the temporary folder is removed, and the log
// capture exists before Run writes its lines.
class WatcherTest : public ::testing::Test {
 protected:
  // A 10 ms pause between reads keeps the tests quick; the destructor puts 1000 back for the tests
  // that follow.
  WatcherTest() { ProcessTiming().watcherSleepMs = 10; }
  ~WatcherTest() override { ProcessTiming().watcherSleepMs = 1000; }

  LogCapture log;
  TempDir dir;
  Recorder recorder;
  CFileSystemWatcher watcher;
};

// The old name must come directly before the new one, so the test looks at the event just before
// the first {5, "b.txt"}.
TEST_F(WatcherTest, RenameGivesTheOldNameThenTheNewOne) {
  WriteFile(dir / "a.txt", "a");
  // Run returns 1 once the watch starts; the removed-folder test expects 0 for a folder that does
  // not exist.
  ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  EXPECT_TRUE(log.Contains("[CFileSystemWatcher::Run]: Monitor Local: " + dir.path()));
  fs::rename(dir / "a.txt", dir / "b.txt");

  ASSERT_TRUE(recorder.WaitFor({5, "b.txt"}));
  const std::vector<Event> events = recorder.Events();
  const auto renamedTo = std::find(events.begin(), events.end(), Event{5, "b.txt"});
  // Ensures renamedTo - 1 is a valid element before it is read.
  ASSERT_NE(renamedTo, events.begin());
  EXPECT_EQ(*(renamedTo - 1), (Event{4, "a.txt"}));
  EXPECT_TRUE(log.Contains("Monitor Local Files..."));
  EXPECT_TRUE(log.Contains("Local files changed"));
}

TEST_F(WatcherTest, ReportsDeepPathsInFoldersMadeWhileWatching) {
  ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  // Made at once: the inner folders exist before their watches can.
  fs::create_directories(dir / "docs/2012/q1");
  WriteFile(dir / "docs/2012/q1/a.txt", "a");
  // Paths come back relative to the watched root, with '/' between the levels.
  ASSERT_TRUE(recorder.WaitFor({1, "docs"}));
  ASSERT_TRUE(recorder.WaitFor({1, "docs/2012/q1/a.txt"}));

  // Watches follow a renamed folder; "\" is an ordinary name character.
  fs::rename(dir / "docs", dir / "papers");
  ASSERT_TRUE(recorder.WaitFor({5, "papers"}));
  WriteFile(dir / "papers/2012/q1/b\\c.txt", "b");
  EXPECT_TRUE(recorder.WaitFor({1, "papers/2012/q1/b\\c.txt"}));
  WriteFile(dir / "papers/2012/q1/a.txt", "changed");
  EXPECT_TRUE(recorder.WaitFor({3, "papers/2012/q1/a.txt"}));
}

// The thread sets the tree's watches up after Run returns; once WaitForTree
// returns, a change in any folder that existed is reported.
TEST_F(WatcherTest, AfterWaitForTreeEveryExistingFolderIsWatched) {
  // WaitForTree is false before Run and again after Stop.
  EXPECT_FALSE(watcher.WaitForTree());  // not watching
  // Fifty branches three levels deep make 150 folders, enough that setting up the watches outlasts
  // Run's return.
  for (int i = 0; i < 50; ++i) fs::create_directories(dir / ("f" + std::to_string(i) + "/deep/er"));
  ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  ASSERT_TRUE(watcher.WaitForTree());
  // One file goes in the deepest folder of f49 and one a level higher in f0, so more than one
  // branch and depth are checked.
  WriteFile(dir / "f49/deep/er/a.txt", "a");
  WriteFile(dir / "f0/deep/b.txt", "b");
  EXPECT_TRUE(recorder.WaitFor({1, "f49/deep/er/a.txt"}));
  EXPECT_TRUE(recorder.WaitFor({1, "f0/deep/b.txt"}));
  watcher.Stop(1000);
  EXPECT_FALSE(watcher.WaitForTree());
}

TEST_F(WatcherTest, StopReturnsWithinItsLimitWhileTheThreadWaitsOrSleeps) {
  // Both passes reuse the same watcher, so Run must work again after Stop. With a 60 s pause, a
  // Stop that waited out the pause would break the 100 ms bound.
  for (const bool afterAChange : {false, true}) {
    SCOPED_TRACE(afterAChange ? "sleeping after a change" : "waiting for a change");
    ProcessTiming().watcherSleepMs = 60000;
    // This local recorder shadows the fixture's, and each pass stops the watcher before its own
    // recorder is destroyed.
    Recorder recorder;
    ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
    if (afterAChange) {
      WriteFile(dir / "change.txt", "x");
      ASSERT_TRUE(recorder.WaitForCount(1));
    }
    const auto start = Clock::now();
    watcher.Stop(100);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_FALSE(watcher.IsRunning());
  }
}

// The engine waits for the reports of its own writes before it ends a pass:
// a catch-up delivers every change made before it, also while the thread
// pauses between two reads, and not before they are delivered.
TEST_F(WatcherTest, CatchUpDeliversEveryChangeMadeBeforeIt) {
  // CatchUp is false before Run and after Stop.
  EXPECT_FALSE(watcher.CatchUp(100));  // not watching
  ProcessTiming().watcherSleepMs = 60000;
  ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  // With nothing queued, CatchUp still succeeds.
  EXPECT_TRUE(watcher.CatchUp(1000));  // nothing queued
  WriteFile(dir / "first.txt", "1");
  ASSERT_TRUE(recorder.WaitFor({1, "first.txt"}));  // the thread now pauses for a minute
  WriteFile(dir / "second.txt", "2");
  // The create and the rename both fall inside the minute-long pause, so CatchUp must wake the
  // thread to deliver them.
  fs::rename(dir / "second.txt", dir / "third.txt");
  const auto start = Clock::now();
  ASSERT_TRUE(watcher.CatchUp(5000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  const std::vector<Event> events = recorder.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), Event{1, "second.txt"}), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), Event{5, "third.txt"}), events.end());
  watcher.Stop(1000);
  EXPECT_FALSE(watcher.CatchUp(100));
}

// With the thread blocked in a callback, Stop uses its whole 100 ms and then returns. The 5 s
// bound shows it does not wait for the callback to finish.
TEST_F(WatcherTest, StopLeavesABusyCallbackToFinishWithoutKillingIt) {
  recorder.HoldCallbacks();
  ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  WriteFile(dir / "a.txt", "a");
  ASSERT_TRUE(recorder.WaitForCount(1));

  const auto start = Clock::now();
  watcher.Stop(100);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(watcher.IsRunning());
  EXPECT_TRUE(recorder.InsideCallback());  // still running, not killed

  // This write comes after Stop, so releasing the callback must not let a second one start.
  WriteFile(dir / "b.txt", "b");
  recorder.ReleaseCallbacks();
  ASSERT_TRUE(recorder.WaitUntilOutside());
  EXPECT_EQ(recorder.Events().size(), 1u);  // no callback starts after Stop
}

// Removing the watched folder itself is reported as action -1 with an empty path.
TEST_F(WatcherTest, RemovedFolderEndsTheWatchWithMinusOne) {
  const std::string watched = dir / "watched";
  fs::create_directory(watched);
  ASSERT_EQ(watcher.Run(watched, true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  fs::remove(watched);
  ASSERT_TRUE(recorder.WaitFor({-1, ""}));
  EXPECT_TRUE(log.Contains("Cancel Monitor"));
  // The same watcher object is reused after its watch ended; a missing folder makes Run return 0.
  EXPECT_EQ(watcher.Run(dir / "missing", true, kEngineFilter, &Recorder::Callback, &recorder), 0);
}

TEST_F(WatcherTest, LostChangesAreReportedAsMinusOne) {
  recorder.HoldCallbacks();
  ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
  WriteFile(dir / "first.txt", "1");
  ASSERT_TRUE(recorder.WaitForCount(1));
  // More changes than the kernel queues (16384 by default) while the thread is held.
  for (int i = 0; i < 17000; ++i) close(open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600));
  recorder.ReleaseCallbacks();
  EXPECT_TRUE(recorder.WaitFor({-1, ""}));
}

// Runs `check` under a watch limit of `limit`; skips where that cannot be.
void WithWatchLimit(int limit, const std::function<void()>& check) {
  // A status of 0 means the checks passed. GTEST_SKIP only returns from this helper, so a skipped
  // test still runs whatever its body does after the call.
  const int status = RunWithWatchLimit(limit, check);
  if (status == kNoWatchLimit) GTEST_SKIP() << "this machine cannot make a user namespace with its own watch limit";
  EXPECT_EQ(status, 0) << "the checks under the watch limit failed (see above)";
}

// Root, a, a/b, c, c/d, e and e/f are seven folders against a limit of 3, so some watches are
// refused and reported as -1.
TEST_F(WatcherTest, WatchLimitIsLoggedOnceAndReportedAsMinusOne) {
  for (const char* sub : {"a/b", "c/d", "e/f"}) fs::create_directories(dir / sub);
  WithWatchLimit(3, [&] {
    ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
    ASSERT_TRUE(recorder.WaitFor({-1, ""}));
    WriteFile(dir / "new.txt", "still watched");  // the root kept its watch
    ASSERT_TRUE(recorder.WaitFor({1, "new.txt"}));
    watcher.Stop(1000);
    const std::string line = "(fs.inotify.max_user_watches)";
    EXPECT_NE(log.Text().find(line), std::string::npos);
    // find and rfind meet only when the line appears once; the check above rules out zero.
    EXPECT_EQ(log.Text().find(line), log.Text().rfind(line));
  });
}

// The leaf folders (of a/b, c/d, e/f) a change in which `watch` reports.
std::set<std::string> WatchedLeaves(platform::CChangeWatch& watch, const std::string& root) {
  // Only watched leaves yield kAdded events for these probes. substr(0, 3) turns "a/b/probe.txt"
  // into "a/b".
  for (const char* leaf : {"a/b", "c/d", "e/f"}) WriteFile(root + "/" + leaf + "/probe.txt", "p");
  std::vector<platform::ChangeEvent> events;
  watch.ReadQueued(events);
  std::set<std::string> leaves;
  for (const auto& event : events) {
    if (event.action == platform::ChangeEvent::kAdded) leaves.insert(event.path.substr(0, 3));
  }
  return leaves;
}

// A limit of 3 watches for 7 folders: the root and one branch are watched,
// the other two branches are looked at instead, until the limit allows more.
TEST_F(WatcherTest, FoldersBeyondTheWatchLimitAreLookedAtUntilTheyCanBeWatched) {
  for (const char* sub : {"a/b", "c/d", "e/f"}) fs::create_directories(dir / sub);
  WriteFile(dir / "a/b/kept.txt", "kept");
  WriteFile(dir / "c/d/kept.txt", "kept");
  WriteFile(dir / "e/f/kept.txt", "kept");
  WithWatchLimit(3, [&] {
    using platform::ChangeEvent;
    platform::CChangeWatch watch;
    // Open returns 0 on success, unlike Run's 1.
    ASSERT_EQ(watch.Open(dir.path(), true, kEngineFilter), 0);
    EXPECT_TRUE(watch.LimitReached());
    EXPECT_EQ(watch.WatchedFolders(), 3u);
    // 3 watched plus 4 unwatched account for all seven folders.
    EXPECT_EQ(watch.UnwatchedFolders(), 4u);
    std::vector<ChangeEvent> events;
    watch.ReadQueued(events);
    // Four folders are refused, yet only one refusal event is queued.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, ChangeEvent::kWatchRefused);

    const std::set<std::string> watched = WatchedLeaves(watch, dir.path());
    ASSERT_EQ(watched.size(), 1u);
    // Picks a leaf that is not watched. If "a/b" is watched, "c/d" is chosen; otherwise "a/b" is
    // chosen, which is then unwatched because exactly one leaf is watched.
    const std::string leaf = watched.count("a/b") ? std::string("c/d") : std::string("a/b");
    const std::string folder = dir / leaf;
    // A look that finds changes in unwatched folders reports them as a single kLost event, not per
    // file.
    const auto lostOnLook = [&] {
      events.clear();
      watch.LookAtUnwatched(events);
      return events.size() == 1 && events[0].action == ChangeEvent::kLost;
    };
    // The probes WatchedLeaves wrote into the two unwatched leaves are what this first look finds.
    EXPECT_TRUE(lostOnLook()) << "the probes in unwatched folders";
    events.clear();
    watch.LookAtUnwatched(events);
    EXPECT_TRUE(events.empty()) << "nothing changed since the last look";

    // Each kind of change must be noticed on its own. The modify time is set five hours back, so
    // it differs from the file's current time whatever the clock resolution.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a file added", [&] { WriteFile(folder + "/new.txt", "new"); }},
        {"a file grown", [&] { WriteFile(folder + "/kept.txt", "kept, and more"); }},
        {"a modify time set",
         [&] { fs::last_write_time(folder + "/kept.txt", fs::file_time_type::clock::now() - std::chrono::hours(5)); }},
        {"a file renamed", [&] { fs::rename(folder + "/new.txt", folder + "/renamed.txt"); }},
        {"a file removed", [&] { fs::remove(folder + "/renamed.txt"); }},
        {"a folder added", [&] { fs::create_directory(folder + "/inner"); }},
    };
    for (const auto& [what, change] : changes) {
      change();
      EXPECT_TRUE(lostOnLook()) << what;
    }
    // The four unwatched folders plus the new "inner" make 5.
    EXPECT_EQ(watch.UnwatchedFolders(), 5u) << "the new inner folder";

    // A branch removed frees nothing unwatched to look at; a limit raised
    // lets the rest be watched, and their changes are reported as usual.
    const std::string branch = leaf.substr(0, 1);
    fs::remove_all(dir / branch);
    events.clear();
    watch.ReadQueued(events);
    EXPECT_EQ(watch.UnwatchedFolders(), 2u);
    // With the limit raised, the next look watches the two remaining folders and reports kLost,
    // since changes there may have gone unseen. Eight folders minus the three removed leaves 5
    // watched.
    ASSERT_TRUE(SetWatchLimit(100));
    EXPECT_TRUE(lostOnLook()) << "folders watched only now";
    EXPECT_EQ(watch.UnwatchedFolders(), 0u);
    EXPECT_EQ(watch.WatchedFolders(), 5u);
    // Chooses a leaf that was unwatched until now and still exists. If "e/f" was watched and
    // branch is "a", that is "c/d"; if "e/f" was unwatched, it is "e/f" itself.
    const std::string other = watched.count("e/f") ? std::string(branch == "a" ? "c/d" : "a/b") : std::string("e/f");
    WriteFile(dir / (other + "/after.txt"), "after");
    events.clear();
    watch.ReadQueued(events);
    const auto added = [&](const ChangeEvent& e) {
      return e.action == ChangeEvent::kAdded && e.path == other + "/after.txt";
    };
    EXPECT_NE(std::find_if(events.begin(), events.end(), added), events.end());
  });
}

// The thread looks at the unwatched folders every unwatchedLookMs and says
// how many folders it watches.
TEST_F(WatcherTest, AChangeInAnUnwatchedFolderIsReportedByTheNextLook) {
  for (const char* sub : {"a/b", "c/d", "e/f"}) fs::create_directories(dir / sub);
  // A 50 ms look interval lets the next look come quickly; 180000 is set back after the check.
  ProcessTiming().unwatchedLookMs = 50;
  WithWatchLimit(3, [&] {
    ASSERT_EQ(watcher.Run(dir.path(), true, kEngineFilter, &Recorder::Callback, &recorder), 1);
    ASSERT_TRUE(watcher.WaitForTree());
    // The thread's counts match those Open gives for the same tree and limit: 3 watched, 4
    // unwatched.
    const CFileSystemWatcher::Counts counts = watcher.WatchCounts();
    EXPECT_EQ(counts.watched, 3);
    EXPECT_EQ(counts.unwatched, 4);
    EXPECT_TRUE(counts.limitReached);
    ASSERT_TRUE(recorder.WaitFor({-1, ""}));  // the refusal
    for (const char* leaf : {"a/b", "c/d", "e/f"}) WriteFile(dir / (std::string(leaf) + "/new.txt"), "new");
    // The first -1 was the refusal; a second one comes from a look that saw the new files in the
    // unwatched leaves.
    EXPECT_TRUE(recorder.WaitForTimes({-1, ""}, 2));
  });
  ProcessTiming().unwatchedLookMs = 180000;
}

}  // namespace
