/*
 * Describes one local or remote entry: its path, its kind in `dir` (0 for a file, above 0 for a
 * folder), its size and times, and its content as chunks whose keys are also kept as one
 * comma-joined text in `chunkList`. The two forms are turned into each other: AddChunk calls
 * followed by BuildChunkList make the text, and ParseChunkList rebuilds key-only chunks from it.
 * BuildSignature turns the chunks' sizes, storage ids and block sums into a block signature, which
 * MakeDelta then encodes a buffer against. Chunk buffers are held per key and handed out once.
 * Copies carry the description, but never the buffers or the signature.
 */
#include "store/FileInfo.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "foundation/Digest.h"
#include "foundation/Util.h"
#include "store/Delta.h"

namespace {

// Chunk keys are exactly this many hex digits; WalkChunkKeys and GetChunkCount rely on it.
constexpr size_t kKeyLength = 32;

// Digits of either case count, so "ABCDEF…" and "abcdef…" both pass; any other length fails before
// a character is read.
bool IsChunkKey(const std::string& text, size_t from, size_t length) {
  if (length != kKeyLength) return false;
  for (size_t i = from; i < from + length; ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A chunk that knows only its key: its size, storage id and block lists stay empty, which is
// enough for ParseChunkList but not for BuildSignature.
CChunkInfo KeyOnly(std::string key) {
  CChunkInfo chunk;
  chunk.key = std::move(key);
  return chunk;
}

// Splits a comma list as a tokenizer does: empty entries are skipped.
class ListReader {
 public:
  // Keeps a reference to `text`, so the string must outlive the reader. For ",,a,,b," it yields
  // "a" and then "b", and then false.
  explicit ListReader(const std::string& text) : text_(text) {}
  bool Next(std::string& entry) {
    while (at_ < text_.size() && text_[at_] == ',') ++at_;
    if (at_ >= text_.size()) return false;
    size_t end = text_.find(',', at_);
    if (end == std::string::npos) end = text_.size();
    entry.assign(text_, at_, end - at_);
    at_ = end;
    return true;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

// The whole text must be an unsigned decimal that fits in 32 bits: "12" passes, while "12x", ""
// and "-1" fail.
bool ParseWeakSum(const std::string& text, uint32_t& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

// Appends the block records of one chunk; false on a malformed entry.
bool AddChunkBlocks(const CChunkInfo& chunk, std::vector<BlockRecord>& records) {
  // The storage id must fit in `name` together with its terminator, since the memcpy below copies
  // size()+1 bytes.
  if (chunk.size <= 0 || chunk.storageId.empty() || chunk.storageId.size() >= sizeof(BlockRecord::name)) {
    return false;
  }
  ListReader sums(chunk.blockSum);
  ListReader hashes(chunk.blockHash);
  std::string sum;
  std::string hash;
  int32_t offset = 0;
  // Blocks start at offset 0 within the chunk and step by kBlockSize, and the last one is shorter:
  // a chunk of 2.5 × kBlockSize bytes gives three records, the last of half a block. When either
  // list runs out first, fewer records come back with true; BuildSignature's count check catches
  // that.
  while (offset < chunk.size && sums.Next(sum) && hashes.Next(hash)) {
    BlockRecord record;
    if (!ParseWeakSum(sum, record.weakSum) || !CUtil::HexToBytes(hash, record.strongSum)) return false;
    std::memcpy(record.name, chunk.storageId.c_str(), chunk.storageId.size() + 1);
    record.offset = offset;
    record.length = std::min<int32_t>(chunk.size - offset, static_cast<int32_t>(kBlockSize));
    offset += record.length;
    records.push_back(record);
  }
  return true;
}

}  // namespace

CFileInfo::CFileInfo(const std::string& path) : path(path) {}

CFileInfo::CFileInfo(const std::string& path, int32_t dir, int64_t size) : path(path), dir(dir), size(size) {}

// Only the description is copied. Buffers hold unique_ptrs, and the signature starts empty.
CFileInfo::CFileInfo(const CFileInfo& other) { CopyDescription(other); }

// The self-assignment guard keeps the data from being cleared before it is copied. This object's
// own buffers and signature are dropped, not taken from `other`.
CFileInfo& CFileInfo::operator=(const CFileInfo& other) {
  if (this == &other) return *this;
  ClearChunkBuffers();
  signature = SignatureHeader();
  CopyDescription(other);
  return *this;
}

void CFileInfo::CopyDescription(const CFileInfo& other) {
  path = other.path;
  dir = other.dir;
  size = other.size;
  mtime = other.mtime;
  createTime = other.createTime;
  writeTime = other.writeTime;
  accessTime = other.accessTime;
  chunkCount = other.chunkCount;
  chunkList = other.chunkList;
  chunks = other.chunks;
  owner = other.owner;
  mark = other.mark;
  timeAdjusted = other.timeAdjusted;
}

// Leaves `owner` and the three times untouched; Renew clears those as well.
void CFileInfo::Reset() {
  dir = 0;
  size = 0;
  mtime = 0;
  chunkCount = 0;
  mark = 0;
  timeAdjusted = 0;
  path.clear();
  chunkList.clear();
  chunks.clear();
  ClearChunkBuffers();
  signature = SignatureHeader();
}

// Used by the scan to refill one reused record per entry, so every field set by an earlier entry
// must be cleared here.
void CFileInfo::Renew(std::string_view newPath, int32_t newDir, int64_t newSize, int64_t newMtime) {
  Reset();
  owner.clear();
  createTime = writeTime = accessTime = 0;
  path.assign(newPath);
  dir = newDir;
  size = newSize;
  mtime = newMtime;
}

void CFileInfo::ClearChunks() {
  chunkCount = 0;
  chunkList.clear();
  chunks.clear();
}

bool CFileInfo::AddChunk(const std::string& key, int32_t chunkSize, const std::string& blockSum,
                         const std::string& blockHash, int32_t blockCount) {
  // An empty key is refused. A chunk added here has no storage id, so its blocks are accepted by
  // AddChunkBlocks only once one is set.
  if (key.empty()) return false;
  chunks.push_back(CChunkInfo{key, std::string(), chunkSize, blockCount, blockSum, blockHash});
  return true;
}

// `chunkCount` follows the chunk vector even when it is empty (0). Two chunks give "k1,k2"; the
// keys themselves are not checked here.
int CFileInfo::BuildChunkList() {
  chunkCount = static_cast<int32_t>(chunks.size());
  if (chunks.empty()) return 1;
  std::string list;
  list.reserve(chunks.size() * (kKeyLength + 1));
  for (const CChunkInfo& chunk : chunks) {
    list += chunk.key;
    list += ',';
  }
  while (!list.empty() && list.back() == ',') list.pop_back();
  chunkList = std::move(list);
  return 1;
}

namespace {

// Calls `key(from, length)` for each key of a chunk list and tells whether the
// list is well formed: keys of 32 hex digits joined by ",", as many as
// `count` says when it is not 0.
template <typename OnKey>
bool WalkChunkKeys(const std::string& list, int32_t count, OnKey key) {
  // An empty list is well formed only when `count` is 0. A trailing comma ends the loop and is
  // accepted, while an empty key elsewhere (",k" or "k,,k") fails its length test.
  std::size_t keys = 0;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = list.find(',', at);
    const std::size_t end = comma == std::string::npos ? list.size() : comma;
    if (!IsChunkKey(list, at, end - at)) return false;
    key(at, end - at);
    ++keys;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // A `count` of 0 means the number of keys is not checked.
  return count == 0 || static_cast<std::size_t>(count) == keys;
}

}  // namespace

// A malformed list leaves `chunks` empty and `chunkCount` unchanged, and the result is 0.
int CFileInfo::ParseChunkList() {
  chunks.clear();
  const bool formed = WalkChunkKeys(chunkList, chunkCount,
                                    [this](std::size_t at, std::size_t length) {
                                      chunks.push_back(KeyOnly(chunkList.substr(at, length)));
                                    });
  if (!formed) chunks.clear();
  return formed ? 1 : 0;
}

bool CFileInfo::ChunkListIsWellFormed(std::size_t& keys) const {
  keys = 0;
  return WalkChunkKeys(chunkList, chunkCount, [&keys](std::size_t, std::size_t) { ++keys; });
}

int CFileInfo::GetChunkCount() {
  // A cached nonzero count is returned as it is. Otherwise the commas are counted, plus a last key
  // only when the tail is 32 characters long: "k1,k2" gives 2, and "k1," gives 1. The keys are not
  // checked for hex.
  if (chunkCount != 0 || chunkList.empty()) return chunkCount;
  int32_t count = 0;
  size_t at = 0;
  size_t comma;
  while ((comma = chunkList.find(',', at)) != std::string::npos) {
    ++count;
    at = comma + 1;
  }
  if (chunkList.size() - at == kKeyLength) ++count;
  chunkCount = count;
  return chunkCount;
}

void CFileInfo::AddChunkBuffer(const std::string& key, std::unique_ptr<CChunkBuffer> buffer) {
  // An entry whose buffer was taken is empty: a chunk that occurs twice in a
  // file is loaded again into it.
  auto [entry, added] = buffers_.try_emplace(key);
  if (!entry->second) entry->second = std::move(buffer);
}

std::unique_ptr<CChunkBuffer> CFileInfo::TakeChunkBuffer(const std::string& key) {
  const auto it = buffers_.find(key);
  if (it == buffers_.end()) return nullptr;
  // The entry stays in the map with a null pointer, so HasChunkBuffer is then false and
  // AddChunkBuffer may refill it.
  return std::move(it->second);
}

void CFileInfo::ClearChunkBuffers() { buffers_.clear(); }

bool CFileInfo::HasChunkBuffer(const std::string& key) const {
  const auto it = buffers_.find(key);
  return it != buffers_.end() && it->second;
}

int CFileInfo::IsSameContent(const CFileInfo& other) const {
  // Folders match by `dir` alone, so a plain folder (1) and a shared one (its id) differ. Files
  // match by size and by the exact text of their chunk lists.
  if (dir != 0) return other.dir == dir ? 1 : 0;
  return size == other.size && chunkList == other.chunkList ? 1 : 0;
}

int CFileInfo::IsSame(const CFileInfo& other) const {
  if (dir != 0 || other.dir != 0) return dir == other.dir ? 1 : 0;
  if (size != other.size) return 0;
  // Times decide only when both are known and differ: equal sizes with mtimes 100 and 200 fall
  // back to comparing content. Equal sizes with either time at 0 or below count as the same.
  if (mtime > 0 && other.mtime > 0 && mtime != other.mtime) return IsSameContent(other);
  return 1;
}

int CFileInfo::BuildSignature() {
  // The signature is reset first, so a failure leaves only an empty header behind.
  signature = SignatureHeader();
  // A rounded-up block count: a size of 2 × kBlockSize + 1 gives 3.
  const int64_t count = (size + static_cast<int64_t>(kBlockSize) - 1) / static_cast<int64_t>(kBlockSize);
  // Sized by what the chunks describe, never by `size` alone, which may come
  // from a server.
  std::vector<BlockRecord> records;
  records.reserve(chunks.size() * (kChunkSize / kBlockSize));
  for (const CChunkInfo& chunk : chunks) {
    if (!AddChunkBlocks(chunk, records)) return 0;
  }
  // Every byte of `size` must be covered by exactly one block record; otherwise the result is 0.
  if (static_cast<int64_t>(records.size()) != count) return 0;
  signature.total = static_cast<int32_t>(static_cast<uint32_t>(size));
  signature.records = std::move(records);
  signature.count = static_cast<int32_t>(count);
  // The bytes in the last, partial block, which is 0 when the size is an exact multiple of
  // kBlockSize.
  signature.tail = static_cast<int32_t>(size % static_cast<int64_t>(kBlockSize));
  return 1;
}

int CFileInfo::MakeDelta(const CChunkBuffer& source, CChunkBuffer& target) const {
  std::vector<unsigned char> encoded;
  // Uses the signature from the last successful BuildSignature; `target` changes only when the
  // encoding succeeds and Adopt accepts it.
  if (!EncodeDelta(signature, source.data(), source.length(), encoded)) return 0;
  return target.Adopt(std::move(encoded)) ? 1 : 0;
}
