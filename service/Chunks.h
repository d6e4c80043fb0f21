#pragma once
// Chunks: one row per distinct content (filed under the lower-case MD5),
// with the storage key the transmitter keeps its bytes under, and one object
// per storage key in the object store (a file in the chunk folder, or an
// object in a shared store). A chunk lives while a file version
// or an unfinished upload names it; the rows of entry_chunks and
// upload_chunks are its references.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/ChunkObjects.h"
#include "service/HeldBytes.h"
#include "service/ServiceDb.h"

struct ChunkRow {
  std::string id;          // lower-case MD5
  std::string storageKey;  // 32 lower-case hex digits: the file name
  int64_t size = 0;
  bool stored = false;     // its bytes arrived and were verified
};

class CChunkStore {
 public:
  using Stored = IChunkObjects::Stored;

  // Chunk files in `folder` (the embedded form).
  CChunkStore(CServiceDb& db, std::string folder);
  CChunkStore(CServiceDb& db, std::unique_ptr<IChunkObjects> objects);

  // Makes the object store ready and clears what a crash left in it.
  bool Prepare(std::string& error);

  bool Find(const std::string& id, ChunkRow& row);
  bool FindByStorageKey(const std::string& storageKey, ChunkRow& row);
  // The chunk's row, made (with a new storage key, not stored) when missing.
  ChunkRow Reserve(const std::string& id, int64_t size);
  // False when the row is gone (released meanwhile) or has another key, or
  // (shared store) a sweep took the object's intent since it was stored.
  bool MarkStored(const std::string& id, const std::string& storageKey, int64_t size);
  // Rows (and, after the commit, objects) of these chunks when nothing names
  // them any more.
  void ReleaseUnused(const std::vector<std::string>& ids);
  // The same for every chunk (at start, after unfinished uploads are dropped).
  void ReleaseAllUnused();
  // True when a file version the user may read names the chunk.
  bool Readable(int64_t userId, const std::string& id);

  // Stores `bytes` as the chunk `row` describes when their MD5 is its id.
  // The check runs while the bytes are written; wrong bytes are never kept.
  Stored StoreVerified(const ChunkRow& row, std::span<const unsigned char> bytes, std::string& error);
  // The stored bytes of the chunk; null when they cannot be read.
  std::shared_ptr<const IHeldBytes> Read(const ChunkRow& row);
  // Removes the bytes just stored for a row that was released meanwhile.
  void Discard(const ChunkRow& row);
  // Whether the database and the object store both answer; `error` says
  // which does not.
  bool Healthy(std::string& error);
  // True when other processes share the object store.
  bool Shared() const { return objects_->Shared(); }

  // What a full check of rows against objects found.
  struct Audit {
    std::size_t stored = 0;   // stored rows
    std::size_t objects = 0;  // objects held
    std::vector<std::string> missing;    // stored rows without their object
    std::vector<std::string> corrupt;    // objects whose bytes are not their row's MD5 and size
    std::vector<std::string> unnamed;    // objects no stored row names (the sweep's, once old enough)
  };
  // Reads every stored chunk back. False with `error` when the object store
  // cannot be listed.
  bool Check(Audit& audit, std::string& error);

  // A shared object store's removals wait in the database: an object that
  // may exist without a stored row (an upload under way, a crash after the
  // store, a released row) has an intent. Intents older than `graceSeconds`
  // whose object no stored row names have their objects removed. Several
  // processes may sweep at once. The number of objects removed.
  std::size_t Sweep(int64_t graceSeconds);

 private:
  // Notes, in the transaction under way, that the object may exist without
  // a stored row (shared form).
  void RecordIntent(const ChunkRow& row);
  void RemoveAfterCommit(const ChunkRow& row);

  CServiceDb& db_;
  std::unique_ptr<IChunkObjects> objects_;
};
