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
  explicit CRateGate(int64_t bytesPerSecond);
  CRateGate(const CRateGate&) = delete;
  CRateGate& operator=(const CRateGate&) = delete;

  int64_t Rate() const { return rate_; }
  // Waits until `bytes` more are within the rate, or `aborted` is raised.
  void Pass(std::size_t bytes, const std::atomic<bool>& aborted);
  // How long the bytes already let in still take at the rate, in
  // milliseconds: what a call starting now waits for before its own.
  int64_t BacklogMs();

 private:
  using Clock = std::chrono::steady_clock;
  const int64_t rate_;
  std::mutex mutex_;
  Clock::time_point due_;  // when every byte let in so far is within the rate
};
