// CWork: what the synchronisation leaves alone. Each pass reads the user
// folder's ignore rules and the left-out folders of the settings into a scope
// the phases consult, and other threads read through Scope(). A folder newly
// left out while its synchronised copy is on disk is settled once: the user
// chooses between removing the copy (files changed here stay) and keeping it
// unsynced.
#include <algorithm>

#include "engine/PathSafety.h"
#include "engine/Work.h"
#include "engine/WorkInternal.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "store/FileCache.h"
#include "store/FileJournal.h"
#include "store/SyncScope.h"

namespace {

constexpr const char* kScopeFunction = "CWork::RefreshScope";
constexpr std::size_t kChangedNamedAtMost = 5;  // changed files a balloon names before "..."

std::string RulesFilePath() { return "/" + std::string(CIgnoreRules::kFileName); }

}  // namespace

std::shared_ptr<const CSyncScope> CWork::Scope() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (scope_) return scope_;
  static const auto kNothingLeftOut = std::make_shared<const CSyncScope>();
  return kNothingLeftOut;
}

std::string CWork::RefusedWhy(const std::string& rel) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The entry itself, then each folder above it.
  for (std::size_t end = rel.size(); end > 0 && end != std::string::npos; end = rel.rfind('/', end - 1)) {
    const auto found = refused_.find(rel.substr(0, end));
    if (found != refused_.end()) return LocalText(found->second.c_str());
  }
  return "";
}

void CWork::PublishRefused() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  refused_ = leftOut_;
}

bool CWork::RefreshScope() {
  std::string rules;
  if (fileCache_->ReadSmallFile(RulesFilePath(), CIgnoreRules::kMostTextBytes + 1, rules) < 0) {
    // Without the rules, entries meant to stay here could travel.
    LogF(CLogger::kError, kScopeFunction, "Fail to read the ignore rules %s: the pass waits for them",
         RulesFilePath().c_str());
    return false;
  }
  const bool defaults = config_.IgnoreDefaultsOn();
  const std::vector<std::string> leftOut = ParseLeftOutFolders(config_.Get(CConfig::kLeftOutFolders));
  keptCopies_ = ParseLeftOutFolders(config_.Get(CConfig::kLeftOutKept));
  std::string source = (defaults ? "1\n" : "0\n") + LeftOutFoldersText(leftOut);
  source += '\0';
  source += rules;
  if (passScope_ && source == scopeSource_) return true;
  auto scope = std::make_shared<const CSyncScope>(CIgnoreRules(rules, defaults), leftOut);
  if (!scope->Rules().Complete()) {
    LogF(CLogger::kWarn, kScopeFunction, "The ignore rules %s are too long: only their beginning applies",
         RulesFilePath().c_str());
  }
  LogF(CLogger::kInfo, kScopeFunction, "Ignore rules: %zu bytes, default list %s; %zu folders left out",
       rules.size(), defaults ? "on" : "off", scope->LeftOutFolders().size());
  for (const std::string& folder : scope->LeftOutFolders()) {
    LogF(CLogger::kInfo, kScopeFunction, "Left out: %s", PrintablePath(folder).c_str());
  }
  scopeSource_ = std::move(source);
  passScope_ = scope;
  fileCache_->SetScope(scope);
  ForgetKeptCopiesTakenBackIn();
  std::lock_guard<std::mutex> lock(stateMutex_);
  scope_ = std::move(scope);
  return true;
}

bool CWork::RulesChangedInPass() {
  std::string rules;
  const std::string passRules = scopeSource_.substr(scopeSource_.find('\0') + 1);
  if (fileCache_->ReadSmallFile(RulesFilePath(), CIgnoreRules::kMostTextBytes + 1, rules) >= 0 && rules == passRules) {
    return false;
  }
  LogF(CLogger::kInfo, kScopeFunction, "The ignore rules %s changed during the pass: it repeats before uploading",
       RulesFilePath().c_str());
  return true;
}

void CWork::ForgetKeptCopiesTakenBackIn() {
  const auto& out = passScope_->LeftOutFolders();
  const std::size_t before = keptCopies_.size();
  std::erase_if(keptCopies_, [&](const std::string& folder) { return !std::binary_search(out.begin(), out.end(), folder); });
  if (keptCopies_.size() != before) StoreKeptCopies();
}

void CWork::StoreKeptCopies() {
  config_.Set(CConfig::kLeftOutKept, LeftOutFoldersText(keptCopies_));
  config_.StoreScope();
}

std::string CWork::RowPath(const CFileItem& row) const {
  std::string rel = row.active.path.empty() ? row.updated.path : row.active.path;
  return fileJournal_->TrimDBServerPah(rel) ? rel : std::string();
}

bool CWork::RowOutOfScope(const CFileItem& row) const {
  if (!passScope_) return false;
  const std::string rel = RowPath(row);
  const bool folder = (row.active.path.empty() ? row.updated.dir : row.active.dir) != 0;
  return !rel.empty() && passScope_->Excludes(rel, folder);
}

bool CWork::NoteLeftOutCopy(const std::string& rel, const CFileItem& row, LeftOutCopies& copies) const {
  if (!passScope_) return false;
  const std::string folder = passScope_->LeftOutFolderOf(rel);
  if (folder.empty()) return false;
  if (std::find(keptCopies_.begin(), keptCopies_.end(), folder) == keptCopies_.end()) {
    copies[folder].push_back({rel, row.serverPath, row.active});
  }
  return true;
}

void CWork::SettleLeftOutCopies(LeftOutCopies& copies) {
  for (auto& [folder, rows] : copies) {
    if (cancel_) return;
    std::string full = folder;
    fileCache_->MakeLocalPath(full);
    const std::string question = StrFormat(
        LocalText("文件夹 %s 已设为不同步。要删除它在本机上的副本吗？\n"
                  "确定：删除已同步的文件（本机改过的文件保留）；取消：保留为不同步的文件夹。")
            .c_str(),
        full.c_str());
    if (prompt_.AskOkCancel(question)) {
      RemoveLeftOutCopy(folder, rows);
      continue;
    }
    LogF(CLogger::kInfo, "CWork::SettleLeftOutCopies", "Keep the local copy of left-out folder {%s}",
         PrintablePath(folder).c_str());
    keptCopies_ = WithLeftOut(std::move(keptCopies_), folder, true);
    StoreKeptCopies();
  }
}

// Files still as synchronised go, folders once nothing of the user's is left
// in them, deepest first; a file changed here stays where it is. The rows
// are forgotten only after: a crash in between asks again, and nothing of
// the folder is ever removed on the service.
void CWork::RemoveLeftOutCopy(const std::string& folder, std::vector<LeftOutRow>& rows) {
  constexpr const char* kFunction = "CWork::RemoveLeftOutCopy";
  LogF(CLogger::kInfo, kFunction, "Remove the local copy of left-out folder {%s}", PrintablePath(folder).c_str());
  std::sort(rows.begin(), rows.end(), [](const LeftOutRow& a, const LeftOutRow& b) { return a.rel > b.rel; });
  std::vector<std::string> changed;
  for (LeftOutRow& entry : rows) {
    CFileInfo local;
    if (!fileCache_->StatLocal(entry.rel, local)) continue;
    local.path = entry.rel;
    if (local.dir != 0 && entry.active.dir != 0) {
      if (!FolderHoldsUserEntries(*fileCache_, entry.rel)) fileCache_->Remove(entry.rel);
    } else if (LocalUnchanged(*fileCache_, entry.active, local)) {
      if (fileCache_->Remove(entry.rel)) AddFinished("删除", entry.rel);
    } else {
      changed.push_back(entry.rel);
    }
  }
  for (const LeftOutRow& entry : rows) fileJournal_->Remove(entry.key);
  if (changed.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < changed.size() && i < kChangedNamedAtMost; ++i) names += "\n" + changed[i];
  if (changed.size() > kChangedNamedAtMost) names += "\n...";
  LogF(CLogger::kInfo, kFunction, "Keep %zu files changed here in left-out folder {%s}", changed.size(),
       PrintablePath(folder).c_str());
  Balloon(StrFormat(LocalText("已保留 %zu 个本机改过的文件:").c_str(), changed.size()) + names, GetUser());
}

void CWork::SetStatusObserver(std::shared_ptr<IStatusObserver> observer) {
  if (fileCache_) fileCache_->SetStatusObserver(std::move(observer));
}

bool CWork::OutOfScopeChange(const std::string& path) const {
  const std::string rel = path.empty() || path[0] != '/' ? "/" + path : path;
  return rel != RulesFilePath() && Scope()->Excludes(rel, false);
}

bool CWork::RenameOutOfScope(const std::string& from, const std::string& to, bool folder) {
  const std::shared_ptr<const CSyncScope> scope = Scope();
  const bool fromOut = scope->Excludes(from, folder);
  if (!fromOut && !scope->Excludes(to, folder)) return false;
  LogF(CLogger::kInfo, "CWork::Rename", "Rename {%s} -> {%s} crosses what is left out: not sent to the service",
       PrintablePath(from).c_str(), PrintablePath(to).c_str());
  // Into a left-out folder: gone from this computer only. The service keeps
  // it, so its rows go without a removal being sent (the next run brings the
  // service's version back to its place). To an ignored name: as if it were
  // gone (an editor's backup rename is followed by the new file; a file
  // that stays gone is a removal as any other). From outside: a new entry.
  std::string server = from;
  if (fromOut || !scope->IsLeftOut(to) || !fileJournal_->MakeServerPath(server)) return true;
  CJournalSession session(*fileJournal_, *chunkJournal_);
  if (session.Open()) {
    const std::string key = CFileJournal::ToKey(server);
    fileJournal_->Remove(key);
    if (folder) fileJournal_->RemoveAll(key + "/");
  }
  return true;
}
