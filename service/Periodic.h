#pragma once
// A task run on its own thread every `period` until the object is
// destroyed; destruction waits for a run under way to end.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CPeriodic {
 public:
  CPeriodic(std::chrono::milliseconds period, std::function<void()> task);
  ~CPeriodic();
  CPeriodic(const CPeriodic&) = delete;
  CPeriodic& operator=(const CPeriodic&) = delete;

 private:
  void Loop();

  std::chrono::milliseconds period_;
  std::function<void()> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
