#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/Beside.h"
#include "service/ChunkObjects.h"
#include "service/Identifiers.h"

namespace {

constexpr const char* kTempPrefix = ".tmp-";
constexpr size_t kCheckAsideFrom = 256 * 1024;

IChunkObjects::Stored Failed(int error) {
  return error == ENOSPC || error == EDQUOT ? IChunkObjects::Stored::kDiskFull : IChunkObjects::Stored::kDiskError;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Chunk files are written once and seldom read soon after, so they are
// written past the page cache: filling the cache costs more than the
// transfer of the bytes itself. Direct writes need block-aligned memory and
// lengths; the bytes go through an aligned buffer padded to whole blocks
// and the file is cut back to its size afterwards.
constexpr size_t kDirectAlign = 4096;

struct FreeAligned {
  void operator()(unsigned char* memory) const { std::free(memory); }
};

bool WriteDirect(int fd, std::span<const unsigned char> bytes) {
  const size_t padded = (bytes.size() + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  thread_local std::unique_ptr<unsigned char, FreeAligned> buffer;
  thread_local size_t capacity = 0;
  if (capacity < padded) {
    buffer.reset(static_cast<unsigned char*>(std::aligned_alloc(kDirectAlign, padded)));
    capacity = buffer ? padded : 0;
    if (!buffer) return false;
  }
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  std::memset(buffer.get() + bytes.size(), 0, padded - bytes.size());
  return WriteAll(fd, buffer.get(), padded) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

// A file system without direct writes refuses them (at open or at the
// first write); the bytes then go through the page cache.
int OpenNew(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int fd = ::open(path.c_str(), kFlags | O_DIRECT, 0600);
  return fd >= 0 || errno != EINVAL ? fd : ::open(path.c_str(), kFlags, 0600);
}

bool WriteChunkBytes(int fd, std::span<const unsigned char> bytes) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_DIRECT) != 0) {
    if (WriteDirect(fd, bytes)) return true;
    if (::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return false;
    }
  }
  return WriteAll(fd, bytes.data(), bytes.size());
}

class CMappedChunk : public IHeldBytes {
 public:
  CMappedChunk(void* start, std::size_t size) : start_(start), size_(size) {}
  ~CMappedChunk() override {
    if (start_) ::munmap(start_, size_);
  }
  CMappedChunk(const CMappedChunk&) = delete;
  CMappedChunk& operator=(const CMappedChunk&) = delete;
  const unsigned char* data() const override { return static_cast<const unsigned char*>(start_); }
  std::size_t size() const override { return size_; }

 private:
  void* start_;
  std::size_t size_;
};

// A chunk file is written once under a temporary name, reaches the disk,
// then takes its storage key's name: a crash never leaves a torn chunk, and
// bytes that prove wrong never take it.
class CFolderObjects : public IChunkObjects {
 public:
  explicit CFolderObjects(std::string folder) : folder_(std::move(folder)) {}

  bool Prepare(std::string& error) override {
    std::error_code code;
    std::filesystem::create_directories(folder_, code);
    if (code || ::chmod(folder_.c_str(), 0700) != 0) {
      error = "cannot create " + folder_ + ": " + (code ? code.message() : std::strerror(errno));
      return false;
    }
    for (const auto& item : std::filesystem::directory_iterator(folder_, code)) {
      if (item.path().filename().string().rfind(kTempPrefix, 0) == 0) std::filesystem::remove(item.path(), code);
    }
    return true;
  }

  Stored Store(const std::string& md5, const std::string& storageKey, std::span<const unsigned char> bytes,
               std::string& error) override;

  std::shared_ptr<const IHeldBytes> Read(const std::string&, const std::string& storageKey) override;

  bool Remove(const std::string&, const std::string& storageKey) override {
    const std::string path = FilePath(storageKey);
    return !path.empty() && (::unlink(path.c_str()) == 0 || errno == ENOENT);
  }

  bool ListKeys(std::vector<std::string>& storageKeys, std::string& error) override {
    std::error_code code;
    for (const auto& item : std::filesystem::directory_iterator(folder_, code)) {
      const std::string name = item.path().filename().string();
      if (IsStorageKey(name)) storageKeys.push_back(name);
    }
    if (code) error = folder_ + ": " + code.message();
    return !code;
  }

  bool Healthy(std::string& error) override {
    if (::access(folder_.c_str(), W_OK | X_OK) == 0) return true;
    error = folder_ + ": " + std::strerror(errno);
    return false;
  }

  bool Shared() const override { return false; }

 private:
  std::string FilePath(const std::string& storageKey) const {
    return IsStorageKey(storageKey) ? folder_ + "/" + storageKey : "";
  }

  std::string folder_;
};

IChunkObjects::Stored CFolderObjects::Store(const std::string& md5, const std::string& storageKey,
                                            std::span<const unsigned char> bytes, std::string& error) {
  const std::string target = FilePath(storageKey);
  if (target.empty()) {
    error = "invalid storage key";
    return Stored::kDiskError;
  }
  bool matches = false;
  const auto check = [&] { matches = Md5Lower(bytes.data(), bytes.size()) == md5; };
  const std::string temp = folder_ + "/" + kTempPrefix + storageKey + "-" + RandomHex(8);
  int openError = 0;
  int writeError = 0;
  bool written = false;
  const auto write = [&] {
    const int fd = OpenNew(temp);
    if (fd < 0) {
      openError = errno;
      return;
    }
    written = WriteChunkBytes(fd, bytes) && ::fsync(fd) == 0;
    writeError = errno;
    ::close(fd);
  };
  // Hashing takes about as long as the disk takes to write a full chunk;
  // a small chunk is hashed first, then written.
  if (bytes.size() >= kCheckAsideFrom) {
    RunBeside(check, write);
  } else {
    check();
    write();
  }
  if (openError) {
    error = "cannot create " + temp + ": " + std::strerror(openError);
    return Failed(openError);
  }
  if (!matches) {
    ::unlink(temp.c_str());
    return Stored::kWrongContent;
  }
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int failure = written ? errno : writeError;
    error = "cannot write " + target + ": " + std::strerror(failure);
    ::unlink(temp.c_str());
    return Failed(failure);
  }
  return Stored::kOk;
}

// A stored chunk file is never written again (a new version is a new
// file), so its bytes are mapped where the file lies.
std::shared_ptr<const IHeldBytes> CFolderObjects::Read(const std::string&, const std::string& storageKey) {
  const std::string path = FilePath(storageKey);
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  std::shared_ptr<const IHeldBytes> mapped;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 4194304) {
    const auto size = static_cast<std::size_t>(info.st_size);
    // An empty chunk maps nothing; a mapping is filled at once, not page by page.
    void* start = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    if (start != MAP_FAILED) mapped = std::make_shared<CMappedChunk>(start, size);
  }
  ::close(fd);
  return mapped;
}

}  // namespace

std::unique_ptr<IChunkObjects> MakeFolderObjects(std::string folder) {
  return std::make_unique<CFolderObjects>(std::move(folder));
}
