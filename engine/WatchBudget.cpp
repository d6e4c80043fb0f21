// CWork: telling the user once per login that the system's limit of folder
// watches is too small, and publishing the watch counts for vessa-status.
#include "engine/WatchBudget.h"

#include <algorithm>

#include "engine/Work.h"
#include "engine/WorkInternal.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Timing.h"
#include "platform/ChangeWatch.h"
#include "store/FileCache.h"
#include "store/FileSystemWatcher.h"

namespace {

// What Debian, Fedora and Arch set out of the box today (systemd's default).
constexpr long long kCommonWatchLimit = 524288;

// Rounds to the nearest minute from one minute up, else to the nearest second but never below one:
// 90000 ms gives (90000+30000)/60000 = 2 minutes, and 400 ms gives (400+500)/1000 = 0, raised to 1
// second.
std::string LookIntervalText(int ms) {
  if (ms >= 60000) return StrFormat("%d ", (ms + 30000) / 60000) + LocalText("分钟");
  return StrFormat("%d ", std::max(1, (ms + 500) / 1000)) + LocalText("秒");
}

}  // namespace

long long AdvisedWatchLimit(long long folders, long long limit) {
  // With 400000 folders under a limit of 524288, wanted is max(524288, 800000, 924288) = 924288,
  // and the loop doubles up to 1048576. An unknown limit (-1) gives limit+folders below 2*folders,
  // so it changes nothing.
  const long long wanted = std::max({kCommonWatchLimit, 2 * folders, limit + folders});
  long long advised = 1;
  while (advised < wanted) advised *= 2;
  return advised;
}

std::string WatchLimitText(const WatchLimitFacts& facts) {
  const long long advised = AdvisedWatchLimit(facts.folders, facts.limit);
  // With an unknown limit only the setting's name is shown, with no number.
  const std::string limit = facts.limit >= 0 ? StrFormat("%s = %lld", facts.setting.c_str(), facts.limit)
                                             : facts.setting;
  return StrFormat(LocalText("用户文件夹中共有 %lld 个文件夹需要监视，超过了系统允许的上限（%s），其中 %lld "
                             "个文件夹的变化改为每 %s检查一次。要提高上限，请以管理员身份运行：sysctl %s=%lld；"
                             "要长期有效，请在 %s 中写入一行：%s=%lld")
                       .c_str(),
                   facts.folders, limit.c_str(), facts.unwatched, LookIntervalText(facts.lookMs).c_str(),
                   facts.setting.c_str(), advised, kWatchLimitFile, facts.setting.c_str(), advised);
}

std::string WatchLimitLogLine(const WatchLimitFacts& facts) {
  const long long advised = AdvisedWatchLimit(facts.folders, facts.limit);
  // The limit is printed as it stands, -1 included when it is unknown.
  return StrFormat(
      "%lld folders need a watch, more than the limit of inotify watches allows (%s = %lld): %lld folders are "
      "looked at every %d ms instead. Raise it with \"sysctl %s=%lld\", for good with the line \"%s=%lld\" in %s",
      facts.folders, facts.setting.c_str(), facts.limit, facts.unwatched, facts.lookMs, facts.setting.c_str(), advised,
      facts.setting.c_str(), advised, kWatchLimitFile);
}

void CWork::NoteFolderWatch() {
  // No watcher, or one that is not running, publishes zero counts and tells nothing.
  if (!watcher_ || !watcher_->IsRunning()) {
    fileCache_->SetWatchCounts({});  // logged out: nothing is watched, nothing left to a look
    return;
  }
  watcher_->WaitForTree();  // the counts of a whole tree
  const CFileSystemWatcher::Counts counts = watcher_->WatchCounts();
  // The counts are narrowed to 32 bits for the file cache.
  fileCache_->SetWatchCounts({static_cast<uint32_t>(counts.watched), static_cast<uint32_t>(counts.unwatched)});
  // The flag is set before the notice goes out, so the user is told at most once per login, even
  // when the limit stays too small after later passes.
  if (!counts.limitReached || watchLimitTold_) return;
  watchLimitTold_ = true;
  const platform::WatchLimit limit = platform::InotifyWatchLimit();
  // The folders needing a watch are the watched ones plus those left to the periodic look.
  const WatchLimitFacts facts{counts.watched + counts.unwatched, counts.unwatched, limit.limit, limit.setting,
                              ProcessTiming().unwatchedLookMs.load()};
  LogText(CLogger::kWarn, "CWork::NoteFolderWatch", WatchLimitLogLine(facts));
  Balloon(WatchLimitText(facts), GetUser());
}
