#pragma once
// What the user is told when the system's limit of folder watches (inotify)
// is too small for the user folder: the folders that need a watch, the
// limit, and how to raise it now and for good. The folders the limit leaves
// unwatched are looked at periodically instead (store/FileSystemWatcher.h).
#include <string>

struct WatchLimitFacts {
  long long folders = 0;    // the user folder's folders, itself included
  long long unwatched = 0;  // of them, left to the periodic look
  long long limit = -1;     // the limit; -1 when unknown
  std::string setting;      // the sysctl setting of the limit
  int lookMs = 0;           // between two looks at the unwatched folders
};

// The file that keeps a raised limit across restarts.
constexpr const char* kWatchLimitFile = "/etc/sysctl.d/90-vessa-inotify.conf";

// The limit to advise: a power of two that leaves room for the folders
// twice over (a tree grows), and for them beside what other programs watch
// under the present limit, and never below what many distributions set now.
long long AdvisedWatchLimit(long long folders, long long limit);

// The notice for the user (local code page) and its line for the log.
std::string WatchLimitText(const WatchLimitFacts& facts);
std::string WatchLimitLogLine(const WatchLimitFacts& facts);
