/*
 * Runs transfer jobs on a pool of lane threads, at most mostLanes; each lane is prepared by the
 * prepare callback before its thread starts. The worker submits jobs with a byte cost. A lane runs
 * the job, which returns a completion; the worker runs completions in submission order through
 * RunReady, after any events the lanes Post. Jobs may Spawn tasks, which idle lanes take before
 * jobs, and Join runs a task itself when no lane has taken it yet. One mutex guards all queues and
 * counters.
 */
#include "engine/TransferLanes.h"

#include <algorithm>
#include <system_error>
#include <utility>

// `taken` is set by whichever of a lane or Join claims the task; only a lane sets `done`, and Join
// waits on it only when a lane took the task.
struct CTransferLanes::Task {
  std::function<void(Lane&)> run;
  bool taken = false;
  bool done = false;
};

CTransferLanes::CTransferLanes(int mostLanes, int64_t memoryBudget, Prepare prepare)
    : mostLanes_(mostLanes > 0 ? mostLanes : 1), budget_(memoryBudget), prepare_(std::move(prepare)) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddLane();
}

int CTransferLanes::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(lanes_.size());
}

bool CTransferLanes::AddLane() {
  if (aborted_) return false;  // its calls would outlive the abort
  auto lane = std::make_unique<Lane>();
  if (!prepare_(*lane)) return false;
  try {
    // The new thread first locks mutex_, which the caller holds, so ++starting_ always precedes
    // its --starting_. The raw pointer stays valid because moving the unique_ptr keeps the Lane in
    // place.
    threads_.emplace_back([this, raw = lane.get()] { LaneLoop(*raw); });
  } catch (const std::system_error&) {
    return false;  // the lanes started so far do the work
  }
  lanes_.push_back(std::move(lane));
  ++starting_;
  return true;
}

CTransferLanes::~CTransferLanes() {
  Abort();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after Abort. Lanes still drain queued tasks and jobs, whose calls are aborted, before
    // their threads end.
    stopping_ = true;
  }
  laneWake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void CTransferLanes::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  for (auto& lane : lanes_) {
    lane->back.AbortCall();
    lane->transmitter.AbortCall();
  }
}

bool CTransferLanes::HasRoom(int64_t bytes) const {
  if (lanes_.empty() || busy_ >= mostLanes_) return false;
  // The first job is admitted whatever its size, so one larger than the budget cannot wait
  // forever. With a budget of 100 and 60 in flight, a job of 50 waits.
  return busy_ == 0 || bytesInFlight_ + bytes <= budget_;
}

void CTransferLanes::Submit(Job job, int64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Running completions while waiting is what frees the room this loop waits for.
    RunReady(lock);
    if (HasRoom(bytes)) break;
    workerWake_.wait(lock);
  }
  Enqueue(std::move(job), bytes);
}

bool CTransferLanes::TrySubmit(Job job, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasRoom(bytes)) return false;
  Enqueue(std::move(job), bytes);
  return true;
}

void CTransferLanes::Enqueue(Job job, int64_t bytes) {
  auto slot = std::make_shared<Slot>();
  // The slot joins order_ at submission, so completions run in submission order even when lanes
  // finish out of order.
  order_.push_back(slot);
  jobs_.push_back({std::move(job), bytes, std::move(slot)});
  ++busy_;
  bytesInFlight_ += bytes;
  // Beside a lane for each queued job, a few stay idle for the tasks that
  // jobs spawn.
  constexpr int kSpareLanes = 2;
  // With 3 queued jobs, 1 idle lane and none starting, 3 + 2 > 1, so lanes are added until idle
  // plus starting reaches 5, the cap is hit or AddLane fails.
  while (static_cast<int>(jobs_.size()) + kSpareLanes > idle_ + starting_ &&
         static_cast<int>(lanes_.size()) < mostLanes_ && AddLane()) {
  }
  laneWake_.notify_one();
}

void CTransferLanes::Complete(Event completion) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto slot = std::make_shared<Slot>();
  // Already ended, so this completion runs right after those of every job submitted before it.
  slot->ended = true;
  slot->completion = std::move(completion);
  order_.push_back(std::move(slot));
  RunReady(lock);
}

void CTransferLanes::Post(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  workerWake_.notify_one();
}

std::size_t CTransferLanes::RunEvents() {
  std::unique_lock<std::mutex> lock(mutex_);
  return RunReady(lock);
}

void CTransferLanes::RunUntil(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    RunReady(lock);
    lock.unlock();
    const bool done = ready();  // worker state only: no lock needed
    lock.lock();
    if (done) return;
    const bool nothingToRun = events_.empty() && (order_.empty() || !order_.front()->ended);
    if (!nothingToRun) continue;
    if (busy_ == 0) return;  // nothing in flight could make it hold
    workerWake_.wait(lock);
  }
}

void CTransferLanes::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    RunReady(lock);
    // Returns only when no job is in flight, no event waits and every completion has run.
    if (busy_ == 0 && events_.empty() && order_.empty()) return;
    workerWake_.wait(lock);
  }
}

// A job's events are queued before its slot ends, so draining the events
// first runs them before its completion.
std::size_t CTransferLanes::RunReady(std::unique_lock<std::mutex>& lock) {
  std::size_t ran = 0;
  for (;;) {
    Event next;
    if (!events_.empty()) {
      next = std::move(events_.front());
      events_.pop_front();
    } else if (!order_.empty() && order_.front()->ended) {
      next = std::move(order_.front()->completion);
      order_.pop_front();
    } else {
      return ran;
    }
    // Events run unlocked, so they may Submit, Post or Complete.
    lock.unlock();
    if (next) next();
    ++ran;
    lock.lock();
  }
}

std::shared_ptr<CTransferLanes::Task> CTransferLanes::Spawn(std::function<void(Lane&)> run) {
  auto task = std::make_shared<Task>();
  task->run = std::move(run);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(task);
  }
  laneWake_.notify_one();
  return task;
}

void CTransferLanes::Join(const std::shared_ptr<Task>& task, Lane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!task->taken) {
    task->taken = true;
    // Taken off the queue and run on the caller's lane, so a job waiting on its own task needs no
    // free lane.
    tasks_.erase(std::find(tasks_.begin(), tasks_.end(), task));
    lock.unlock();
    task->run(lane);
    return;
  }
  taskDone_.wait(lock, [&] { return task->done; });
}

void CTransferLanes::RunTask(std::unique_lock<std::mutex>& lock, Lane& lane) {
  std::shared_ptr<Task> task = std::move(tasks_.front());
  tasks_.pop_front();
  task->taken = true;
  lock.unlock();
  task->run(lane);
  lock.lock();
  task->done = true;
  taskDone_.notify_all();
}

void CTransferLanes::LaneLoop(Lane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    // Tasks go before jobs, since a running job may be waiting on one.
    laneWake_.wait(lock, [this] { return stopping_ || !tasks_.empty() || !jobs_.empty(); });
    --idle_;
    if (!tasks_.empty()) {
      RunTask(lock, lane);  // a job waits for it
      continue;
    }
    // Reached only when stopping with both queues empty.
    if (jobs_.empty()) return;  // stopping, nothing left
    Queued queued = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Event completion = queued.job(lane);
    lock.lock();
    // The completion is stored before the slot is marked ended, both under the lock, and the job's
    // bytes and place are freed before the worker is woken.
    queued.slot->completion = std::move(completion);
    queued.slot->ended = true;
    --busy_;
    bytesInFlight_ -= queued.bytes;
    workerWake_.notify_one();
  }
}
