#include "protocol/RateGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// The rate holds for all the calls through one gate together: four callers
// of 100 KB each at 400 KB/s take at least a second between them (a new
// gate has no credit).
TEST(RateGateTest, CallersSharingAGateKeepToItsRateTogether) {
  constexpr int64_t kRate = 400 * 1000;
  const Clock::time_point start = Clock::now();
  CRateGate gate(kRate, 0);
  const std::atomic<bool> aborted{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int piece = 0; piece < 10; ++piece) gate.Pass(10 * 1000, aborted);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_GE(SecondsSince(start), 0.95);
}

// An abort ends a wait at once, however far the caller is behind the rate.
TEST(RateGateTest, AnAbortEndsTheWait) {
  CRateGate gate(1000, 0);
  std::atomic<bool> aborted{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    aborted = true;
  });
  const Clock::time_point start = Clock::now();
  gate.Pass(60 * 1000, aborted);  // a minute at the rate
  stopper.join();
  EXPECT_LT(SecondsSince(start), 5.0);
}

// A call's time-out allows for every byte the sharing calls may hold, its
// own, and the second of credit.
TEST(RateGateTest, TheLongestWaitCoversEveryByteInFlight) {
  const CRateGate gate(1000, 5000);
  EXPECT_EQ(gate.LongestWaitMs(2000), 7000 + 1000);
  EXPECT_EQ(gate.LongestWaitMs(-1), 5000 + 1000);
}
