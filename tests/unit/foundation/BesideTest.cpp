// Work run beside the caller's: both pieces have run when it returns, on two
// threads, and the helper thread is kept for the caller's next call instead
// of a new thread each time.
#include "foundation/Beside.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(RunBesideTest, BothRunOnTwoThreadsAndTheHelperIsKept) {
  std::thread::id besideThread;
  std::thread::id firstHelper;
  for (int call = 0; call < 3; ++call) {
    int done = 0;
    RunBeside([&] { besideThread = std::this_thread::get_id(), ++done; }, [&] { ++done; });
    EXPECT_EQ(done, 2);
    EXPECT_NE(besideThread, std::this_thread::get_id());
    if (call == 0) firstHelper = besideThread;
    EXPECT_EQ(besideThread, firstHelper);
  }
  // Another thread has a helper of its own.
  std::thread::id otherHelper;
  std::thread([&] { RunBeside([&] { otherHelper = std::this_thread::get_id(); }, [] {}); }).join();
  EXPECT_NE(otherHelper, firstHelper);
}

TEST(RunBesideTest, TheCallerWaitsForTheHelperEvenWhenItsOwnPartThrows) {
  bool besideDone = false;
  EXPECT_THROW(RunBeside(
                   [&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     besideDone = true;
                   },
                   [] { throw std::runtime_error("here failed"); }),
               std::runtime_error);
  EXPECT_TRUE(besideDone);
}

}  // namespace
