#pragma once
// Lanes that carry files to and from the service beside the worker thread.
// Each lane is a long-lived thread with service clients of its own (its own
// kept connections and request count), so many files travel at once while the
// worker stays the only writer of the journals and of the user folder's
// final names: a job on a lane posts what must be recorded as events, and
// only the worker runs them.
//
//   worker                         lane
//   Submit(job) ------------------> job(lane): calls the service
//   RunEvents() <- Post(event) ---- (events of one job run in posting order)
//   RunEvents() <- its completion - the job's return value, run in the order
//                                   the jobs were submitted
//
// Lanes are made by need, up to a most: a job that finds no idle lane gets
// a new one, so a run of small files (a few round trips each, little memory)
// keeps many dialogues in flight to hide the link's round trips, while a
// run of large ones is held to a few by the memory budget. A job holds
// memory for its file; Submit waits while the jobs in flight hold more than
// the budget (one job always fits), and while the most lanes are busy.
// Abort (any thread) ends the calls in flight; the destructor aborts, waits
// for the lanes and drops what was never run.
//
// A job may spread its own calls: Spawn hands a task to an idle lane (a few
// lanes are kept spare while lanes may still be made), and Join waits for it,
// or runs it on the joining lane when no lane took it, so a job never waits
// on a task that cannot start.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/WorkInternal.h"

// A lane's own service clients.
struct CTransferLane {
  CWorkBack back;
  CWorkTransmitter transmitter;
};

class CTransferLanes {
 public:
  using Lane = CTransferLane;
  using Event = std::function<void()>;
  using Job = std::function<Event(Lane&)>;
  // Sets a lane's clients up, on the constructing thread; false: no lane.
  using Prepare = std::function<bool(Lane&)>;
  // A piece of a job run on another lane.
  struct Task;

  // Sets the first lane up at once; the others as jobs need them.
  CTransferLanes(int mostLanes, int64_t memoryBudget, Prepare prepare);
  ~CTransferLanes();
  CTransferLanes(const CTransferLanes&) = delete;
  CTransferLanes& operator=(const CTransferLanes&) = delete;

  // The lanes set up so far; 0 when not even the first could be.
  int Count() const;

  // Worker: hands `job` to a lane, counting `bytes` against the budget until
  // it ends. Events and completions run while it waits for room.
  void Submit(Job job, int64_t bytes);
  // Worker: Submit without waiting; false, and nothing queued, when there is
  // no room now.
  bool TrySubmit(Job job, int64_t bytes);
  // Worker: an entry finished without a lane, completed in submission order.
  void Complete(Event completion);
  // Lane: an event for the worker.
  void Post(Event event);
  // Worker: runs the events and ready completions; how many ran.
  std::size_t RunEvents();
  // Worker: runs events and completions until `ready` holds or nothing is
  // left in flight.
  void RunUntil(const std::function<bool()>& ready);
  // Worker: waits until every job has ended and everything has run.
  void Finish();
  // Any thread: ends the calls in flight and every later one.
  void Abort();
  // Lane: `run` on an idle lane, or later on the joining one.
  std::shared_ptr<Task> Spawn(std::function<void(Lane&)> run);
  // Lane: waits until `task` has run, running it on `lane` when no lane has
  // taken it. Every spawned task must be joined before its job returns.
  void Join(const std::shared_ptr<Task>& task, Lane& lane);

 private:
  struct Slot {
    bool ended = false;
    Event completion;
  };
  struct Queued {
    Job job;
    int64_t bytes;
    std::shared_ptr<Slot> slot;
  };
  void LaneLoop(Lane& lane);
  // With the lock held: takes the first spawned task and runs it unlocked.
  void RunTask(std::unique_lock<std::mutex>& lock, Lane& lane);
  // With the lock held: one lane more, unless it cannot be set up.
  bool AddLane();
  // With the lock held: whether a job of `bytes` may start now.
  bool HasRoom(int64_t bytes) const;
  void Enqueue(Job job, int64_t bytes);
  std::size_t RunReady(std::unique_lock<std::mutex>& lock);

  const int mostLanes_;
  const int64_t budget_;
  const Prepare prepare_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> threads_;
  std::condition_variable laneWake_;    // a job is queued, or the lanes end
  std::condition_variable workerWake_;  // an event, a job's end
  std::condition_variable taskDone_;
  std::deque<Queued> jobs_;             // submitted, not yet taken by a lane
  std::deque<std::shared_ptr<Task>> tasks_;  // spawned, not yet taken
  std::deque<Event> events_;
  std::deque<std::shared_ptr<Slot>> order_;  // every entry not yet completed, in submission order
  int busy_ = 0;                             // jobs queued or running
  int idle_ = 0;                             // lanes waiting for a job
  int starting_ = 0;                         // lanes made, not yet waiting
  int64_t bytesInFlight_ = 0;
  bool stopping_ = false;
  bool aborted_ = false;
};
