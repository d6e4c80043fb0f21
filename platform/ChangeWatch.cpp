#include "platform/ChangeWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// False only when the folder surely holds no folder: on the file systems
// whose link count of a folder is 2 plus its subfolders, a count of 2. Most
// folders of a large tree are such leaves, and their entries need not be read.
bool HoldsFolders(int fd) {
  struct stat st {};
  struct statfs fs {};
  if (fstat(fd, &st) != 0 || st.st_nlink != 2 || fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return false;
    default:
      return true;
  }
}

constexpr uint32_t kWatchFlags = IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// Events needed to keep the tree of watches right, whatever is reported.
constexpr uint32_t kTreeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

uint32_t MaskFor(uint32_t filter) {
  uint32_t mask = kTreeEvents;
  if (filter & (kChangeSize | kChangeLastWrite)) mask |= IN_MODIFY;
  // Setting a modify time (touch, utimensat) is an attribute change.
  if (filter & (kChangeAttributes | kChangeSecurity | kChangeLastWrite)) mask |= IN_ATTRIB;
  if (filter & kChangeLastAccess) mask |= IN_ACCESS;
  return mask;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Every path lies below the root, "".
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  return folder.empty() || path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// `path` as it reads once the folder `from` is named `to`.
std::string Moved(const std::string& path, const std::string& from, const std::string& to) {
  return IsAtOrBelow(path, from) ? to + path.substr(from.size()) : path;
}

const std::string& KeyOf(const std::string& key) { return key; }
template <typename Value>
const std::string& KeyOf(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// Removes the keys at or below `folder` (they sort from it on, among others).
template <typename Keyed>
void EraseAtOrBelow(Keyed& keyed, const std::string& folder) {
  for (auto it = keyed.lower_bound(folder);
       it != keyed.end() && KeyOf(*it).compare(0, folder.size(), folder) == 0;) {
    it = IsAtOrBelow(KeyOf(*it), folder) ? keyed.erase(it) : std::next(it);
  }
}

struct DirEntry {
  std::string name;
  bool isFolder = false;
  struct stat st {};  // filled when asked for
};

// The entries of the folder open as `fd`, which is closed; with
// `withStatus` each one's status too (links not followed).
std::vector<DirEntry> ReadEntries(int fd, bool withStatus) {
  std::vector<DirEntry> entries;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return entries;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    DirEntry read{entry->d_name, entry->d_type == DT_DIR, {}};
    if (withStatus || entry->d_type == DT_UNKNOWN) {
      if (fstatat(dirfd(dir), entry->d_name, &read.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      read.isFolder = S_ISDIR(read.st.st_mode);
    }
    entries.push_back(std::move(read));
  }
  closedir(dir);
  return entries;
}

uint64_t Mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  return value ^ (value >> 33);
}

// What a scan would see of the entry: its name, kind, size and modify time.
uint64_t EntryDigest(const DirEntry& entry) {
  uint64_t digest = 1469598103934665603ULL;
  for (const char c : entry.name) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  digest = Mix(digest ^ (entry.st.st_mode & S_IFMT));
  digest = Mix(digest ^ static_cast<uint64_t>(entry.st.st_size));
  digest = Mix(digest ^ static_cast<uint64_t>(entry.st.st_mtim.tv_sec));
  return Mix(digest ^ static_cast<uint64_t>(entry.st.st_mtim.tv_nsec));
}

long long ReadNumber(const char* file) {
  std::ifstream in(file);
  long long value = -1;
  return in >> value ? value : -1;
}

}  // namespace

WatchLimit InotifyWatchLimit() {
  WatchLimit limit;
  limit.limit = ReadNumber("/proc/sys/fs/inotify/max_user_watches");
  // Inside a user namespace its own limit applies too, and may be lower.
  const long long ownNamespace = ReadNumber("/proc/sys/user/max_inotify_watches");
  if (ownNamespace >= 0 && (limit.limit < 0 || ownNamespace < limit.limit)) {
    limit.limit = ownNamespace;
    limit.setting = "user.max_inotify_watches";
  }
  return limit;
}

CChangeWatch::~CChangeWatch() { Close(); }

int CChangeWatch::Open(const std::string& folder, bool subtree, uint32_t filter) {
  const int error = OpenRoot(folder, subtree, filter);
  if (error == 0) WatchSubtree();
  return error;
}

void CChangeWatch::WatchSubtree() {
  if (inotifyFd_ >= 0 && subtree_) WatchTree("", false, pending_);
}

int CChangeWatch::OpenRoot(const std::string& folder, bool subtree, uint32_t filter) {
  Close();
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  root_ = folder;
  subtree_ = subtree;
  filter_ = filter;
  mask_ = MaskFor(filter);
  // A root the limit refuses is looked at like any folder it refuses (its
  // tree walked here, not by WatchSubtree: a rare case).
  if (inotifyFd_ < 0 || wakeFd_ < 0 || (!WatchFolder("", pending_) && unwatched_.empty())) {
    const int error = errno;
    Close();
    return error;
  }
  return 0;
}

void CChangeWatch::Close() {
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  inotifyFd_ = wakeFd_ = rootWatch_ = -1;
  folders_.clear();
  unwatched_.clear();
  looks_.clear();
  pending_.clear();
  refusalReported_ = false;
}

CChangeWatch::Result CChangeWatch::Read(std::vector<ChangeEvent>& events, int timeoutMs) {
  if (inotifyFd_ < 0) return Result::kFailed;
  if (!pending_.empty()) {
    events.insert(events.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return Result::kChanges;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::max<long long>(left, 0));
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Result::kFailed;
    }
    if (ready == 0) return Result::kTimedOut;
    if (fds[1].revents) {
      uint64_t count = 0;
      (void)!read(wakeFd_, &count, sizeof count);
      return Result::kWoken;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Result::kFailed;
    const size_t before = events.size();
    if (!ReadBatch(events)) return Result::kFailed;
    if (events.size() > before) return Result::kChanges;  // else only unreported kinds: wait on
  }
}

CChangeWatch::Result CChangeWatch::ReadQueued(std::vector<ChangeEvent>& events) {
  if (inotifyFd_ < 0) return Result::kFailed;
  events.insert(events.end(), pending_.begin(), pending_.end());
  pending_.clear();
  // The kernel queues a change when the call making it returns.
  while (InputReady()) {
    if (!ReadBatch(events)) return Result::kFailed;
  }
  return Result::kChanges;
}

bool CChangeWatch::Sleep(int ms) {
  pollfd fd = {wakeFd_, POLLIN, 0};
  if (wakeFd_ < 0 || poll(&fd, 1, ms) <= 0) return false;
  uint64_t count = 0;
  (void)!read(wakeFd_, &count, sizeof count);
  return true;
}

void CChangeWatch::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

bool CChangeWatch::InputReady() const {
  pollfd fd = {inotifyFd_, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

bool CChangeWatch::ReadBatch(std::vector<ChangeEvent>& events) {
  alignas(inotify_event) char buffer[64 * 1024];
  std::optional<MoveOut> moveOut;
  // The two halves of a rename are queued together; when a batch ends between
  // them, the second is already waiting.
  do {
    const ssize_t length = read(inotifyFd_, buffer, sizeof buffer);
    if (length < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (length <= 0) return false;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (!Handle(*event, moveOut, events)) return false;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  } while (moveOut && InputReady());
  if (moveOut) FlushMoveOut(*moveOut, events);
  return true;
}

bool CChangeWatch::Handle(const inotify_event& event, std::optional<MoveOut>& moveOut,
                          std::vector<ChangeEvent>& events) {
  if (event.mask & IN_Q_OVERFLOW) {
    events.push_back({ChangeEvent::kLost, ""});
    if (subtree_) WatchTree("", false, events);  // folders made meanwhile went unseen
    return true;
  }
  if (event.wd == rootWatch_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
    return false;
  }
  if (event.mask & IN_IGNORED) {
    folders_.erase(event.wd);
    return true;
  }
  const auto folder = folders_.find(event.wd);
  if (folder == folders_.end() || event.len == 0 || event.name[0] == '\0') return true;
  const std::string path = Join(folder->second, event.name);
  const bool isFolder = (event.mask & IN_ISDIR) != 0;

  const bool pairsMove = moveOut && (event.mask & IN_MOVED_TO) && event.cookie == moveOut->cookie;
  if (moveOut && !pairsMove) {
    FlushMoveOut(*moveOut, events);
    moveOut.reset();
  }
  if (event.mask & IN_MOVED_FROM) {
    moveOut = MoveOut{event.cookie, path, isFolder};
  } else if (pairsMove) {
    Report(ChangeEvent::kRenamedFrom, moveOut->path, isFolder, events);
    Report(ChangeEvent::kRenamedTo, path, isFolder, events);
    if (isFolder) RenameFolders(moveOut->path, path);
    moveOut.reset();
  } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    Report(ChangeEvent::kAdded, path, isFolder, events);
    // A new folder's content may have been made before its watch existed.
    if (isFolder && subtree_) WatchTree(path, (event.mask & IN_CREATE) != 0, events);
  } else if (event.mask & IN_DELETE) {
    Report(ChangeEvent::kRemoved, path, isFolder, events);
    if (isFolder) ForgetUnwatched(path);
  } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_ACCESS)) {
    Report(ChangeEvent::kModified, path, isFolder, events);
  }
  return true;
}

void CChangeWatch::Report(int action, const std::string& path, bool isFolder,
                          std::vector<ChangeEvent>& events) const {
  if (action != ChangeEvent::kModified && !(filter_ & (isFolder ? kChangeFolderName : kChangeFileName))) return;
  events.push_back({action, path});
}

void CChangeWatch::FlushMoveOut(const MoveOut& move, std::vector<ChangeEvent>& events) {
  // Moved out of the watched tree: gone, as far as this watch can tell.
  Report(ChangeEvent::kRemoved, move.path, move.isFolder, events);
  if (move.isFolder) ForgetFolders(move.path);
}

std::string CChangeWatch::FullPath(const std::string& path) const {
  return path.empty() ? root_ : root_ + "/" + path;
}

void CChangeWatch::WatchTree(const std::string& path, bool report, std::vector<ChangeEvent>& events) {
  if (!WatchFolder(path, events)) return;
  const int fd = open(FullPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (!report && !HoldsFolders(fd)) {
    close(fd);  // nothing below it to watch, and nothing to report
    return;
  }
  for (const DirEntry& entry : ReadEntries(fd, false)) {
    const std::string child = Join(path, entry.name);
    if (report) Report(ChangeEvent::kAdded, child, entry.isFolder, events);
    if (entry.isFolder) WatchTree(child, report, events);
  }
}

bool CChangeWatch::WatchFolder(const std::string& path, std::vector<ChangeEvent>& events) {
  if (path.empty() && rootWatch_ >= 0) return true;
  // The root itself may be reached through a link (a user folder kept elsewhere).
  const uint32_t flags = path.empty() ? IN_ONLYDIR | IN_EXCL_UNLINK : kWatchFlags;
  const int watch = inotify_add_watch(inotifyFd_, FullPath(path).c_str(), mask_ | flags);
  if (watch >= 0) {
    if (path.empty()) rootWatch_ = watch;
    folders_[watch] = path;
    ForgetUnwatched(path);  // an earlier folder of that name was refused
    return true;
  }
  const int error = errno;
  if (error == ENOSPC) LeaveUnwatched(path, events);
  errno = error;
  return false;
}

void CChangeWatch::LeaveUnwatched(const std::string& path, std::vector<ChangeEvent>& events) {
  ForgetUnwatched(path);
  unwatched_.insert(path);
  LookAt(path);
  if (!refusalReported_) {
    refusalReported_ = true;
    events.push_back({ChangeEvent::kWatchRefused, path});
  }
}

void CChangeWatch::LookAt(const std::string& path) {
  constexpr uint64_t kUnreadable = ~uint64_t{0};
  const int fd = open(FullPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (path.empty() ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    looks_[path] = kUnreadable;
    return;
  }
  // A sum, so that the order the folder lists its entries in does not count.
  uint64_t digest = 0;
  std::vector<std::string> below;
  for (const DirEntry& entry : ReadEntries(fd, true)) {
    digest += EntryDigest(entry);
    if (entry.isFolder) below.push_back(Join(path, entry.name));
  }
  looks_[path] = digest;
  if (!subtree_) return;
  for (const std::string& folder : below) LookAt(folder);
}

void CChangeWatch::LookAtUnwatched(std::vector<ChangeEvent>& events) {
  if (inotifyFd_ < 0 || unwatched_.empty()) return;
  std::map<std::string, uint64_t> before;
  before.swap(looks_);
  std::set<std::string> refused;
  refused.swap(unwatched_);
  bool watchedNow = false;
  for (const std::string& path : refused) {
    // What stays refused is looked at anew.
    if (subtree_) {
      WatchTree(path, false, events);
    } else {
      WatchFolder(path, events);
    }
    watchedNow = watchedNow || unwatched_.count(path) == 0;
  }
  // A folder watched only now may have changed before its watch existed.
  if (watchedNow || looks_ != before) events.push_back({ChangeEvent::kLost, ""});
}

void CChangeWatch::ForgetUnwatched(const std::string& path) {
  if (unwatched_.empty()) return;
  EraseAtOrBelow(unwatched_, path);
  EraseAtOrBelow(looks_, path);
}

void CChangeWatch::RenameFolders(const std::string& from, const std::string& to) {
  for (auto& [watch, path] : folders_) {
    if (watch != rootWatch_) path = Moved(path, from, to);
  }
  if (unwatched_.empty()) return;
  std::set<std::string> unwatched;
  for (const std::string& path : unwatched_) unwatched.insert(Moved(path, from, to));
  unwatched_.swap(unwatched);
  std::map<std::string, uint64_t> looks;
  for (const auto& [path, digest] : looks_) looks.emplace(Moved(path, from, to), digest);
  looks_.swap(looks);
}

void CChangeWatch::ForgetFolders(const std::string& path) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != rootWatch_ && IsAtOrBelow(it->second, path)) {
      inotify_rm_watch(inotifyFd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  ForgetUnwatched(path);
}

}  // namespace platform
