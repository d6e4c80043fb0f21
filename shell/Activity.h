#pragma once
// The line that says what the client is doing, shown under the tray's
// tooltip and at the head of its menu: "同步中 3/120 个文件, 45%, 还剩 1 分钟"
// while files travel, "已同步 14:05" after a run.
#include <ctime>
#include <string>

#include "engine/SyncProgress.h"

// While a run moves files; "同步中" alone before the run knows its totals.
std::string TransferActivity(const CSyncProgress::Snapshot& progress);

// After a run that ended at `when` (local time): finished or not.
std::string RunEndActivity(bool finished, std::time_t when);

// "还剩 1 分钟", "还剩不到 1 分钟", "还剩 2 小时 5 分钟"; "" when unknown.
std::string TimeLeftText(double seconds);

constexpr const char* kLoggedOutActivity = "未登录";
constexpr const char* kLoggedInActivity = "已登录";
