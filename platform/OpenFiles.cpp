/*
 * Reports the limit on open descriptors. The first call raises the soft limit to the hard one, and
 * a function-local static keeps the result.
 */
#include "platform/OpenFiles.h"

#include <sys/resource.h>

#include <climits>

namespace platform {

namespace {

int RaiseSoftLimit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is assumed.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // A soft limit that is unlimited or above INT_MAX is reported as INT_MAX.
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

}  // namespace

int OpenFileLimit() {
  static const int limit = RaiseSoftLimit();
  return limit;
}

}  // namespace platform
