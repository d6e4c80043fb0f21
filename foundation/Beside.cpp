/*
 * Runs a second task on a per-thread helper thread while the calling thread runs its own.
 * RunBeside hands the helper a pointer to the task through Start, runs its own work, and then
 * blocks in Wait until the helper clears that pointer. The helper's mutex guards the task pointer
 * and the stop flag, and its two condition variables carry the start and finish signals.
 */
#include "foundation/Beside.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// One calling thread's helper: takes one task at a time.
class CHelper {
 public:
  CHelper() : thread_([this] { Loop(); }) {}
  ~CHelper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CHelper(const CHelper&) = delete;
  CHelper& operator=(const CHelper&) = delete;

  void Start(const std::function<void()>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the address is kept, so the caller's function object must stay alive until Wait
    // returns; RunBeside waits before it returns.
    task_ = &task;
    wake_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return task_ == nullptr; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return task_ != nullptr || stopping_; });
      // A null task here means stopping_ is set; a task started before the stop still runs first.
      if (task_ == nullptr) return;
      const std::function<void()>* task = task_;
      lock.unlock();
      (*task)();
      lock.lock();
      task_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void()>* task_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

CHelper* HelperOfThisThread() {
  thread_local std::unique_ptr<CHelper> helper;
  // Once thread creation fails, this thread runs both pieces inline from then on and never
  // retries.
  thread_local bool unavailable = false;
  if (!helper && !unavailable) {
    try {
      helper = std::make_unique<CHelper>();
    } catch (const std::system_error&) {
      unavailable = true;
    }
  }
  return helper.get();
}

}  // namespace

void RunBeside(const std::function<void()>& beside, const std::function<void()>& here) {
  CHelper* helper = HelperOfThisThread();
  if (!helper) {
    beside();
    here();
    return;
  }
  helper->Start(beside);
  // `beside` refers to the caller's state: it must have run before the
  // caller goes on, whatever `here` does.
  struct WaitAtEnd {
    CHelper* helper;
    ~WaitAtEnd() { helper->Wait(); }
  } waitAtEnd{helper};
  here();
}
