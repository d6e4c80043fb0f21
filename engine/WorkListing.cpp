// CWork: the listing phase. The server's whole tree is fetched and compared
// with the file journal; rows become pending downloads, updates or removals.
// No local file is touched here.
#include <string>
#include <vector>

#include "engine/PathSafety.h"
#include "engine/Work.h"
#include "engine/WorkInternal.h"
#include "foundation/Beside.h"
#include "foundation/Logger.h"
#include "store/ChunkJournal.h"
#include "store/FileCache.h"
#include "store/FileJournal.h"

namespace {

constexpr const char* kUserLogout = "User request logout";

}  // namespace

// A path that fails IsSafeServerPath is logged in printable form and refused. Clearing syncOk_
// keeps the run from counting as finished, while callers skip only this entry and go on.
bool CWork::AcceptServerEntry(const CFileInfo& file) {
  if (IsSafeServerPath(file.path)) return true;
  LogF(CLogger::kError, "CWork::AcceptServerEntry", "Refuse server entry {%s}: %s", PrintablePath(file.path).c_str(),
       UnsafePathReason(file.path));
  syncOk_ = 0;
  return false;
}

// Entries the listing named in a way that cannot be read are left out; the
// run cannot count as finished without them.
void CWork::NoteDroppedEntries(const char* function) {
  const int dropped = back_->DroppedEntries();
  if (dropped == 0) return;
  LogF(CLogger::kError, function, "%d entries of the server listing cannot be read: left out", dropped);
  syncOk_ = 0;
}

// The whole server tree comes in one call and is recorded entry by entry in one journal session.
// Entry 0 must be the server root, whose path goes to the settings and the journal and is never
// recorded as a file. A root of kind 0 or with an empty path ends the phase with 0.
int CWork::GetAll() {
  constexpr const char* kFunction = "CWork::GetAll";
  std::vector<CFileInfo> files;
  std::string result;
  if (!back_->DownloadAll(result, files)) {
    LogText(CLogger::kError, kFunction, "Fail to download the list of all files from Server");
    return 0;
  }
  NoteDroppedEntries(kFunction);
  for (const CFileInfo& file : files) {
    LogF(CLogger::kInfo, kFunction, "Server FS: %s(%d, %lld)", file.path.c_str(), file.dir,
         static_cast<long long>(file.size));
  }
  CJournalSession session(*fileJournal_, *chunkJournal_);
  if (!session.Open()) {
    LogText(CLogger::kError, kFunction, "Fail to open fileJournal DB");
    return 0;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CFileInfo& file = files[i];
    // The owner is recorded for every shared folder, the root included, before AcceptServerEntry
    // runs, so even a refused entry has its owner kept.
    if (file.dir > 1) fileJournal_->AddShareOwner(std::to_string(file.dir), file.owner);
    if (i == 0) {
      if (file.dir == 0 || file.path.empty()) {
        LogF(CLogger::kError, kFunction, "Fail to get server root: %s(%d)", file.path.c_str(), file.dir);
        return 0;
      }
      config_.Set(CConfig::kServerRoot, file.path);
      config_.Store();
      fileJournal_->SetServerRoot(file.path);
      session.BeginBatch();  // after the settings were stored: the batch holds client.db's write lock
    } else if (AcceptServerEntry(file) && !GetFile(file)) {
      session.Close();
      LogText(CLogger::kError, kFunction, "Fail to get file from server");
      return 0;
    }
    // Cancel is checked after the entry is handled, so that entry's rows are kept in the commit.
    if (cancel_) {
      session.Close();
      LogText(CLogger::kInfo, kFunction, kUserLogout);
      return 0;
    }
  }
  return 1;
}

// Records one server entry as pending in the file journal. A non-empty file first needs its chunk
// list in the chunk journal; folders and empty files go straight to AddUpdated, and shared folders
// also get their share id noted.
int CWork::GetFile(const CFileInfo& file) {
  constexpr const char* kFunction = "CWork::GetFile";
  LogF(CLogger::kInfo, kFunction, "get a file %s(%lld) from server to local DB...", file.path.c_str(),
       static_cast<long long>(file.size));
  if (file.dir == 0 && file.size > 0) {
    if (file.chunks.empty()) {
      LogF(CLogger::kError, kFunction, "Fail to get chunk for file {%s}", file.path.c_str());
      return 0;
    }
    const CChunkInfo& first = file.chunks.front();
    int recorded = 0;
    // Only the first chunk is inspected to decide whether the listing carried full chunk details.
    if (first.key.empty() || first.storageId.empty()) {
      // The listing named the chunks only: ask for the file's details.
      CFileInfo detail;
      detail.dir = 0;
      std::string result;
      if (!back_->Download(file.path, result, detail)) {
        LogF(CLogger::kError, kFunction, "Fail to download file {%s}", file.path.c_str());
        return 0;
      }
      // Details that IsSame rejects fail the entry, so no chunks of another version are recorded.
      if (!detail.IsSame(file)) {
        LogF(CLogger::kError, kFunction, "dismatched file {%s}", file.path.c_str());
        return 0;
      }
      recorded = chunkJournal_->AddFileChunk(detail);
    } else {
      recorded = chunkJournal_->AddFileChunk(file);
    }
    if (!recorded) {
      LogF(CLogger::kError, kFunction, "Fail to add file {%s} chunk to DB", file.path.c_str());
      return 0;
    }
  }
  if (!fileJournal_->AddUpdated(file)) {
    LogF(CLogger::kError, kFunction, "Fail to add updated {%s} to DB", file.path.c_str());
    return 0;
  }
  if (file.dir > 1) fileJournal_->AddShareId(file.dir);
  return 1;
}

int CWork::GetServerList() {
  constexpr const char* kFunction = "CWork::GetServerList";
  std::string root;
  if (!back_->GetServerRoot(root)) {
    LogText(CLogger::kError, kFunction, "fail to get server root");
    return 0;
  }
  LogF(CLogger::kInfo, kFunction, "get server root: %s", root.c_str());
  fileJournal_->SetServerRoot(root);
  CInfoTable listing;
  std::string result;
  bool listed = false;
  CJournalSession session(*fileJournal_, *chunkJournal_);
  int journalLoaded = 0;
  // While the service makes its listing, the journal is read and the local
  // folder scanned (the pass's scan): neither touches what the listing does.
  // The journal goes first: meanwhile the watcher finishes setting up.
  RunBeside(
      [&] {
        journalLoaded = LoadJournalForPhase(session, kFunction);
        WaitForFolderWatch();
        fileCache_->RefreshScan();
      },
      [&] { listed = back_->GetList(root, result, listing); });
  // Neither lane's result is used before this check: a failed listing ends the phase even when the
  // journal loaded.
  if (!listed) {
    LogText(CLogger::kError, kFunction, "fail to get server file system list");
    return 0;
  }
  LogF(CLogger::kInfo, kFunction, "get server files counts: %d", static_cast<int>(listing.Size()));
  NoteDroppedEntries(kFunction);
  if (cancel_) {
    LogText(CLogger::kInfo, kFunction, kUserLogout);
    return 0;
  }
  // Server shares are rebuilt from this listing alone, before the journal load is checked, so they
  // are rewritten even when the phase then returns 0.
  fileJournal_->ClearServerShares();
  CFileInfo file;
  std::string rel;
  for (std::size_t i = 0; i < listing.Size(); ++i) {
    rel.assign(listing.Path(i));
    if (fileJournal_->TrimDBServerPah(rel)) fileCache_->SetPathStatus(rel, 3);
    if (listing.Dir(i) > 1) {
      listing.Get(i, file);
      const std::string id = std::to_string(file.dir);
      LogF(CLogger::kInfo, kFunction, "share folder(%d) owner(%s): %s", file.dir, file.owner.c_str(),
           file.path.c_str());
      fileJournal_->AddServerShare(id, file.path);
      fileJournal_->AddShareOwner(id, file.owner);
    }
  }
  if (cancel_) {
    LogText(CLogger::kInfo, kFunction, kUserLogout);
    return 0;
  }
  // An empty listing returns 1 without checking the journal load and without computing additions
  // or removals.
  if (listing.Size() == 0) return 1;
  if (!journalLoaded) return 0;
  // The batch starts only here, so the share rows above were written one by one.
  session.BeginBatch();
  GetServerAdd(listing);
  if (cancel_) {
    LogText(CLogger::kInfo, kFunction, kUserLogout);
    return 0;
  }
  // Removals are computed even when GetServerAdd cleared syncOk_; only a cancel skips them.
  GetServerDelete(listing);
  return 1;
}

void CWork::GetServerAdd(const CInfoTable& listing) {
  constexpr const char* kFunction = "CWork::GetServerAdd";
  // Share ids are cleared and then re-added only through GetFile, so a shared folder skipped as in
  // step gets no id from this pass.
  fileJournal_->ClearShareIds();
  CFileInfo file;
  CFileItem item;
  std::string key;
  for (std::size_t i = 0; i < listing.Size(); ++i) {
    if (cancel_) return;
    listing.Get(i, file);
    key.assign(listing.Key(i));
    if (file.dir != 0) {
      LogF(CLogger::kDebug, kFunction, "server  dir: %s >>>>>>>>>>>>>>>>>>>>>>>", file.path.c_str());
    } else {
      LogF(CLogger::kDebug, kFunction, "server file: %s (%lld)", file.path.c_str(), static_cast<long long>(file.size));
    }
    // An entry is skipped only when the journal has its key, the item is on disk, its path is
    // outside any shared folder and its active version IsSame as the listing. Entries inside
    // shared folders are always recorded again.
    const bool inStep = fileJournal_->FindItem(key, item) && item.onDisk == 1 &&
                        !fileJournal_->IsInSharedFolder(file.path) && item.active.IsSame(file);
    if (inStep || !AcceptServerEntry(file)) continue;
    file.ParseChunkList();  // the listing keeps the list only; it was checked when read
    // One failed entry clears syncOk_, but the loop goes on with the rest.
    if (!GetFile(file)) syncOk_ = 0;
  }
}

void CWork::GetServerDelete(const CInfoTable& listing) {
  constexpr const char* kFunction = "CWork::GetServerDelete";
  // A failed rescan clears syncOk_ and marks nothing for removal.
  if (!fileCache_->RefreshScan()) {
    LogText(CLogger::kError, kFunction, "Fail to scan local file system");
    syncOk_ = 0;
    return;
  }
  CFileItem item;
  // The journal is walked from its last item back to its first. An item is kept when its server
  // path, or the key rebuilt from its local path, is in the listing; otherwise it is marked for
  // removal.
  for (int more = fileJournal_->LastItem(item); more; more = fileJournal_->PrevItem(item)) {
    if (listing.Find(item.serverPath) != CInfoTable::kNone) continue;
    // A path below a shared folder may be listed under the share's id.
    std::string path = item.onDisk == 1 ? item.active.path : item.updated.path;
    if (fileJournal_->TrimDBServerPah(path) && fileJournal_->MakeServerPath(path) &&
        listing.Find(CFileJournal::ToKey(path)) != CInfoTable::kNone) {
      continue;
    }
    // A failed mark clears syncOk_ while the walk continues.
    if (!fileJournal_->MarkRemove(item.serverPath)) syncOk_ = 0;
  }
}
