#pragma once
// One direction's rate limit, shared by every call that passes through it:
// the calls in flight together keep to the rate, however many there are.
// A caller that gets ahead of the rate sleeps until it is back on it, in
// slices short enough for an abort to be seen. Credit left unused while the
// gate was idle is kept for at most a second, so a pause is not followed by
// a burst far above the rate.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

class CRateGate {
 public:
  // `mostInFlight`: the most bytes the calls sharing the gate may hold in
  // flight together, which bounds how long one of them can be kept waiting.
  CRateGate(int64_t bytesPerSecond, int64_t mostInFlight);
  CRateGate(const CRateGate&) = delete;
  CRateGate& operator=(const CRateGate&) = delete;

  int64_t Rate() const { return rate_; }
  // Waits until `bytes` more are within the rate, or `aborted` is raised.
  void Pass(std::size_t bytes, const std::atomic<bool>& aborted);
  // The longest a call moving `bytes` can take at the rate behind the other
  // calls' bytes, in milliseconds: what its time-out must allow for.
  int64_t LongestWaitMs(int64_t bytes) const;

 private:
  using Clock = std::chrono::steady_clock;
  const int64_t rate_;
  const int64_t mostInFlight_;
  std::mutex mutex_;
  Clock::time_point due_;  // when every byte let in so far is within the rate
};
