// CFileCache: file operations, share markers and folder icon files.
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Util.h"
#include "platform/Paths.h"
#include "store/FileCache.h"
#include "store/ReplacingFile.h"

using platform::EntryType;
using platform::FileStatus;

namespace {

// Turns a root-relative path into one below the root; a path already below the root comes back
// unchanged, so callers may pass either form.
std::string Absolute(const CFileCache& cache, const std::string& path) {
  std::string full = path;
  cache.MakeLocalPath(full);
  return full;
}

// The icon resources sit below the stored install path when it can be read and is not empty, and
// below the platform's default install folder otherwise.
std::string InstallFolder() {
  std::string folder;
  if (CUtil::ReadInstallPath(folder) && !folder.empty()) return folder;
  return platform::DefaultInstallDir();
}

}  // namespace

// Hands the system text for the errno value to the prompt callback and returns its answer; with no
// callback set, the result is 0.
int CFileCache::Prompt(int error) { return prompt_ ? prompt_(std::strerror(error)) : 0; }

void CFileCache::NoteWriteError(int error, const std::string& path) {
  // Only out-of-space and out-of-quota errors are noted. The noted folder is the path up to its
  // last slash, so "/r/a/b.txt" gives "/r/a"; a path with no slash, or with its only slash first,
  // is kept whole.
  if (error != ENOSPC && error != EDQUOT) return;
  const std::size_t slash = path.rfind('/');
  std::lock_guard<std::mutex> lock(noSpaceMutex_);
  noSpaceFolder_ = slash == std::string::npos || slash == 0 ? path : path.substr(0, slash);
}

bool CFileCache::TakeNoSpaceFolder(std::string& folder) {
  std::lock_guard<std::mutex> lock(noSpaceMutex_);
  if (noSpaceFolder_.empty()) return false;
  // The noted folder is handed out once: it is moved out and cleared under the lock, so a second
  // call returns false until another write fails for lack of space.
  folder = std::move(noSpaceFolder_);
  noSpaceFolder_.clear();
  return true;
}

// ---- file operations ----

int CFileCache::MkDir(const std::string& path) {
  const std::string full = Absolute(*this, path);
  LogF(CLogger::kInfo, "CFileCache::MkDir", "make a new folder: %s", full.c_str());
  FileStatus status;
  fs_.Stat(full, status);
  // An existing folder counts as success and is logged as a warning; anything else at the path is
  // left for MakeFolder to fail on.
  if (status.type == EntryType::kFolder) {
    LogF(CLogger::kWarn, "CFileCache::MkDir", "folder {%s} exists", full.c_str());
    return 1;
  }
  if (fs_.MakeFolder(full, 0777) != 0) {
    LogF(CLogger::kError, "CFileCache::MkDir", "Fail to create a folder: %s", full.c_str());
    return 0;
  }
  return 1;
}

int CFileCache::Remove(const std::string& path) {
  const std::string full = Absolute(*this, path);
  FileStatus status;
  fs_.Stat(full, status);
  // Folders go to CUtil::DeleteFolder and its result is returned. Anything else, a missing path
  // included, goes to RemoveFile, where 0 means success; through `fs_`, a successful removal is
  // also recorded as an own change.
  if (status.type == EntryType::kFolder) {
    LogF(CLogger::kInfo, "CFileCache::Remove", "Remove a local folder: %s", full.c_str());
    return CUtil::DeleteFolder(full);  // links inside go as links
  }
  LogF(CLogger::kInfo, "CFileCache::Remove", "Remove a local file: %s", full.c_str());
  return fs_.RemoveFile(full) == 0 ? 1 : 0;
}

int CFileCache::Rename(const std::string& from, const std::string& to) {
  const std::string source = Absolute(*this, from);
  const std::string target = Absolute(*this, to);
  int error = fs_.Rename(source, target, false);
  // When a rename cannot cross file systems, an existing target is reported as EEXIST instead of
  // being overwritten. Otherwise the move is done by copying, and if that fails too, the error
  // stays EXDEV and 0 is returned.
  if (error == EXDEV) {
    FileStatus existing;
    fs_.Stat(target, existing);
    if (existing.type != EntryType::kMissing) {
      error = EEXIST;
    } else if (CUtil::MoveFiles(source, target)) {  // copies, then removes the source
      error = 0;
    }
  }
  if (error) {
    LogF(CLogger::kError, "CFileCache::Rename", "Fail to rename \"%s\" to \"%s\"", source.c_str(), target.c_str());
    return 0;
  }
  return 1;
}

int CFileCache::MoveOver(const std::string& from, const std::string& to) {
  const std::string source = Absolute(*this, from);
  const std::string target = Absolute(*this, to);
  // Unlike Rename, this passes replace=true so an existing target is overwritten, and there is no
  // cross-file-system fallback.
  if (fs_.Rename(source, target, true) != 0) {
    LogF(CLogger::kError, "CFileCache::MoveOver", "Fail to move \"%s\" over \"%s\"", source.c_str(), target.c_str());
    return 0;
  }
  return 1;
}

int CFileCache::Copy(const std::string& from, const std::string& to) {
  const std::string source = Absolute(*this, from);
  const std::string target = Absolute(*this, to);
  FileStatus status;
  int fd = -1;
  // Each step runs only while `error` is 0, so the first errno that fails is the one logged and
  // noted. The replacing file is built even when the source fails, but it is then never opened.
  int error = fs_.Stat(source, status);
  if (!error) error = fs_.OpenRead(source, fd);
  CReplacingFile copy(fs_, target);
  if (!error) error = copy.Open();
  // A 1 MiB buffer (1 << 20 = 1048576 bytes). ReadFull gives the count read, 0 at the end of the
  // file, or a negated errno: -5 becomes error 5.
  std::vector<unsigned char> buffer(1 << 20);
  while (!error) {
    const int64_t got = ReadFull(fs_, fd, buffer.data(), buffer.size());
    if (got <= 0) {
      error = got < 0 ? static_cast<int>(-got) : 0;
      break;
    }
    error = copy.Write(buffer.data(), static_cast<std::size_t>(got));
  }
  // `fd` stays -1 when OpenRead was skipped or failed, so only an opened descriptor is closed,
  // whether or not the loop failed.
  if (fd >= 0) fs_.Close(fd);
  if (!error) error = copy.SetMode(status.mode);
  if (!error) error = copy.Close(true);
  // The time goes on the temporary path, since the target takes the copy only at Commit.
  if (!error) error = fs_.SetWriteTime(copy.tempPath(), status.writeTime);  // a copy keeps the modify time
  if (!error) error = copy.Commit();
  if (error) {
    LogF(CLogger::kError, "CFileCache::Copy", "Fail to rename \"%s\" to \"%s\"", source.c_str(), target.c_str());
    // Noting the error lets a full disk at the target's folder be picked up through
    // TakeNoSpaceFolder.
    NoteWriteError(error, target);
    return 0;
  }
  return 1;
}

int CFileCache::SetFileTime(const CFileInfo& info) {
  // Folders are passed over as success; only a file's write time is set, from `mtime`.
  if (info.dir != 0) return 1;
  const std::string full = Absolute(*this, info.path);
  if (fs_.SetWriteTime(full, static_cast<FileTime>(info.mtime)) != 0) {
    LogF(CLogger::kError, "CFileCache::SetFileTime", "Fail to open a localfile {%s}", full.c_str());
    return 0;
  }
  return 1;
}

// ---- share markers and folder icon files ----

int CFileCache::SetHomeIcon(const std::string& folder) {
  // With an empty owner, the tip is the fixed text. A failed write is logged and prompted in
  // WriteSmallFile, yet this still returns 1.
  _SetFolderIcon(Absolute(*this, folder), InstallFolder() + "/res/Home.ico", "");
  return 1;
}

int CFileCache::SetShareIcon(const std::string& folder, bool sharedByMe, const std::string& owner) {
  // Folders shared by this user get ShareTo, and folders shared from others get ShareFrom, with
  // the owner named in the tip.
  const char* icon = sharedByMe ? "/res/ShareTo.ico" : "/res/ShareFrom.ico";
  _SetFolderIcon(Absolute(*this, folder), InstallFolder() + icon, owner);
  return 1;
}

int CFileCache::RemoveFolderIcon(const std::string& folder) {
  // Remove's result is ignored, so a missing icon file still gives 1.
  Remove(Absolute(*this, folder) + "/" + kFolderIconName);
  return 1;
}

int CFileCache::SetShareFolder(const std::string& folder, const std::string& id) {
  // Unlike the icon setters, this passes on the write's success or failure.
  return _SetShareFolder(Absolute(*this, folder), id);
}

int CFileCache::RemoveShareMarker(const std::string& folder) {
  Remove(Absolute(*this, folder) + "/" + kShareMarkerName);
  return 1;
}

int CFileCache::_SetFolderIcon(const std::string& folder, const std::string& iconFile, const std::string& owner) {
  // INI-style text with CRLF line ends; an owner "x" makes the last line "InfoTip=share from x".
  const std::string text =
      owner.empty()
          ? StrFormat("[.ShellClassInfo]\r\nIconFile=%s\r\nIconIndex=0\r\nInfoTip=vessa\r\n", iconFile.c_str())
          : StrFormat("[.ShellClassInfo]\r\nIconFile=%s\r\nIconIndex=0\r\nInfoTip=share from %s\r\n",
                      iconFile.c_str(), owner.c_str());
  return WriteSmallFile("CFileCache::_SetFolderIcon", folder + "/" + kFolderIconName, text);
}

int CFileCache::_SetShareFolder(const std::string& folder, const std::string& id) {
  return WriteSmallFile("CFileCache::_SetShareFolder", folder + "/" + kShareMarkerName, id);
}

int CFileCache::_GetShareFolder(const std::string& folder, std::string& id) {
  const std::string marker = folder + "/" + kShareMarkerName;
  // At most 128 bytes are read. A missing marker gives 0 without a log line, a failed open or read
  // is logged, and an empty marker gives 1 with empty `id`, which ParseShareId turns into 0.
  const int read = ReadFileStart(marker, 128, id);
  if (read < 0) LogF(CLogger::kError, "CFileCache::_GetShareFolder", "Fail to open file \"%s\"", marker.c_str());
  return read > 0 ? 1 : 0;
}

// Accepts the root-relative or the absolute form.
int CFileCache::ReadSmallFile(const std::string& path, std::size_t most, std::string& text) {
  std::string full = path;
  MakeLocalPath(full);
  return ReadFileStart(full, most, text);
}

int CFileCache::ReadFileStart(const std::string& full, std::size_t most, std::string& text) {
  FileStatus status;
  fs_.Stat(full, status);
  // 0 when the path is not a regular file (missing, a folder, a link). -1 when the open or the
  // read fails, and 1 otherwise, even for an empty file.
  if (status.type != EntryType::kFile) return 0;
  int fd = -1;
  text.resize(most);
  const int64_t got = fs_.OpenRead(full, fd) == 0 ? ReadFull(fs_, fd, text.data(), most) : -1;
  if (fd >= 0) fs_.Close(fd);
  // `text` was sized to `most` for the read and is cut to the bytes read, or emptied on failure.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return got < 0 ? -1 : 1;
}

// Replaces a marker or icon file whole, so a reader never sees half of it.
int CFileCache::WriteSmallFile(const char* function, const std::string& path, const std::string& content) {
  CReplacingFile file(fs_, path);
  int error = file.Open();
  if (!error) error = file.Write(content.data(), content.size());
  if (!error) error = file.Close(false);
  if (!error) error = file.Commit();
  // A failure is logged, noted when the disk or quota is full, and offered to the prompt callback,
  // whose answer is not used; the caller sees 0.
  if (error) {
    LogF(CLogger::kError, function, "Fail to creat file \"%s\"", path.c_str());
    NoteWriteError(error, path);
    Prompt(error);
    return 0;
  }
  return 1;
}
