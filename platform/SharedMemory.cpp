/*
 * Wraps POSIX shared memory objects. Create and OpenReadOnly each open the object with shm_open,
 * check its owner or size, map it and close the descriptor, since the mapping stays valid without
 * it. Claim keeps its descriptor open under an exclusive flock, and IsClaimed probes that lock
 * from another descriptor. Each opening method calls Close first, so an object holds at most one
 * mapping at a time. Names finds objects by scanning /dev/shm.
 */
#include "platform/SharedMemory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

CSharedMemory::~CSharedMemory() { Close(); }

// Opens (or creates) the object for writing, at least `size` bytes, refusing
// one of another user; -1 on failure.
int CSharedMemory::OpenForWriting(const std::string& name, std::size_t size) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The owner is checked on the opened descriptor, so an object of another user under this name is
  // refused. The mode is set to 0600 again in case the object existed with a wider one.
  const bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid();
  const bool ready = ours && fchmod(fd, 0600) == 0 &&
                     (static_cast<std::size_t>(st.st_size) >= size || ftruncate(fd, static_cast<off_t>(size)) == 0);
  if (ready) return fd;
  close(fd);
  return -1;
}

bool CSharedMemory::Create(const std::string& name, std::size_t size) {
  Close();
  const int fd = OpenForWriting(name, size);
  if (fd < 0) return false;
  const bool mapped = Map(fd, size, true);
  close(fd);
  return mapped;
}

bool CSharedMemory::Claim(const std::string& name, std::size_t size, bool& inUse) {
  Close();
  inUse = false;
  const int fd = OpenForWriting(name, size);
  if (fd < 0) return false;
  // A lock on the object itself: it ends with its holder, however that ends.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another descriptor holds the lock; any other flock failure leaves inUse
    // false.
    inUse = errno == EWOULDBLOCK;
    close(fd);
    return false;
  }
  if (!Map(fd, size, true)) {
    close(fd);
    return false;
  }
  claim_ = fd;
  return true;
}

bool CSharedMemory::OpenReadOnly(const std::string& name, std::size_t size) {
  Close();
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  // An object smaller than `size` is refused before mapping, since touching the mapping past its
  // end would raise SIGBUS.
  const bool mapped = fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= size && Map(fd, size, false);
  close(fd);
  return mapped;
}

bool CSharedMemory::Map(int fd, std::size_t size, bool writable) {
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* area = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (area == MAP_FAILED) return false;
  data_ = area;
  size_ = size;
  return true;
}

void CSharedMemory::Close() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (claim_ >= 0) close(claim_);
  claim_ = -1;
}

bool CSharedMemory::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

bool CSharedMemory::IsClaimed(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // A shared lock is refused only while the exclusive lock of Claim is held. A missing object
  // counts as unclaimed.
  const bool claimed = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // a shared lock taken here ends with the descriptor
  return claimed;
}

// POSIX shared memory objects are the files of /dev/shm on Linux.
std::vector<std::string> CSharedMemory::Names(const std::string& prefix) {
  std::vector<std::string> names;
  // Directory entries have no leading slash, so it is taken off the prefix here and added back to
  // each result: prefix "/app" matches the entry "app-1", which is returned as "/app-1".
  const std::string wanted = prefix.empty() || prefix.front() != '/' ? prefix : prefix.substr(1);
  DIR* folder = opendir("/dev/shm");
  if (!folder) return names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    struct stat st {};
    // Only regular files owned by this user are kept, which also leaves out "." and "..".
    if (name.compare(0, wanted.size(), wanted) != 0 || fstatat(dirfd(folder), entry->d_name, &st, 0) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    names.push_back("/" + name);
  }
  closedir(folder);
  return names;
}

}  // namespace platform
