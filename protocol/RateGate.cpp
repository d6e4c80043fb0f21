/*
 * Paces bytes through one shared deadline: each Pass pushes due_ forward by the bytes' time at the
 * rate and sleeps until then, and LongestWaitMs bounds that wait for time-outs.
 */
#include "protocol/RateGate.h"

#include <algorithm>
#include <thread>

CRateGate::CRateGate(int64_t bytesPerSecond, int64_t mostInFlight)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      mostInFlight_(std::max<int64_t>(mostInFlight, 0)),
      due_(Clock::now()) {}

void CRateGate::Pass(std::size_t bytes, const std::atomic<bool>& aborted) {
  constexpr std::chrono::seconds kMostCredit{1};
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due_ = std::max(due_, Clock::now() - kMostCredit);
    // At 1000 bytes a second, 500 bytes move due_ by 500 ms; the constructor keeps the rate at
    // least 1, so this never divides by zero.
    due_ += std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 / rate_);
    due = due_;
  }
  for (Clock::time_point now = Clock::now(); !aborted && now < due; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
  }
}

int64_t CRateGate::LongestWaitMs(int64_t bytes) const {
  constexpr int64_t kCredit = 1000;  // what the idle second of credit may have let ahead
  return (mostInFlight_ + std::max<int64_t>(bytes, 0)) * 1000 / rate_ + kCredit;
}
