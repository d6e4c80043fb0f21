#pragma once
// Runs checks under a small limit of inotify watches: a child process enters
// a user namespace of its own (the limit there is its owner's to set), with
// the user and group ids mapped to themselves.
#include <functional>

// The child's failures (gtest assertions in `check`) are printed as they
// happen. Its exit status: 0 when `check` recorded no failure, 1 when it
// did, kNoWatchLimit where no such namespace can be made here, -1 when the
// child died.
constexpr int kNoWatchLimit = 77;
int RunWithWatchLimit(int limit, const std::function<void()>& check);

// Sets the limit of the namespace the process entered; false when it did not take.
bool SetWatchLimit(int limit);
