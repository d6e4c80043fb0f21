#pragma once
// The shared status block: the synchronisation state of local paths, published
// for file-manager extensions (and vessa-status) in POSIX shared memory named
// "/SHARENAME-<uid>". Layout, byte for byte:
//   offset 0            int32 entry count
//   offset 4 + 272 * i  entry i: int32 status, char path[260] (absolute,
//                       lower case, "/" separators, NUL-terminated),
//                       int32 progress total, int32 progress done
// Status 1: changed locally, 2: being transferred, 3: in step with the
// server, 4: left out (the service refuses its name, or it lies too deep),
// retried by every run. Only the client writes; it fills an entry before it
// counts it, so a reader never sees a counted entry half-written.
//
// The room past the last entry's (zero in a new block, never read by a
// reader of the entries alone) carries the folder watch's counts:
//   offset 16776964     uint32 kWatchCountsMark while the counts are valid
//   offset 16776968     uint64 watched folders | unwatched folders << 32
// A block of a client that writes no counts lacks the mark.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SharedMemory.h"

struct SharedStatusEntry {
  int32_t status;
  char path[260];
  int32_t total;
  int32_t done;
};
static_assert(sizeof(SharedStatusEntry) == 272, "the block's entry layout");

constexpr std::size_t kStatusBlockSize = 16777216;
constexpr int32_t kStatusMaxEntries = (kStatusBlockSize - 4) / sizeof(SharedStatusEntry);  // 61680
constexpr std::size_t kStatusMaxPath = 259;
constexpr int32_t kStatusLeftOut = 4;
constexpr std::size_t kWatchCountsOffset = 4 + sizeof(SharedStatusEntry) * kStatusMaxEntries;
constexpr uint32_t kWatchCountsMark = 0x31435756;  // "VWC1"
static_assert(kWatchCountsOffset % 8 == 4 && kWatchCountsOffset + 12 <= kStatusBlockSize, "the counts' room");

// Folders the client watches for changes, and folders the per-user watch
// limit left to a periodic look.
struct SharedWatchCounts {
  uint32_t watched = 0;
  uint32_t unwatched = 0;
};

// "/SHARENAME-" + the user id.
std::string DefaultStatusBlockName();
// The block a client of `root` uses when another client holds `name`:
// `name` + "-" + 8 hex digits of the root.
std::string RootStatusBlockName(const std::string& name, const std::string& root);
// The blocks a reader may find `name`'s clients in: `name` itself, then the
// blocks of other roots whose clients run.
std::vector<std::string> StatusBlockNames(const std::string& name);

// Told of what changes in a block, on the thread that writes it (the sync
// worker, for every entry of a pass): it must be quick and never wait.
class IStatusObserver {
 public:
  virtual ~IStatusObserver() = default;
  // `key` (the entry's path as the block holds it, lower case) was added
  // with a status, or its status changed; progress alone is not told.
  virtual void StatusChanged(std::string_view key, int32_t status) = 0;
  // Every entry was dropped.
  virtual void StatusCleared() = 0;
};

class CSharedFileStatus {
 public:
  CSharedFileStatus() = default;
  ~CSharedFileStatus();  // Clear, then unmap; a root's own block is removed
  CSharedFileStatus(const CSharedFileStatus&) = delete;
  CSharedFileStatus& operator=(const CSharedFileStatus&) = delete;

  // Creates or opens the block and maps it. 0 when that fails.
  int Create(const std::string& name);
  // Creates or opens the block `name` and holds it while this object lives,
  // so that a second client of the same user (another root) neither clears
  // nor mixes into the first one's: when another client holds `name`, the
  // block of `root` (RootStatusBlockName) is taken instead. The single
  // client keeps the one block file managers read. 0 when neither can be
  // mapped.
  int Claim(const std::string& name, const std::string& root);
  const std::string& Name() const { return name_; }
  // Set once, before the block is written.
  void SetObserver(std::shared_ptr<IStatusObserver> observer) { observer_ = std::move(observer); }
  // Entry count to 0 (the entries' bytes stay), no watch counts.
  void Clear();
  void SetWatchCounts(const SharedWatchCounts& counts);
  // Sets the fields of `path`'s entry that are not -1, appending the entry
  // when the path is new (its -1 fields then read 0). The path is
  // lower-cased first. 0 when the block is not mapped or full, or the path
  // is longer than kStatusMaxPath.
  int Update(const std::string& path, int32_t status, int32_t total, int32_t done);

 private:
  // Rebuilds the index from the block's counted entries.
  void Reindex(int32_t count);
  // The index slot of `key`: the one naming its entry, else the empty slot
  // where it would go.
  std::size_t FindSlot(std::string_view key, std::size_t hash, const SharedStatusEntry* entries) const;
  void Index(std::string_view key, int32_t entry);

  platform::CSharedMemory memory_;
  std::string name_;
  bool rootsOwn_ = false;  // a block of this root alone, gone with its client
  // Entry of each path written, so an update does not search the block:
  // a listing updates a hundred thousand paths. Open addressing over the
  // paths' hashes, the path itself compared in the block: no string or node
  // of its own per path. Rebuilt when the count in the block is not the one
  // this object left there.
  struct IndexSlot {
    uint32_t hash = 0;
    int32_t entryPlusOne = 0;  // 0: empty
  };
  std::vector<IndexSlot> index_;  // twice the block's entries, a power of two
  int32_t indexedCount_ = 0;
  std::shared_ptr<IStatusObserver> observer_;
};

// The counted entries of a mapped block, read defensively: the count is
// bounded by the block and each path by its 260 bytes.
std::vector<SharedStatusEntry> ReadStatusEntries(const void* block, std::size_t size);
// The watch counts of a mapped block; false when it holds none.
bool ReadWatchCounts(const void* block, std::size_t size, SharedWatchCounts& counts);
