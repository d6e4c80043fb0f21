/*
 * Runs a check in a forked child that enters its own user namespace and sets that namespace's
 * inotify watch limit there. The child's exit status carries the outcome back to the parent.
 */
#include "tests/support/WatchLimit.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/TempDir.h"

namespace {

constexpr const char* kLimitFile = "/proc/sys/user/max_inotify_watches";

bool EnterUserNamespace() {
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  // The ids are read before unshare because afterwards they show as the overflow id until the maps
  // are written.
  if (unshare(CLONE_NEWUSER) != 0) return false;
  // An unprivileged process must deny setgroups before it may write gid_map.
  WriteFile("/proc/self/setgroups", "deny");
  WriteFile("/proc/self/uid_map", uid + " " + uid + " 1");
  WriteFile("/proc/self/gid_map", gid + " " + gid + " 1");
  // getuid gives the old id back only once uid_map has taken effect.
  return getuid() == static_cast<uid_t>(std::stoul(uid));
}

}  // namespace

bool SetWatchLimit(int limit) {
  WriteFile(kLimitFile, std::to_string(limit));
  // The proc file reads back with a trailing newline.
  return ReadFile(kLimitFile) == std::to_string(limit) + "\n";
}

int RunWithWatchLimit(int limit, const std::function<void()>& check) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // _exit skips the exit handlers and gtest cleanup inherited from the parent.
    if (!EnterUserNamespace() || !SetWatchLimit(limit)) _exit(kNoWatchLimit);
    check();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
