#include "engine/TransferLanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

CTransferLanes::Prepare Ready() {
  return [](CTransferLane&) { return true; };
}

// What the tasks of one job saw: the lanes they ran on.
struct Seen {
  std::mutex mutex;
  std::set<const CTransferLane*> lanes;
  void Add(const CTransferLane& lane) {
    std::lock_guard<std::mutex> lock(mutex);
    lanes.insert(&lane);
  }
};

// A job that spawns `tasks` tasks and joins them: it ends only if no task
// waits for a lane that never comes (with too few lanes the joining lane
// runs them itself).
CTransferLanes::Job SpreadingJob(CTransferLanes& lanes, int tasks, Seen& seen, std::atomic<bool>& ended) {
  return [&lanes, tasks, &seen, &ended](CTransferLane& lane) -> CTransferLanes::Event {
    std::vector<std::shared_ptr<CTransferLanes::Task>> spawned;
    for (int i = 0; i < tasks; ++i) {
      spawned.push_back(lanes.Spawn([&seen](CTransferLane& on) {
        seen.Add(on);
        std::this_thread::sleep_for(20ms);
      }));
    }
    for (const auto& task : spawned) lanes.Join(task, lane);
    ended = true;
    return nullptr;
  };
}

}  // namespace

// Lanes are made by need: one at first, more as jobs and their tasks wait,
// never more than the most; a job's tasks run beside it where lanes allow,
// and on the job's own lane where none is free.
TEST(TransferLanesTest, SpawnedTasksRunBesideTheirJobOrOnItsLane) {
  struct Row {
    int most;
    std::size_t fewestLanesUsed;
  };
  for (const Row& row : {Row{1, 1}, Row{4, 2}}) {
    CTransferLanes lanes(row.most, 1 << 20, Ready());
    EXPECT_EQ(lanes.Count(), 1) << row.most;
    Seen seen;
    std::atomic<bool> ended{false};
    lanes.Submit(SpreadingJob(lanes, 3, seen, ended), 0);
    lanes.Finish();
    EXPECT_TRUE(ended) << row.most;
    EXPECT_LE(lanes.Count(), row.most);
    EXPECT_GE(seen.lanes.size(), row.fewestLanesUsed) << row.most;
  }
}

// Many small jobs at once: lanes grow until as many run as are submitted
// (within the most), and every completion runs on the worker in order.
TEST(TransferLanesTest, LanesGrowWithTheJobsInFlightAndCompletionsKeepTheirOrder) {
  constexpr int kMost = 16;
  CTransferLanes lanes(kMost, 1 << 20, Ready());
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::vector<int> completed;
  for (int i = 0; i < 64; ++i) {
    lanes.Submit(
        [&, i](CTransferLane&) -> CTransferLanes::Event {
          const int now = ++running;
          for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(5ms);
          --running;
          return [&completed, i] { completed.push_back(i); };
        },
        1024);
  }
  lanes.Finish();
  EXPECT_LE(lanes.Count(), kMost);
  EXPECT_GT(mostRunning.load(), 4) << "jobs waited for lanes that could have been made";
  ASSERT_EQ(completed.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(completed[i], i);
}
