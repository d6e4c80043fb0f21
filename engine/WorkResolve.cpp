// CWork: a conflict settled by the user. The choice changes the user folder
// in one step (a rename over the original, or the copy's removal) and leaves
// the rest to an ordinary pass: the journal still records both files as
// synchronised, so the pass uploads the changed original and reports the
// copy's removal like any other local change. Nothing is sent to the
// service that the journal does not decide.
//
// Where a kill -9 can fall, and what the next run then does:
// - before the step: the folder is untouched; both versions stay and the
//   choice is simply not made (asking again makes it);
// - "mine", after the rename: the original holds this computer's version
//   and the copy's name is gone. The journal's row of the original still
//   holds the service's version, so any later pass uploads the original;
//   the copy's row has no file, so the pass reports its removal. Were the
//   original changed on the service meanwhile, the download phase sets the
//   local version aside again: a new conflict, nothing lost;
// - "theirs", after the removal: the copy's row has no file, so the next
//   pass removes it from the service; the row stays until the service
//   answers, and a pass never downloads a row it holds as synchronised, so
//   the copy cannot come back;
// - "both": nothing on disk changes.
// A copy whose row is unknown (never uploaded, or uploaded by a run killed
// before it recorded the answer) is refused for mine and theirs: removing
// it without its row could make the service's copy come back.
#include "engine/PathSafety.h"
#include "engine/Work.h"
#include "engine/WorkInternal.h"
#include "foundation/Logger.h"
#include "store/FileCache.h"
#include "store/FileJournal.h"
#include "store/SyncScope.h"

namespace {

constexpr const char* kFunction = "CWork::Resolve";

std::string Shown(const char* utf8, const std::string& rel) { return LocalText(utf8) + rel; }

}  // namespace

int CWork::RequestResolve(const std::string& conflictCopy, ConflictChoice choice, uintptr_t window) {
  {
    std::lock_guard<std::mutex> lock(renameMutex_);
    resolveRequests_.emplace_back(choice, conflictCopy);
  }
  return Request(WM_WORK_RESOLVE, window);
}

void CWork::HandleResolve(uintptr_t window) {
  std::pair<ConflictChoice, std::string> request;
  {
    std::lock_guard<std::mutex> lock(renameMutex_);
    if (resolveRequests_.empty()) return;
    request = std::move(resolveRequests_.front());
    resolveRequests_.pop_front();
  }
  std::string shown;
  const bool done = Resolve(request.second, request.first, shown);
  LogF(done ? CLogger::kInfo : CLogger::kWarn, kFunction, "%s {%s}: %s", ConflictChoiceName(request.first),
       request.second.c_str(), shown.c_str());
  std::string full = request.second;
  fileCache_->MakeLocalPath(full);
  notices_.Send({WM_CONFLICT_RESOLVED, done ? 1 : 0, shown, full});
  notices_.Post(window, WM_WORK_RESOLVE_DONE, done ? 1 : 0);
}

bool CWork::Resolve(const std::string& copyPath, ConflictChoice choice, std::string& shown) {
  if (!loggedIn_) {
    shown = LocalText("未登录，无法解决冲突");
    return false;
  }
  std::string copy;
  std::string original;
  if (!ConflictPair(copyPath, copy, original, shown)) return false;
  if (choice != ConflictChoice::kBoth) {
    if (!ApplyChoice(copy, original, choice, shown)) return false;
    if (!paused_) CheckSync();  // a pause's resume asks for the run that carries the choice
  }
  switch (choice) {
    case ConflictChoice::kMine: shown = Shown("已保留本机的版本: ", original); break;
    case ConflictChoice::kTheirs: shown = Shown("已保留服务器的版本: ", original); break;
    case ConflictChoice::kBoth: shown = Shown("两个版本都已保留: ", copy); break;
  }
  return true;
}

bool CWork::ConflictPair(const std::string& copyPath, std::string& copy, std::string& original, std::string& shown) {
  copy = copyPath;
  if (!fileCache_->MakeRootRelative(copy) && (copy.empty() || copy[0] != '/')) copy = "/" + copy;
  if (copy.empty() || copy == "/" || !IsSafeRelativePath(copy)) {
    shown = Shown("不是同步文件夹中的路径: ", copyPath);
    return false;
  }
  if (!CUtil::IsConflictName(copy.substr(copy.rfind('/') + 1))) {
    shown = Shown("不是冲突副本: ", copy);
    return false;
  }
  original = copy.substr(0, copy.size() - CUtil::kConflictSuffixSize);
  CFileInfo entry;
  if (!fileCache_->StatLocal(copy, entry)) {
    shown = Shown("冲突副本不存在: ", copy);
    return false;
  }
  if (entry.dir != 0) {
    shown = Shown("只能解决文件的冲突: ", copy);
    return false;
  }
  if (!fileCache_->StatLocal(original, entry) || entry.dir != 0) {
    shown = Shown("找不到原文件: ", original);
    return false;
  }
  return true;
}

CWork::Recorded CWork::JournalState(const std::string& rel, CFileInfo* local) {
  std::string serverPath = rel;
  CFileItem row;
  if (!fileJournal_->MakeDBServerPath(serverPath) || !fileJournal_->FindItem(CFileJournal::ToKey(serverPath), row) ||
      row.onDisk != 1 || row.active.dir != 0) {
    return Recorded::kUnknown;
  }
  if (!local) return Recorded::kSynchronised;
  return LocalUnchanged(*fileCache_, row.active, *local) ? Recorded::kSynchronised : Recorded::kChangedSince;
}

bool CWork::ApplyChoice(const std::string& copy, const std::string& original, ConflictChoice choice,
                        std::string& shown) {
  {
    CJournalSession session(*fileJournal_, *chunkJournal_);
    if (!LoadJournalForPhase(session, kFunction)) {
      shown = LocalText("无法读取同步记录，冲突未解决");
      return false;
    }
    // A copy the scope leaves out never reached the service: it only goes here.
    const bool copyStaysHere = Scope()->Excludes(copy, false);
    if (!copyStaysHere && JournalState(copy, nullptr) != Recorded::kSynchronised) {
      shown = Shown("冲突副本尚未同步完成，请同步后再试: ", copy);
      return false;
    }
    if (choice == ConflictChoice::kMine) {
      CFileInfo local;
      const Recorded state =
          fileCache_->LookupLocal(original, local) ? JournalState(original, &local) : Recorded::kUnknown;
      if (state == Recorded::kChangedSince) {
        shown = Shown("原文件在冲突之后又有改动，未覆盖（两个版本都保留）: ", original);
        return false;
      }
      if (state == Recorded::kUnknown) {
        shown = Shown("原文件尚未同步完成，请同步后再试: ", original);
        return false;
      }
    }
  }
  if (choice == ConflictChoice::kMine && !fileCache_->MoveOver(copy, original)) {
    shown = Shown("无法用冲突副本替换原文件: ", original);
    return false;
  }
  if (choice == ConflictChoice::kTheirs && !fileCache_->Remove(copy)) {
    shown = Shown("无法删除冲突副本: ", copy);
    return false;
  }
  return true;
}
