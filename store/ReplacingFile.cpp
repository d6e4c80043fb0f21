/*
 * Writes a new version of a file under a fresh random name in the target's folder, then renames it
 * over the target on Commit, or removes it on Abandon or when destroyed uncommitted. Calls run
 * Open, optionally PastCache, Write, Close, then Commit. written_ holds the file's true length,
 * which the direct path uses to stay aligned. Once direct writes fail, or alignment no longer
 * holds, later writes go through the cache.
 */
#include "store/ReplacingFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "foundation/Util.h"
#include "store/FileCache.h"

namespace {

constexpr std::size_t kAlign = platform::kDirectAlign;
constexpr std::size_t kRandomLength = 8;
constexpr std::size_t kCheckLength = 8;

std::string RandomPart() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  // The range ends at sizeof - 2 because sizeof counts the closing NUL, so the 36 digits get
  // indexes 0 to 35. Each thread has its own engine, so threads never share its state.
  std::uniform_int_distribution<int> pick(0, sizeof kDigits - 2);
  std::string part(kRandomLength, ' ');
  for (char& c : part) c = kDigits[pick(engine)];
  return part;
}

// Produces eight hex digits of an MD5 over a fixed text plus the random part. IsTemporaryName
// recomputes them, so a name of the right shape with another check is not taken for one of these
// files.
std::string CheckOf(const std::string& randomPart) {
  const std::string text = "vessa temporary file " + randomPart;
  std::string digest;
  CUtil::Md5Hex(text.data(), text.size(), digest);
  return digest.substr(0, kCheckLength);
}

// Yields "." for a bare name and "/" for a file directly under the root, so Open never builds a
// path with a doubled slash.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CReplacingFile::CReplacingFile(platform::IFileSystem& fs, std::string target)
    : fs_(fs), target_(std::move(target)) {}

CReplacingFile::~CReplacingFile() {
  if (!committed_) Abandon();
}

std::string NewTemporaryName() {
  const std::string randomPart = RandomPart();
  return kTempPrefix + randomPart + "-" + CheckOf(randomPart);
}

bool IsTemporaryName(const std::string& name) {
  const std::size_t prefix = std::char_traits<char>::length(kTempPrefix);
  if (name.size() != prefix + kRandomLength + 1 + kCheckLength || name.compare(0, prefix, kTempPrefix) != 0 ||
      name[prefix + kRandomLength] != '-') {
    return false;
  }
  return name.compare(prefix + kRandomLength + 1, kCheckLength, CheckOf(name.substr(prefix, kRandomLength))) == 0;
}

int CReplacingFile::Open() {
  const std::string folder = FolderOf(target_);
  const std::string prefix = (folder == "/" ? "" : folder) + "/";
  int error = EEXIST;
  // A clash with an existing name draws a new random name, up to 100 times. Any other error stops
  // the loop and leaves tempPath_ empty, so Abandon has nothing to remove.
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    tempPath_ = prefix + NewTemporaryName();
    error = fs_.CreateExclusive(tempPath_, fd_);
  }
  if (error) tempPath_.clear();
  return error;
}

bool CReplacingFile::PastCache() {
  direct_ = fd_ >= 0 && fs_.SetDirect(fd_, true) == 0;
  return direct_;
}

int CReplacingFile::Write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Writes go direct only while both the file offset and the buffer sit on unit boundaries. Were
  // the unit 4096 bytes, a 10000-byte piece writes 8192 bytes directly and passes the last 1808 to
  // WritePadded.
  if (direct_ && written_ % kAlign == 0 && reinterpret_cast<std::uintptr_t>(bytes) % kAlign == 0) {
    const std::size_t whole = size / kAlign * kAlign;
    if (const int error = WriteAll(bytes, whole)) return error;
    return whole == size ? 0 : WritePadded(bytes + whole, size - whole);
  }
  // An unaligned write after direct ones switches the file back to cached writes for the rest of
  // its life.
  if (direct_) {
    if (const int error = LeaveDirect()) return error;
  }
  return WriteAll(bytes, size);
}

// Less than a unit at the end of what was written: one zero-padded unit,
// then the file is cut back to its true size. A later write (none comes
// after a file's last piece) goes through the cache from that size on.
int CReplacingFile::WritePadded(const unsigned char* data, std::size_t size) {
  struct Free {
    void operator()(unsigned char* unit) const { std::free(unit); }
  };
  std::unique_ptr<unsigned char, Free> unit(static_cast<unsigned char*>(std::aligned_alloc(kAlign, kAlign)));
  if (!unit) return ENOMEM;
  std::memcpy(unit.get(), data, size);
  std::memset(unit.get() + size, 0, kAlign - size);
  // WriteAll counts the whole padded unit, so written_ is set back to the true end afterwards.
  // Truncate drops the padding, and the seek puts the offset at the true end for the next cached
  // write.
  const int64_t end = written_ + static_cast<int64_t>(size);
  if (const int error = WriteAll(unit.get(), kAlign)) return error;
  written_ = end;
  if (const int error = fs_.Truncate(fd_, end)) return error;
  if (const int error = fs_.Seek(fd_, end)) return error;
  return LeaveDirect();
}

int CReplacingFile::LeaveDirect() {
  direct_ = false;
  return fs_.SetDirect(fd_, false);
}

int CReplacingFile::WriteAll(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t put = fs_.Write(fd_, bytes, size);
    if (put == -EINVAL && direct_) {
      // A file system that took direct writes at first but refuses this one:
      // the bytes go through the cache instead.
      if (const int error = LeaveDirect()) return error;
      continue;
    }
    if (put < 0) return static_cast<int>(-put);
    // A zero count would loop for ever, so it is reported as an I/O error.
    if (put == 0) return EIO;
    bytes += put;
    size -= static_cast<std::size_t>(put);
    written_ += put;
    // A direct write cut short (a disk filling up) leaves the rest unaligned.
    if (size > 0 && direct_) {
      if (const int error = LeaveDirect()) return error;
    }
  }
  return 0;
}

int CReplacingFile::SetMode(mode_t mode) { return fs_.SetMode(fd_, mode); }

int CReplacingFile::Flush() { return fd_ < 0 ? EBADF : fs_.Sync(fd_); }

int CReplacingFile::Close(bool durable) {
  if (fd_ < 0) return EBADF;
  // A sync error wins over a close error. fd_ is cleared even on failure, so Abandon never closes
  // the descriptor twice.
  const int synced = durable ? fs_.Sync(fd_) : 0;
  const int closed = fs_.Close(fd_);  // a delayed write error shows here
  fd_ = -1;
  return synced ? synced : closed;
}

int CReplacingFile::Commit() {
  const int error = fs_.Rename(tempPath_, target_, true);
  // Only a successful rename marks the version committed; after a failure the destructor still
  // removes the temporary file.
  committed_ = error == 0;
  return error;
}

void CReplacingFile::Abandon() {
  if (fd_ >= 0) fs_.Close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) fs_.RemoveFile(tempPath_);
  tempPath_.clear();
}

int64_t ReadFull(platform::IFileSystem& fs, int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = fs.Read(fd, bytes + done, size - done);
    // On an error the bytes already read are not reported; end of file returns the short count.
    if (got < 0) return got;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int64_t>(done);
}
