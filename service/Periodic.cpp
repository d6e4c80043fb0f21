/*
 * Runs task_ on a thread started by the constructor, once after each quiet wait of period_. The
 * destructor sets stopping_ under mutex_, wakes the wait and joins the thread.
 */
#include "service/Periodic.h"

#include <utility>

CPeriodic::CPeriodic(std::chrono::milliseconds period, std::function<void()> task)
    : period_(period), task_(std::move(task)), thread_([this] { Loop(); }) {}

CPeriodic::~CPeriodic() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CPeriodic::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns true as soon as stopping_ is set, which ends the loop. The mutex is released
  // while the task runs, so the destructor can set the flag at any time.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    task_();
    lock.lock();
  }
}
