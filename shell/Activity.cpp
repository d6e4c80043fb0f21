/*
 * Formats the client's activity lines: during a run, files done of total, percent and time left;
 * after a run, finished or not with the local hour and minute.
 */
#include "shell/Activity.h"

#include <cmath>

#include "foundation/Format.h"

std::string TimeLeftText(double seconds) {
  if (seconds < 0) return "";
  if (seconds < 60) return "还剩不到 1 分钟";
  // Minutes round up. 61 s gives 2 minutes; 3700 s gives 62 minutes, shown as 1 hour 2 minutes.
  const auto minutes = static_cast<long long>(std::ceil(seconds / 60));
  if (minutes < 60) return StrFormat("还剩 %lld 分钟", minutes);
  return StrFormat("还剩 %lld 小时 %lld 分钟", minutes / 60, minutes % 60);
}

std::string TransferActivity(const CSyncProgress::Snapshot& progress) {
  if (progress.phase == CSyncProgress::Phase::kIdle || progress.filesTotal == 0) return "同步中";
  std::string line = StrFormat("同步中 %lld/%lld 个文件, %d%%", static_cast<long long>(progress.filesDone),
                               static_cast<long long>(progress.filesTotal), progress.Percent());
  const std::string left = TimeLeftText(progress.secondsLeft);
  return left.empty() ? line : line + ", " + left;
}

std::string RunEndActivity(bool finished, std::time_t when) {
  std::tm local{};
  // localtime_r is the POSIX reentrant form, filling `local` in the local time zone.
  localtime_r(&when, &local);
  return StrFormat("%s %02d:%02d", finished ? "已同步" : "同步未完成", local.tm_hour, local.tm_min);
}
