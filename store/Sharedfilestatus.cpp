/*
 * Publishes the sync status of paths into a shared memory block that other processes read, and
 * keeps the folder watch counts past the last entry. Claim or Create maps the block. Update finds
 * a path through a process-local open-addressing index of hashes, each pointing at an entry in the
 * block. It then edits that entry in place, or fills a new one and only after that raises the
 * count. The index is rebuilt whenever the block's count differs from the one this object last
 * left, as after Clear or a write by another client sharing the block.
 */
#include "store/Sharedfilestatus.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "foundation/Format.h"
#include "foundation/Util.h"
#include "store/FileJournal.h"

namespace {

// Index slots: a power of two, at least twice the entries a block holds, so
// a probe ends soon at an empty slot.
constexpr std::size_t kIndexSlots = std::size_t{1} << 17;
// 131072 slots against at most 61680 entries keep more than half the slots empty, so FindSlot's
// probe always ends at an empty slot.
static_assert(kIndexSlots >= 2 * static_cast<std::size_t>(kStatusMaxEntries), "the index stays half empty");

// The count word is read by other processes without a lock: it is published
// with release order so an entry's bytes are visible before it is counted.
int32_t LoadCount(const void* block) { return __atomic_load_n(static_cast<const int32_t*>(block), __ATOMIC_ACQUIRE); }
void StoreCount(void* block, int32_t count) { __atomic_store_n(static_cast<int32_t*>(block), count, __ATOMIC_RELEASE); }

// The watch counts: the mark, then both counts in one word, so that a
// reader never pairs an old one with a new one.
constexpr std::size_t kWatchMarkAt = kWatchCountsOffset;
// kWatchCountsOffset is 4 past a multiple of 8, so the 64-bit word four bytes later is 8-byte
// aligned for its atomic store and load.
constexpr std::size_t kWatchWordAt = kWatchCountsOffset + 4;

template <typename Word>
Word* WordAt(void* block, std::size_t offset) {
  return reinterpret_cast<Word*>(static_cast<char*>(block) + offset);
}
template <typename Word>
const Word* WordAt(const void* block, std::size_t offset) {
  return reinterpret_cast<const Word*>(static_cast<const char*>(block) + offset);
}

SharedStatusEntry* EntriesOf(void* block) {
  return reinterpret_cast<SharedStatusEntry*>(static_cast<char*>(block) + sizeof(int32_t));
}

void SetFields(SharedStatusEntry& entry, int32_t status, int32_t total, int32_t done) {
  if (status != -1) entry.status = status;
  if (total != -1) entry.total = total;
  if (done != -1) entry.done = done;
}

}  // namespace

std::string DefaultStatusBlockName() { return "/SHARENAME-" + std::to_string(getuid()); }

CSharedFileStatus::~CSharedFileStatus() {
  Clear();
  memory_.Close();
  // Only a root's own block is unlinked; the default name stays for the readers that look for it.
  if (rootsOwn_) platform::CSharedMemory::Unlink(name_);
}

std::string RootStatusBlockName(const std::string& name, const std::string& root) {
  std::string digest;
  CUtil::Md5Hex(root.data(), root.size(), digest);
  return name + "-" + LowerAscii(digest.substr(0, 8));
}

std::vector<std::string> StatusBlockNames(const std::string& name) {
  std::vector<std::string> names = {name};
  // A root's block left by a client that was killed is held by nobody.
  for (const std::string& other : platform::CSharedMemory::Names(name + "-")) {
    if (platform::CSharedMemory::IsClaimed(other)) names.push_back(other);
  }
  return names;
}

int CSharedFileStatus::Create(const std::string& name) {
  name_ = name;
  return memory_.Create(name, kStatusBlockSize) ? 1 : 0;
}

int CSharedFileStatus::Claim(const std::string& name, const std::string& root) {
  bool inUse = false;
  // Tries the default block first. inUse tells a block held by another client apart from one that
  // could not be mapped, and the second case returns 0.
  if (memory_.Claim(name, kStatusBlockSize, inUse)) {
    name_ = name;
    return 1;
  }
  if (!inUse) return 0;
  const std::string own = RootStatusBlockName(name, root);
  if (memory_.Claim(own, kStatusBlockSize, inUse)) {
    name_ = own;
    rootsOwn_ = true;
    return 1;
  }
  // Two clients of one root: they share its block as before.
  return Create(own);
}

void CSharedFileStatus::Clear() {
  if (memory_.data()) {
    StoreCount(memory_.data(), 0);
    // Clearing the mark makes readers report no watch counts until SetWatchCounts writes them
    // again.
    __atomic_store_n(WordAt<uint32_t>(memory_.data(), kWatchMarkAt), 0u, __ATOMIC_RELEASE);
  }
  index_.assign(kIndexSlots, IndexSlot());
  indexedCount_ = 0;
  if (observer_) observer_->StatusCleared();
}

void CSharedFileStatus::SetWatchCounts(const SharedWatchCounts& counts) {
  if (!memory_.data()) return;
  // watched fills the low half and unwatched the high half, so 3 and 2 give 0x0000000200000003.
  // The word is stored before the mark, so a reader that sees the mark finds the counts already in
  // place.
  const uint64_t word = counts.watched | uint64_t{counts.unwatched} << 32;
  __atomic_store_n(WordAt<uint64_t>(memory_.data(), kWatchWordAt), word, __ATOMIC_RELEASE);
  __atomic_store_n(WordAt<uint32_t>(memory_.data(), kWatchMarkAt), kWatchCountsMark, __ATOMIC_RELEASE);
}

void CSharedFileStatus::Reindex(int32_t count) {
  const SharedStatusEntry* entries = EntriesOf(memory_.data());
  index_.assign(kIndexSlots, IndexSlot());
  for (int32_t i = 0; i < count; ++i) {
    // strnlen stops at the field's 260 bytes, so a path with no NUL is not read past its field.
    Index(std::string_view(entries[i].path, strnlen(entries[i].path, sizeof entries[i].path)), i);
  }
  indexedCount_ = count;
}

std::size_t CSharedFileStatus::FindSlot(std::string_view key, std::size_t hash,
                                        const SharedStatusEntry* entries) const {
  // Probes linearly from the hash masked to the table size. The stored 32-bit hash screens slots
  // before the path in the block is compared.
  for (std::size_t slot = hash & (kIndexSlots - 1);; slot = (slot + 1) & (kIndexSlots - 1)) {
    const IndexSlot& at = index_[slot];
    if (at.entryPlusOne == 0) return slot;
    if (at.hash != static_cast<uint32_t>(hash)) continue;
    const char* path = entries[at.entryPlusOne - 1].path;
    if (strnlen(path, sizeof entries->path) == key.size() && std::memcmp(path, key.data(), key.size()) == 0) {
      return slot;
    }
  }
}

void CSharedFileStatus::Index(std::string_view key, int32_t entry) {
  const std::size_t hash = std::hash<std::string_view>()(key);
  IndexSlot& slot = index_[FindSlot(key, hash, EntriesOf(memory_.data()))];
  // A slot already naming this key keeps its first entry, so a path counted twice resolves to the
  // earlier one.
  if (slot.entryPlusOne == 0) slot = IndexSlot{static_cast<uint32_t>(hash), entry + 1};
}

int CSharedFileStatus::Update(const std::string& path, int32_t status, int32_t total, int32_t done) {
  if (!memory_.data() || path.size() > kStatusMaxPath) return 0;
  thread_local std::string key;  // an update is made for nearly every entry of a pass
  CFileJournal::ToKeyInto(path, key);
  SharedStatusEntry* entries = EntriesOf(memory_.data());
  const int32_t count = std::clamp(LoadCount(memory_.data()), 0, kStatusMaxEntries);
  // Clamping guards against a count outside the block's room. The index is rebuilt on first use or
  // when the count is not the one this object left.
  if (count != indexedCount_ || index_.empty()) Reindex(count);
  const std::size_t hash = std::hash<std::string_view>()(key);
  IndexSlot& slot = index_[FindSlot(key, hash, entries)];
  if (slot.entryPlusOne != 0) {
    SharedStatusEntry& entry = entries[slot.entryPlusOne - 1];
    const bool changed = status != -1 && status != entry.status;
    SetFields(entry, status, total, done);
    if (changed && observer_) observer_->StatusChanged(key, status);
    return 1;
  }
  // When the block is full, a new path is not stored and 0 is returned.
  if (count >= kStatusMaxEntries) return 0;
  SharedStatusEntry& entry = entries[count];
  // Zeroing first makes the -1 fields read 0 and fills the rest of the path field with NUL.
  std::memset(&entry, 0, sizeof entry);
  std::memcpy(entry.path, key.c_str(), key.size() + 1);
  SetFields(entry, status, total, done);
  // The count rises only after the entry is filled, and its release store is what lets a reader
  // trust each counted entry.
  StoreCount(memory_.data(), count + 1);
  // slot still names the empty slot FindSlot returned, since the index has not changed since.
  // indexedCount_ follows the count so the next call does not reindex.
  slot = IndexSlot{static_cast<uint32_t>(hash), count + 1};
  indexedCount_ = count + 1;
  if (status != -1 && observer_) observer_->StatusChanged(key, status);
  return 1;
}

std::vector<SharedStatusEntry> ReadStatusEntries(const void* block, std::size_t size) {
  std::vector<SharedStatusEntry> entries;
  if (!block || size < sizeof(int32_t)) return entries;
  // fits bounds the count by what the mapped size can hold, so a short mapping is never read past
  // its end.
  const int64_t fits = static_cast<int64_t>((size - sizeof(int32_t)) / sizeof(SharedStatusEntry));
  const int64_t counted =
      std::clamp<int64_t>(LoadCount(block), 0, std::min<int64_t>(fits, kStatusMaxEntries));
  const auto* first = reinterpret_cast<const SharedStatusEntry*>(static_cast<const char*>(block) + sizeof(int32_t));
  entries.assign(first, first + counted);
  // The last path byte is forced to NUL, so each path becomes a terminated string of at most 259
  // characters.
  for (SharedStatusEntry& entry : entries) entry.path[sizeof entry.path - 1] = '\0';
  return entries;
}

bool ReadWatchCounts(const void* block, std::size_t size, SharedWatchCounts& counts) {
  if (!block || size < kWatchCountsOffset + 12) return false;
  if (__atomic_load_n(WordAt<uint32_t>(block, kWatchMarkAt), __ATOMIC_ACQUIRE) != kWatchCountsMark) return false;
  const uint64_t word = __atomic_load_n(WordAt<uint64_t>(block, kWatchWordAt), __ATOMIC_ACQUIRE);
  counts.watched = static_cast<uint32_t>(word);
  counts.unwatched = static_cast<uint32_t>(word >> 32);
  return true;
}
