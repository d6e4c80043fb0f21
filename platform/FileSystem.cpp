/*
 * Implements IFileSystem with direct POSIX calls. Each method returns 0 or the errno of the
 * failing call, and Read and Write return a negative errno. Entry status comes from lstat or
 * fstatat without following links, and ToStatus turns it into a FileStatus. RealFileSystem hands
 * every caller the same instance.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as any new file

// Only a regular file keeps its size, so a folder or link reports 0. The mode keeps the setuid,
// setgid and sticky bits along with the permission bits.
FileStatus ToStatus(const struct stat& st) {
  FileStatus status;
  if (S_ISREG(st.st_mode)) {
    status.type = EntryType::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    status.type = EntryType::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    status.type = EntryType::kLink;
  } else {
    status.type = EntryType::kOther;
  }
  status.size = status.type == EntryType::kFile ? static_cast<int64_t>(st.st_size) : 0;
  status.mode = st.st_mode & 07777;
  status.writeTime = ToFileTime(st.st_mtim);
  status.accessTime = ToFileTime(st.st_atim);
  status.changeTime = ToFileTime(st.st_ctim);
  return status;
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link. On any failure
// fd is -1 and errno is returned.
int OpenWith(const std::string& path, int flags, int& fd) {
  fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
  return fd < 0 ? errno : 0;
}

class CRealFileSystem : public IFileSystem {
 public:
  int ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
    entries.clear();
    // There is no O_NOFOLLOW here, so the listed folder itself may be a link, while its entries
    // are still checked with AT_SYMLINK_NOFOLLOW.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
      const int error = errno;
      close(fd);
      return error;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st {};
      // An entry removed since readdir saw it is simply left out.
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back({name, ToStatus(st)});
    }
    closedir(dir);
    return 0;
  }

  int Stat(const std::string& path, FileStatus& status) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      status = ToStatus(st);
      return 0;
    }
    status = FileStatus();
    // A missing entry, or a path through something that is not a folder, counts as success with a
    // kMissing status; any other failure returns errno with the status reset.
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
  }

  int OpenRead(const std::string& path, int& fd) override {
    // O_NONBLOCK keeps the open itself from waiting, for example on a FIFO with no writer. The
    // type is checked only after the open.
    const int error = OpenWith(path, O_RDONLY | O_NONBLOCK, fd);
    if (error) return error;
    // Reading a FIFO or a device would block or never end.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      fd = -1;
      // When fstat fails, st stays zeroed, so the result is EINVAL rather than EISDIR.
      return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // This clears O_NONBLOCK, so reads of the regular file block as usual.
    fcntl(fd, F_SETFL, 0);
    return 0;
  }

  int OpenWrite(const std::string& path, int& fd) override {
    return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, fd);
  }

  int CreateExclusive(const std::string& path, int& fd) override {
    return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL, fd);
  }

  ssize_t Read(int fd, void* data, std::size_t size) override {
    const ssize_t got = read(fd, data, size);
    return got < 0 ? -errno : got;
  }

  int Seek(int fd, int64_t offset) override {
    // Succeeds only when lseek lands exactly on `offset`; any other result returns errno.
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 0 : errno;
  }

  void ReadAhead(int fd, int64_t offset, int64_t length) override {
    posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  }

  ssize_t Write(int fd, const void* data, std::size_t size) override {
    const ssize_t put = write(fd, data, size);
    return put < 0 ? -errno : put;
  }

  int SetDirect(int fd, bool direct) override {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    // Only O_DIRECT is changed; every other status flag of the file stays as it was.
    return fcntl(fd, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT) == 0 ? 0 : errno;
  }

  int Truncate(int fd, int64_t size) override {
    return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }

  int SetMode(int fd, mode_t mode) override { return fchmod(fd, mode) == 0 ? 0 : errno; }
  int Sync(int fd) override { return fdatasync(fd) == 0 ? 0 : errno; }
  int Close(int fd) override { return close(fd) == 0 ? 0 : errno; }

  int Rename(const std::string& from, const std::string& to, bool replace) override {
    if (replace) return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    // EINVAL or ENOSYS means the kernel or file system lacks RENAME_NOREPLACE, so the fallback
    // below is tried; any other failure is returned as is.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: test, then move.
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int RemoveFile(const std::string& path) override { return unlink(path.c_str()) == 0 ? 0 : errno; }

  int MakeFolder(const std::string& path, mode_t mode) override {
    return mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  }

  int SetWriteTime(const std::string& path, FileTime time) override {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // UTIME_OMIT leaves the access time unchanged, and AT_SYMLINK_NOFOLLOW sets a link's own time
    // rather than its target's.
    times[1] = ToTimespec(time);
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
};

}  // namespace

IFileSystem& RealFileSystem() {
  // Built on first use; every later call returns this same object.
  static CRealFileSystem fileSystem;
  return fileSystem;
}

}  // namespace platform
