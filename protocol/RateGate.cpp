#include "protocol/RateGate.h"

#include <algorithm>
#include <thread>

CRateGate::CRateGate(int64_t bytesPerSecond) : rate_(std::max<int64_t>(bytesPerSecond, 1)), due_(Clock::now()) {}

void CRateGate::Pass(std::size_t bytes, const std::atomic<bool>& aborted) {
  constexpr std::chrono::seconds kMostCredit{1};
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due_ = std::max(due_, Clock::now() - kMostCredit);
    due_ += std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 / rate_);
    due = due_;
  }
  for (Clock::time_point now = Clock::now(); !aborted && now < due; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
  }
}

int64_t CRateGate::BacklogMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::duration left = due_ - Clock::now();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}
