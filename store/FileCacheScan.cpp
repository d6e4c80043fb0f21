// CFileCache: set-up, path forms and the scan of the local root.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/Logger.h"
#include "foundation/Util.h"
#include "store/FileCache.h"
#include "store/SyncScope.h"
#include "store/FileJournal.h"

using platform::EntryType;
using platform::FileStatus;
using platform::FolderEntry;

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsFolderOrLinkToOne(const FileStatus& status, const std::string& path) {
  // A link is accepted when its target is a folder, so a root that links to a folder passes.
  return status.type == EntryType::kFolder || (status.type == EntryType::kLink && CUtil::FolderExists(path));
}

// A share id as the marker holds it: decimal, above 1 (1 means a plain folder).
int32_t ParseShareId(const std::string& text) {
  int64_t value = 0;
  // from_chars stops at the first non-digit, so "42\n" gives 42. Non-numeric text, 0, 1, negatives
  // and values above INT32_MAX all give 0, which callers read as no share.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || value <= 1 || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

void CopyTimes(const FileStatus& status, CFileInfo& info) {
  // `createTime` takes the status change time, not a birth time.
  info.createTime = status.changeTime;
  info.writeTime = status.writeTime;
  info.accessTime = status.accessTime;
}

// Passes every call on; a write of any kind clears `current`, and the
// state an entry is left in by a change of its name, content, time or
// existence is recorded in `own`.
class CWriteNoticer : public platform::IFileSystem {
 public:
  // Holds references only: the wrapped file system, the flag and the COwnChanges must outlive it.
  // Read-only calls, together with SetDirect, Sync and Close, pass through without clearing the
  // flag.
  CWriteNoticer(platform::IFileSystem& real, bool& current, COwnChanges& own)
      : real_(real), current_(current), own_(own) {}
  int ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
    return real_.ListFolder(folder, entries);
  }
  int Stat(const std::string& path, FileStatus& status) override { return real_.Stat(path, status); }
  int OpenRead(const std::string& path, int& fd) override { return real_.OpenRead(path, fd); }
  // Opening for write clears the flag even when the open fails, since Wrote ignores the result.
  int OpenWrite(const std::string& path, int& fd) override { return Wrote(real_.OpenWrite(path, fd)); }
  int CreateExclusive(const std::string& path, int& fd) override { return Wrote(real_.CreateExclusive(path, fd)); }
  ssize_t Read(int fd, void* data, std::size_t size) override { return real_.Read(fd, data, size); }
  int Seek(int fd, int64_t offset) override { return real_.Seek(fd, offset); }
  void ReadAhead(int fd, int64_t offset, int64_t length) override { real_.ReadAhead(fd, offset, length); }
  ssize_t Write(int fd, const void* data, std::size_t size) override {
    // Cleared before the call, whatever the write returns.
    current_ = false;
    return real_.Write(fd, data, size);
  }
  int SetDirect(int fd, bool direct) override { return real_.SetDirect(fd, direct); }
  int Truncate(int fd, int64_t size) override { return Wrote(real_.Truncate(fd, size)); }
  int SetMode(int fd, mode_t mode) override { return Wrote(real_.SetMode(fd, mode)); }
  int Sync(int fd) override { return real_.Sync(fd); }
  int Close(int fd) override { return real_.Close(fd); }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    // Both the target and the source of a successful rename are recorded.
    return Changed(Wrote(real_.Rename(from, to, replace)), to, from);
  }
  int RemoveFile(const std::string& path) override { return Changed(Wrote(real_.RemoveFile(path)), path); }
  int MakeFolder(const std::string& path, mode_t mode) override {
    return Changed(Wrote(real_.MakeFolder(path, mode)), path);
  }
  int SetWriteTime(const std::string& path, FileTime time) override {
    return Changed(Wrote(real_.SetWriteTime(path, time)), path);
  }

 private:
  // The flag is cleared whether or not the call succeeded, so a failed write attempt also forces a
  // rescan.
  int Wrote(int result) {
    current_ = false;
    return result;
  }
  int Changed(int result, const std::string& path, const std::string& alsoPath = "") {
    // Only a successful change (0) is recorded; an empty `alsoPath` records just `path`.
    if (result == 0) {
      own_.Record(path);
      if (!alsoPath.empty()) own_.Record(alsoPath);
    }
    return result;
  }
  platform::IFileSystem& real_;
  bool& current_;
  COwnChanges& own_;
};

}  // namespace

// A null file system means the real platform one. `fs_` is the noticer, so every call the class
// makes through `fs_` clears `scanCurrent_` on a write and records its successful changes in
// `ownChanges_`.
CFileCache::CFileCache(platform::IFileSystem* fileSystem)
    : ownChanges_(fileSystem ? *fileSystem : platform::RealFileSystem()),
      noticing_(std::make_unique<CWriteNoticer>(fileSystem ? *fileSystem : platform::RealFileSystem(), scanCurrent_,
                                                ownChanges_)),
      fs_(*noticing_) {}

// ---- set-up ----

int CFileCache::Init(const std::string& root, const std::string& statusBlockName) {
  if (!SetRoot(root)) {
    LogText(CLogger::kError, "CFileCache::Init", "Fail to creat a local direcotry");
    return 0;
  }
  // The root must be set first, since the status block is claimed for `root_`.
  if (!statusMemory_.Claim(statusBlockName, root_)) {
    LogText(CLogger::kError, "CFileCache::Init", "Fail to creat a shared memory");
    return 0;
  }
  // Holding a different block than the one asked for is logged at info level and does not fail
  // Init.
  if (statusMemory_.Name() != statusBlockName) {
    LogF(CLogger::kInfo, "CFileCache::Init", "Status of %s in %s: another client holds %s", root_.c_str(),
         statusMemory_.Name().c_str(), statusBlockName.c_str());
  }
  statusMemory_.Clear();
  localMap_.Clear();
  localCursor_ = 0;
  return 1;
}

int CFileCache::SetRoot(const std::string& path) {
  if (path.empty()) {
    LogText(CLogger::kError, "CFileCache::SetRoot", "Fail to creat a path NULL");
    return 0;
  }
  // Trailing slashes are dropped before the root goes to `ownChanges_`, and the folder is made
  // (0700) when it is missing.
  root_ = WithoutTrailingSlash(path);
  ownChanges_.SetFolder(root_);
  return SetFolder(root_);
}

int CFileCache::SetCache(const std::string& path) {
  if (path.empty()) {
    LogText(CLogger::kError, "CFileCache::SetCache", "Fail to creat a path NULL");
    return 0;
  }
  cacheFolder_ = WithoutTrailingSlash(path);
  return SetFolder(cacheFolder_);
}

int CFileCache::SetFolder(const std::string& path) {
  FileStatus status;
  fs_.Stat(path, status);
  // An existing folder, or a link to one, is accepted as it is; anything else at the path makes
  // MakeFolder fail, which gives 0.
  if (IsFolderOrLinkToOne(status, path)) return 1;
  if (fs_.MakeFolder(path, 0700) != 0) {
    LogF(CLogger::kError, "CFileCache::SetFolder", "Fail to creat directory \"%s\"", path.c_str());
    return 0;
  }
  return 1;
}

int CFileCache::CleanCache() {
  if (cacheFolder_.empty()) {
    LogText(CLogger::kError, "CFileCache::CleanCache", "NULL cache folder");
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    // The chunk sources are dropped under their mutex before the files behind them are deleted.
    // The delete's result is ignored; the return tells whether the folder exists again.
    chunkSources_.clear();
  }
  CUtil::DeleteFolder(cacheFolder_);
  return SetFolder(cacheFolder_);
}

// ---- path forms ----

// Linux names differ by letter case: "/home/ann/Vessa" is not below
// "/home/ann/vessa", and a test that ignored the case would let a write
// land outside the root.
bool CFileCache::UnderRoot(const std::string& path) const {
  // With root "/r", both "/r" and "/r/a" are below it, while "/rx" is not.
  if (path.compare(0, root_.size(), root_) != 0) return false;
  return path.size() == root_.size() || path[root_.size()] == '/';
}

int CFileCache::MakeLocalPath(std::string& path) const {
  // Already below the root: left as it is, and 0 is returned. Otherwise the root is put in front,
  // and the result is 1: "a/b" gives "/r/a/b", "/a" gives "/r/a", and "" gives "/r/".
  if (UnderRoot(path)) return 0;
  path = root_ + (path.empty() || path[0] != '/' ? "/" : "") + path;
  return 1;
}

int CFileCache::MakeRootRelative(std::string& path) const {
  if (!UnderRoot(path)) return 0;
  // "/r/a" becomes "/a", and "/r" becomes "".
  path.erase(0, root_.size());
  return 1;
}

// ---- scan ----

int CFileCache::RefreshScan() { return scanCurrent_ ? 1 : ScanRoot(); }

int CFileCache::ScanRoot() {
  // Cleared first so a failed scan is never taken as current. The state is reset before the root
  // is checked, so a failure leaves an empty table.
  scanCurrent_ = false;
  FileStatus status;
  fs_.Stat(root_, status);
  if (status.type == EntryType::kMissing) fs_.MakeFolder(root_, 0700);
  // Stat again, because the root may have just been made.
  fs_.Stat(root_, status);
  localMap_.Clear();
  localCursor_ = 0;
  scanKept_ = true;
  scannedShares_.clear();
  tooDeep_.clear();
  if (!IsFolderOrLinkToOne(status, root_)) {
    LogF(CLogger::kError, "CFileCache::ScanRoot", "Fail to open root path \"%s\"", root_.c_str());
    return 0;
  }
  LogText(CLogger::kDebug, "CFileCache::ScanRoot", "--------------------- local filesystem ------------------------");
  // `scanKept_` turns false once the table refuses an entry; the partial table is then dropped.
  if (!ScanPath(root_, 0) || !scanKept_) {
    if (!scanKept_) LogText(CLogger::kError, "CFileCache::ScanRoot", "Too many entries to keep");
    localMap_.Clear();
    scannedShares_.clear();
    return 0;
  }
  localMap_.Finish();
  LogText(CLogger::kDebug, "CFileCache::ScanRoot", "---------------------------------------------------------------");
  // Set last, over any clears from the scan's own removals through `fs_`; a later write through
  // `fs_` clears it, and RefreshScan scans again.
  scanCurrent_ = true;
  return 1;
}

// False only when a folder cannot be listed: the whole scan fails, since a
// scan that went on without that folder would show its synchronised content
// as deleted, and the pass would remove it from the service. The depth limit
// leaves the content out with an error line and lets the scan go on.
int CFileCache::ScanPath(const std::string& folder, int depth) {
  // The root's call raises `depth` to 1, and its children are listed at 2. A folder past the limit
  // is not scanned, but it is remembered root-relative only when it has entries. It is already in
  // the table from its parent's pass.
  if (++depth > kScanDepthLimit) {
    LogText(CLogger::kError, "CFileCache::ScanPath", "Deepth fo dirctory is too large");
    std::vector<FolderEntry> entries;
    if (fs_.ListFolder(folder, entries) == 0 && !entries.empty()) tooDeep_.push_back(folder.substr(root_.size()));
    return 1;
  }
  std::vector<FolderEntry> entries;
  if (const int error = fs_.ListFolder(folder, entries)) {
    // A non-root folder that vanished or stopped being a folder since its parent was listed is
    // taken as empty; any other error, and any error on the root, fails the scan.
    if (folder != root_ && (error == ENOENT || error == ENOTDIR)) return 1;  // went away meanwhile
    LogF(CLogger::kError, "CFileCache::ScanPath", "Fail to list folder \"%s\" error :%d", folder.c_str(), error);
    return 0;
  }
  for (const FolderEntry& entry : entries) {
    const std::string full = folder + "/" + entry.name;
    // Scope is checked before the type. Links are tested as non-folders.
    if (OutOfScope(full, entry.status.type == EntryType::kFolder)) continue;
    switch (entry.status.type) {
      case EntryType::kFolder:
        ScanFolder(full, entry);
        if (!ScanPath(full, depth)) return 0;
        break;
      case EntryType::kFile:
        ScanFile(full, entry);
        break;
      case EntryType::kLink:
        // Each link path is logged once for as long as `reportedLinks_` holds it, even across
        // scans.
        if (reportedLinks_.insert(full).second) {
          LogF(CLogger::kInfo, "CFileCache::ScanPath", "Skip symbolic link: %s", full.c_str());
        }
        break;
      default:
        break;  // sockets, pipes and devices are not synchronised
    }
  }
  return 1;
}

CFileInfo CFileCache::EntryRecord(const std::string& rel, const FileStatus& status, int32_t dir) const {
  CFileInfo info;
  FillEntryRecord(rel, status, dir, info);
  return info;
}

// EntryRecord into a reused record.
void CFileCache::FillEntryRecord(std::string_view rel, const FileStatus& status, int32_t dir, CFileInfo& info) const {
  // Files carry their size and write time as `mtime`. Folders carry size 0 and `mtime` 1, and
  // their `dir` is 1 when plain or the share id when shared.
  info.Renew(rel, dir, dir == 0 ? status.size : 0, dir == 0 ? static_cast<int64_t>(status.writeTime) : 1);
  CopyTimes(status, info);
  info.mark = GetPathMark(rel);
}

void CFileCache::ScanFolder(const std::string& full, const FolderEntry& entry) {
  // The root-relative part of `full`: "/r/a/b" gives "/a/b".
  const std::string_view rel = std::string_view(full).substr(root_.size());
  int32_t dir = 1;
  if (const int32_t id = ShareIdOfFolder(full)) {
    // The first folder seen with an id in this scan takes it as `dir`. A later one loses its
    // marker and icon file through `fs_`, which records them as own changes, and it stays a plain
    // folder (1).
    if (scannedShares_.try_emplace(std::to_string(id), full).second) {
      dir = id;
    } else {
      RemoveShareMarker(full);  // a second folder claiming a share already seen
      RemoveFolderIcon(full);
    }
  }
  KeepScanned(rel, entry.status, dir);
  LogF(CLogger::kDebug, "CFileCache::ScanPath", "Local FS: %s  (%lld)>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>",
       rel.data(), 0LL);  // the end of `full`: terminated
}

// The scan's record of an entry, made in a reused record and key (a scan
// keeps one for every entry).
void CFileCache::KeepScanned(std::string_view rel, const FileStatus& status, int32_t dir) {
  // Reused per thread so that scanning does not allocate a record and a key for each entry; Renew
  // clears what the previous entry left.
  thread_local CFileInfo record;
  thread_local std::string key;
  FillEntryRecord(rel, status, dir, record);
  CFileJournal::ToKeyInto(rel, key);
  // `&&` skips Add once one has failed, so the rest of the scan adds nothing.
  scanKept_ = scanKept_ && localMap_.Add(key, record);
}

void CFileCache::ScanFile(const std::string& full, const FolderEntry& entry) {
  const std::string& name = entry.name;
  // Icon and marker files are left out silently, and temporary files are also removed from disk.
  if (IsSkippedFileName(name)) {
    if (IsTemporaryName(name)) {
      // Left by a file rebuild that was cut short.
      LogF(CLogger::kInfo, "CFileCache::ScanPath", "Remove a temporary file: %s", full.c_str());
      fs_.RemoveFile(full);
    }
    return;
  }
  const std::string_view rel = std::string_view(full).substr(root_.size());
  KeepScanned(rel, entry.status, 0);
  LogF(CLogger::kDebug, "CFileCache::ScanPath", "Local FS: %s  (%lld)", rel.data(),  // the end of `full`: terminated
       static_cast<long long>(entry.status.size));
}

bool CFileCache::IsOwnChange(const std::string& rel) {
  if (rel.empty()) return false;
  // Joined to the root with one slash, so "a" and "/a" both give "/r/a".
  return ownChanges_.IsOwn(root_ + (rel.front() == '/' ? "" : "/") + rel);
}

bool CFileCache::IsSkippedFileName(const std::string& name) {
  return name == kFolderIconName || name == kShareMarkerName || IsTemporaryName(name);
}

int CFileCache::LookupLocal(const std::string& path, CFileInfo& info) {
  std::string rel = path;
  MakeRootRelative(rel);
  // Rejects the root itself and any path that stays relative, since one not below the root must
  // start with "/".
  if (rel.size() < 2 || rel[0] != '/') return 0;
  // The scan reaches an entry only through folders (never links) and not
  // below kScanDepthLimit levels; the lookup follows the same way.
  std::string full = root_;
  FileStatus status;
  std::string name;
  int depth = 0;
  // "/a/b.txt" walks "a", which must be a real folder, then ends at "b.txt". An empty component,
  // from "//" or a trailing slash, gives 0.
  for (std::size_t at = 1;;) {
    const std::size_t slash = rel.find('/', at);
    name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Components are counted as in ScanPath: an entry at depth k is found only while k ≤
    // kScanDepthLimit.
    if (name.empty() || ++depth > kScanDepthLimit) return 0;
    full += "/" + name;
    fs_.Stat(full, status);
    if (slash == std::string::npos) break;
    if (status.type != EntryType::kFolder) return 0;
    at = slash + 1;
  }
  if (OutOfScope(full, status.type == EntryType::kFolder)) return 0;
  if (status.type == EntryType::kFolder) {
    const int32_t id = ShareIdOfFolder(full);
    // Folders carry their share id when they have a valid marker and 1 otherwise; unlike the scan,
    // an id already held by another folder is not checked.
    info = EntryRecord(rel, status, id ? id : 1);
    return 1;
  }
  // Only regular files with names the scan keeps are found; links and special files give 0.
  if (status.type != EntryType::kFile || IsSkippedFileName(name)) return 0;
  info = EntryRecord(rel, status, 0);
  return 1;
}

void CFileCache::SetScope(std::shared_ptr<const CSyncScope> scope) {
  // A different scope object forgets the scan, even when its rules are equal, while passing the
  // same pointer again keeps it.
  if (scope != scope_) ForgetScan();
  scope_ = std::move(scope);
}

bool CFileCache::OutOfScope(std::string_view full, bool isFolder) const {
  // With no scope, nothing is out; the scope sees the root-relative part.
  return scope_ && scope_->Excludes(full.substr(root_.size()), isFolder);
}

int32_t CFileCache::ShareIdOfFolder(const std::string& full) {
  std::string text;
  // 0 when there is no marker, when it is empty or unreadable, or when its text is not an id above
  // 1.
  return _GetShareFolder(full, text) ? ParseShareId(text) : 0;
}

int CFileCache::FindLocal(const std::string& path, CFileInfo& info) const {
  // Keys are built as KeepScanned builds them, so `path` must be in the root-relative form the
  // scan used.
  const std::size_t found = localMap_.Find(CFileJournal::ToKey(path));
  if (found == CInfoTable::kNone) return 0;
  localMap_.Get(found, info);
  return 1;
}

int CFileCache::FirstLocal(CFileInfo& info) {
  // Starts a walk over the table in its stored order; NextLocal then returns 0 after the last
  // entry. Init and ScanRoot also reset the cursor.
  localCursor_ = 0;
  return NextLocal(info);
}

int CFileCache::NextLocal(CFileInfo& info) {
  if (localCursor_ >= localMap_.Size()) return 0;
  localMap_.Get(localCursor_++, info);
  return 1;
}

int CFileCache::StatLocal(const std::string& path, CFileInfo& info) {
  std::string full = path;
  MakeLocalPath(full);
  FileStatus status;
  fs_.Stat(full, status);
  // Only folders and regular files give 1. Unlike the scan, the record keeps the absolute path,
  // gives folders `dir` 1 without a share id, and skips neither scope nor marker names.
  if (status.type != EntryType::kFolder && status.type != EntryType::kFile) return 0;
  const bool isFolder = status.type == EntryType::kFolder;
  info = CFileInfo(full, isFolder ? 1 : 0, status.size);
  CopyTimes(status, info);
  info.mtime = isFolder ? 1 : static_cast<int64_t>(status.writeTime);
  return 1;
}

void CFileCache::SetPathMark(const std::string& path, int32_t value) {
  thread_local std::string key;  // marked for nearly every entry of a pass
  CFileJournal::ToKeyInto(path, key);
  // The mark is kept for the path and also written into its scanned record, so FindLocal and
  // NextLocal show it without a rescan.
  pathMarks_.Set(key, value);
  // A scanned entry carries its mark: it takes the new one, and the scan
  // stays the pass's.
  const std::size_t scanned = localMap_.Find(key);
  if (scanned != CInfoTable::kNone) localMap_.SetMark(scanned, value);
}

int32_t CFileCache::GetPathMark(std::string_view path) const {
  // When there are no marks, the key is never built.
  if (path.empty() || pathMarks_.Size() == 0) return 0;
  thread_local std::string key;
  CFileJournal::ToKeyInto(path, key);
  int32_t value = 0;
  pathMarks_.Find(key, value);
  return value;
}

int CFileCache::AddScannedShare(const std::string& id, const std::string& path) {
  // The first path for an id is kept: a second call with the same id changes nothing, yet still
  // returns 1.
  scannedShares_.try_emplace(id, path);
  return 1;
}

int CFileCache::FindScannedShare(const std::string& id, std::string& path) const {
  const auto found = scannedShares_.find(id);
  if (found == scannedShares_.end()) return 0;
  path = found->second;
  return 1;
}
