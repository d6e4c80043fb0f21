#include "platform/OpenFiles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

// A soft limit below the hard one (the usual 1024) goes up to the hard one,
// which a user may always do, and what is reported is the limit in force.
TEST(OpenFilesTest, TheSoftLimitIsRaisedToTheHardOneAndReported) {
  rlimit lowered{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lowered), 0);
  if (lowered.rlim_max == RLIM_INFINITY || lowered.rlim_max > 512) {
    lowered.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  const int reported = platform::OpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  if (after.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(static_cast<rlim_t>(reported), after.rlim_cur);
  }
  EXPECT_EQ(platform::OpenFileLimit(), reported) << "raised once, then only reported";
}
