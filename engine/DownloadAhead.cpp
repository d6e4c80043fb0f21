#include "engine/DownloadAhead.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "engine/SyncProgress.h"
#include "engine/TransferLanes.h"
#include "foundation/Util.h"
#include "store/ChunkJournal.h"
#include "store/FileCache.h"

void FillBlockLists(CChunkInfo& chunk, const CChunkBuffer& buffer) {
  std::string sums;
  std::string hashes;
  int count = 0;
  CUtil::BlockSignatureLists(buffer.data(), buffer.length(), sums, hashes, count);
  chunk.blockSum = std::move(sums);
  chunk.blockHash = std::move(hashes);
  chunk.blockCount = count;
}

namespace {

// What a fetch ahead works with, beside its lane.
struct AheadContext {
  CTransferLanes& lanes;
  CFileCache& cache;
  const std::atomic<int>& cancel;
  CSyncProgress& progress;
};

// The first index of chunk `index`'s key; `index` when it comes first there.
std::size_t FirstOfKey(const CFileInfo& file, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    if (file.chunks[i].key == file.chunks[index].key) return i;
  }
  return index;
}

bool KeyComesAgain(const CFileInfo& file, std::size_t index) {
  for (std::size_t i = index + 1; i < file.chunks.size(); ++i) {
    if (file.chunks[i].key == file.chunks[index].key) return true;
  }
  return false;
}

bool FetchChunk(CTransferLane& lane, const CChunkInfo& chunk, CChunkBuffer& buffer) {
  std::string result;
  return lane.transmitter.DownloadChunk(chunk, result, buffer) && BytesMatchKey(buffer, chunk.key);
}

bool Download(CTransferLane& lane, const CChunkInfo& chunk, CChunkBuffer& buffer, CSyncProgress& progress) {
  if (!FetchChunk(lane, chunk, buffer)) return false;
  progress.AddBytes(buffer.length());
  return true;
}

// A chunk fetched apart from an assembly, kept in memory (below the memory
// threshold) or the cache with its lists; false when it cannot be cached.
bool KeepFetched(CFileCache& cache, const CFileInfo& file, const CChunkInfo& chunk,
                 std::unique_ptr<CChunkBuffer> buffer, CDownloadAhead::Chunk& out) {
  const bool inMemory = file.size < kMemoryThreshold;
  if (!inMemory && !cache.CacheChunk(chunk.key, *buffer)) return false;
  FillBlockLists(out.lists, *buffer);
  if (inMemory) out.buffer = std::move(buffer);
  out.fetched = true;
  return true;
}

// On a lane, chunks from `from` on into memory or the cache. A chunk that
// fails here is left to the worker, which tries it again and reports why.
void FetchAhead(CTransferLane& lane, CFileCache& cache, const std::atomic<int>& cancel, const CFileInfo& file,
                CDownloadAhead::Fetched& fetched, std::size_t from, CSyncProgress& progress) {
  for (std::size_t i = from; i < file.chunks.size() && !cancel; ++i) {
    const CChunkInfo& chunk = file.chunks[i];
    CChunkInfo cached;
    if (fetched.chunks[i].fetched || FirstOfKey(file, i) != i || cache.FindCachedChunk(chunk.key, cached)) continue;
    auto buffer = std::make_unique<CChunkBuffer>(0);
    if (Download(lane, chunk, *buffer, progress)) KeepFetched(cache, file, chunk, std::move(buffer), fetched.chunks[i]);
  }
}

// A large file's next chunk fetched on another lane while this one fetches
// the chunk before it: the link carries two of its chunks at once, and the
// assembly is still written in order.
class CChunksAhead {
 public:
  CChunksAhead(CTransferLanes& lanes, CTransferLane& lane, CSyncProgress& progress)
      : lanes_(lanes), lane_(lane), progress_(progress) {}
  ~CChunksAhead() {
    for (const Pending& pending : pending_) lanes_.Join(pending.task, lane_);
  }
  CChunksAhead(const CChunksAhead&) = delete;
  CChunksAhead& operator=(const CChunksAhead&) = delete;

  // Keeps up to kAhead of the chunks after `index` that must be downloaded
  // (`mustDownload`) in flight.
  template <typename MustDownload>
  void Fill(const CFileInfo& file, std::size_t index, MustDownload mustDownload) {
    considered_ = std::max(considered_, index + 1);
    for (; pending_.size() < kAhead && considered_ < file.chunks.size(); ++considered_) {
      if (mustDownload(considered_)) Start(file.chunks[considered_], considered_);
    }
  }

  enum class Taken { kNotStarted, kFailed, kFetched };
  // Chunk `index` if it was started ahead; fetched, its bytes are in
  // `buffer` (the buffers trade places). A failed one is not tried again
  // here: the worker tries it and says why.
  Taken Take(std::size_t index, std::unique_ptr<CChunkBuffer>& buffer) {
    if (pending_.empty() || pending_.front().index != index) return Taken::kNotStarted;
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    lanes_.Join(pending.task, lane_);
    if (!pending.fetch->ok) return Taken::kFailed;
    std::swap(buffer, pending.fetch->buffer);
    progress_.AddBytes(buffer->length());  // counted once taken: a chunk dropped is fetched again
    return Taken::kFetched;
  }

  // When the assembly stops short: what arrived ahead is kept as a fetch
  // apart from an assembly keeps it, so it is not fetched again.
  void KeepRest(CFileCache& cache, const CFileInfo& file, CDownloadAhead::Fetched& fetched) {
    for (Pending& pending : pending_) {
      lanes_.Join(pending.task, lane_);
      Fetch& fetch = *pending.fetch;
      if (!fetch.ok) continue;
      const uint32_t length = fetch.buffer->length();
      if (KeepFetched(cache, file, fetch.chunk, std::move(fetch.buffer), fetched.chunks[pending.index])) {
        progress_.AddBytes(length);
      }
    }
    pending_.clear();
  }

 private:
  // One chunk fetched ahead while the lane fetches the one before it: two
  // of the file's chunks travel at once, and the file holds two buffers.
  static constexpr std::size_t kAhead = 1;
  struct Fetch {
    CChunkInfo chunk;
    std::unique_ptr<CChunkBuffer> buffer = std::make_unique<CChunkBuffer>(0);
    bool ok = false;
  };
  struct Pending {
    std::size_t index;
    std::shared_ptr<Fetch> fetch;
    std::shared_ptr<CTransferLanes::Task> task;
  };

  void Start(const CChunkInfo& chunk, std::size_t index) {
    auto fetch = std::make_shared<Fetch>();
    fetch->chunk = chunk;
    auto task = lanes_.Spawn(
        [fetch](CTransferLane& lane) { fetch->ok = FetchChunk(lane, fetch->chunk, *fetch->buffer); });
    pending_.push_back({index, std::move(fetch), std::move(task)});
  }

  CTransferLanes& lanes_;
  CTransferLane& lane_;
  CSyncProgress& progress_;
  std::deque<Pending> pending_;
  std::size_t considered_ = 0;  // chunks before it were looked at for Fill
};

// On a lane, a large file's chunks in order into an assembly; a key that
// comes again is cached at its first place and read back at the next.
// The number of chunks assembled.
std::size_t Assemble(CTransferLane& lane, const AheadContext& context, const CFileInfo& file,
                     CDownloadAhead::Fetched& fetched, CReplacingFile& assembly) {
  CFileCache& cache = context.cache;
  auto buffer = std::make_unique<CChunkBuffer>(kChunkSize);
  CChunksAhead ahead(context.lanes, lane, context.progress);
  const auto mustDownload = [&](std::size_t index) {
    CChunkInfo cached;
    return FirstOfKey(file, index) == index && !cache.FindCachedChunk(file.chunks[index].key, cached);
  };
  std::size_t i = 0;
  // Chunk i's bytes into `buffer`: fetched ahead, else fetched here.
  const auto downloaded = [&](CChunksAhead::Taken taken) {
    if (taken == CChunksAhead::Taken::kNotStarted) return Download(lane, file.chunks[i], *buffer, context.progress);
    return taken == CChunksAhead::Taken::kFetched;
  };
  for (; i < file.chunks.size() && !context.cancel; ++i) {
    const CChunkInfo& chunk = file.chunks[i];
    CDownloadAhead::Chunk& out = fetched.chunks[i];
    const std::size_t first = FirstOfKey(file, i);
    CChunkInfo cached;
    if (first != i) {
      if (!cache.GetChunkCache(chunk, *buffer)) break;
      out.lists = fetched.chunks[first].lists;
    } else {
      const bool wasCached = cache.FindCachedChunk(chunk.key, cached);
      ahead.Fill(file, i, mustDownload);
      if (!(wasCached ? cache.GetChunkCache(chunk, *buffer) : downloaded(ahead.Take(i, buffer)))) break;
      if (!wasCached && KeyComesAgain(file, i) && !cache.CacheChunk(chunk.key, *buffer)) break;
      FillBlockLists(out.lists, *buffer);
    }
    if (assembly.Write(buffer->data(), buffer->length()) != 0) break;
    out.fetched = true;
  }
  if (i < file.chunks.size()) ahead.KeepRest(cache, file, fetched);
  return i;
}

void FetchFileAhead(CTransferLane& lane, const AheadContext& context, const CFileInfo& file,
                    CDownloadAhead::Fetched& fetched) {
  CFileCache& cache = context.cache;
  std::unique_ptr<CReplacingFile> assembly = cache.NewAssembly(file.size);
  if (!assembly) {
    FetchAhead(lane, cache, context.cancel, file, fetched, 0, context.progress);
    return;
  }
  const std::size_t assembled = Assemble(lane, context, file, fetched, *assembly);
  if (assembled == file.chunks.size() && assembly->Flush() == 0) {
    fetched.assembly = std::move(assembly);
    return;
  }
  cache.CacheAssembledChunks(*assembly, file, assembled);
  assembly.reset();
  if (!context.cancel) FetchAhead(lane, cache, context.cancel, file, fetched, assembled, context.progress);
}

}  // namespace

CDownloadAhead::CDownloadAhead(CTransferLanes& lanes, CFileCache& cache, CChunkJournal& chunks,
                               const std::atomic<int>& cancel, int64_t memoryBudget, CSyncProgress& progress)
    : lanes_(lanes), cache_(cache), chunkJournal_(chunks), cancel_(cancel), budget_(memoryBudget), progress_(progress) {}

CDownloadAhead::~CDownloadAhead() = default;

void CDownloadAhead::Expect(const CFileInfo& file) {
  indexOf_[file.path] = expected_.size();
  expected_.push_back(file);
}

void CDownloadAhead::Pump() {
  while (next_ < expected_.size() && !cancel_ && started_.size() < kMostAhead) {
    CFileInfo& file = expected_[next_];
    // A large file holds the chunk it writes and the one fetched ahead.
    const int64_t held = std::min<int64_t>(file.size, int64_t{2} * kChunkSize);
    if (held_ > 0 && held_ + held > budget_) return;
    if (!prepared_) {
      prepared_ = std::make_shared<Entry>();
      prepared_->file = file;
      prepared_->held = held;
      if (!chunkJournal_.GetFileChunk(prepared_->file)) {
        prepared_.reset();
        ++next_;  // the worker meets the same failure and reports it
        continue;
      }
      prepared_->fetched.chunks.resize(prepared_->file.chunks.size());
    }
    const std::shared_ptr<Entry> entry = prepared_;
    const AheadContext context{lanes_, cache_, cancel_, progress_};
    const bool started = lanes_.TrySubmit(
        [entry, context](CTransferLane& lane) -> CTransferLanes::Event {
          FetchFileAhead(lane, context, entry->file, entry->fetched);
          return [entry] { entry->done = true; };
        },
        0);
    if (!started) return;
    prepared_.reset();
    started_[next_] = entry;
    held_ += held;
    file = CFileInfo();  // its copy travels with the entry
    ++next_;
  }
}

bool CDownloadAhead::Take(const std::string& serverPath, Fetched& fetched) {
  const auto found = indexOf_.find(serverPath);
  if (found == indexOf_.end()) return false;
  const std::size_t index = found->second;
  while (!started_.empty() && started_.begin()->first < index) Drop(started_.begin()->first);
  if (next_ <= index) {
    next_ = index + 1;  // the worker is there: too late to start it ahead
    prepared_.reset();
  }
  const auto entry = started_.find(index);
  if (entry == started_.end()) {
    Pump();
    return false;
  }
  const std::shared_ptr<Entry> taken = entry->second;
  lanes_.RunUntil([&] { return taken->done; });
  Drop(index);
  Pump();
  if (!taken->done) return false;
  fetched = std::move(taken->fetched);
  return true;
}

// A file still in flight keeps its memory until its fetch ends; it is not
// counted any more, which the budget's one-file slack allows for.
void CDownloadAhead::Drop(std::size_t index) {
  const auto entry = started_.find(index);
  if (entry == started_.end()) return;
  held_ -= entry->second->held;
  started_.erase(entry);
}
