/*
 * Keeps the database's chunk rows and the object store's bytes in step. A row is reserved with a
 * fresh storage key, the bytes are stored and checked against the MD5, and then MarkStored sets
 * `stored`; ReleaseUnused deletes rows that no entry or upload names. In the folder form objects
 * go after the commit. In the shared form an object is never removed at once: a chunk_intents row
 * marks an object that may exist without a stored row, StoreVerified writes one before the bytes,
 * MarkStored consumes it, and Sweep removes old ones. Readers take db_.Lock(); writers open a
 * CTransaction.
 */
#include "service/Chunks.h"

#include <ctime>
#include <set>
#include <utility>

#include "service/Identifiers.h"

namespace {

// Steps once and fills `chunk` from the columns in the order md5, storage_key, size, stored, so
// every query passed here must select them in that order. With no row it returns false and leaves
// `chunk` as it was.
bool ReadRow(CStatement& row, ChunkRow& chunk) {
  if (!row.Step()) return false;
  chunk.id = row.Text(0);
  chunk.storageKey = row.Text(1);
  chunk.size = row.Int(2);
  chunk.stored = row.Int(3) != 0;
  return true;
}

// Wall-clock seconds; chunk_intents.since holds this value and Sweep compares against it, so the
// grace period is in seconds.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

CChunkStore::CChunkStore(CServiceDb& db, std::string folder) : CChunkStore(db, MakeFolderObjects(std::move(folder))) {}

CChunkStore::CChunkStore(CServiceDb& db, std::unique_ptr<IChunkObjects> objects)
    : db_(db), objects_(std::move(objects)) {}

bool CChunkStore::Prepare(std::string& error) { return objects_->Prepare(error); }

bool CChunkStore::Find(const std::string& id, ChunkRow& row) {
  auto lock = db_.Lock();
  CStatement query = db_.Query("SELECT md5, storage_key, size, stored FROM chunks WHERE md5 = ?1", id);
  return ReadRow(query, row);
}

bool CChunkStore::FindByStorageKey(const std::string& storageKey, ChunkRow& row) {
  auto lock = db_.Lock();
  CStatement query = db_.Query("SELECT md5, storage_key, size, stored FROM chunks WHERE storage_key = ?1", storageKey);
  return ReadRow(query, row);
}

// An existing row is returned as found, with its own key, stored flag and size, even when `size`
// differs; only a missing row is inserted, with a new key and stored = 0.
ChunkRow CChunkStore::Reserve(const std::string& id, int64_t size) {
  CTransaction transaction(db_);
  ChunkRow row;
  if (!Find(id, row)) {
    row = ChunkRow{id, NewStorageKey(), size, false};
    db_.Run("INSERT INTO chunks(md5, storage_key, size, stored) VALUES(?1, ?2, ?3, 0)", id, row.storageKey, size);
  }
  transaction.Commit();
  return row;
}

bool CChunkStore::MarkStored(const std::string& id, const std::string& storageKey, int64_t size) {
  CTransaction transaction(db_);
  // The intent goes first: a sweep that holds it finishes before. With no
  // intent left, either another store of the same bytes marked the row
  // already, or a sweep took the intent and maybe the object: the row is
  // then not marked.
  if (objects_->Shared() && db_.Run("DELETE FROM chunk_intents WHERE storage_key = ?1", storageKey) == 0) {
    // When no intent was deleted, the answer is whether the row is already stored; nothing is
    // committed on this path.
    return db_.IntOr(0, "SELECT stored FROM chunks WHERE md5 = ?1 AND storage_key = ?2", id, storageKey) != 0;
  }
  // Exactly one row must match both md5 and key: a released row, or one that now has another key,
  // gives 0. Only a successful mark is committed.
  const bool marked = db_.Run("UPDATE chunks SET stored = 1, size = ?3 WHERE md5 = ?1 AND storage_key = ?2", id,
                              storageKey, size) == 1;
  if (marked) transaction.Commit();
  return marked;
}

void CChunkStore::ReleaseUnused(const std::vector<std::string>& ids) {
  CTransaction transaction(db_);
  for (const std::string& id : ids) {
    db_.LockChunk(id, CServiceDb::ChunkUse::kDelete);
    // Any entry_chunks or upload_chunks row keeps the chunk. An id listed twice is harmless: after
    // its first deletion, Find fails and the loop moves on.
    if (db_.IntOr(0, "SELECT 1 FROM entry_chunks WHERE md5 = ?1 LIMIT 1", id) ||
        db_.IntOr(0, "SELECT 1 FROM upload_chunks WHERE md5 = ?1 LIMIT 1", id)) {
      continue;
    }
    ChunkRow row;
    if (!Find(id, row)) continue;
    db_.Run("DELETE FROM chunks WHERE md5 = ?1", id);
    // The object is not removed here. The folder form removes it after the commit; the shared form
    // records an intent for Sweep.
    RemoveAfterCommit(row);
  }
  transaction.Commit();
}

void CChunkStore::ReleaseAllUnused() {
  CTransaction transaction(db_);
  std::vector<std::string> ids;
  // Every md5 is collected before ReleaseUnused deletes anything, so the rows are not deleted
  // while this query is still stepping through them.
  CStatement query = db_.Query("SELECT md5 FROM chunks");
  while (query.Step()) ids.push_back(query.Text(0));
  ReleaseUnused(ids);
  transaction.Commit();
}

// The user may read a chunk that names one of their own entries, or an entry strictly inside a
// folder shared with them. '0' follows '/' in ASCII, so the range holds exactly the paths that
// start with folder + "/": for folder "/a", "/a/x" passes, while "/a" itself and "/ab" do not.
bool CChunkStore::Readable(int64_t userId, const std::string& id) {
  auto lock = db_.Lock();
  return db_.IntOr(0,
                   "SELECT 1 FROM entry_chunks c JOIN entries e ON e.id = c.entry_id WHERE c.md5 = ?1 AND "
                   "(e.owner_id = ?2 OR EXISTS (SELECT 1 FROM shares s JOIN share_members m ON m.share_id = s.id "
                   "WHERE m.user_id = ?2 AND s.owner_id = e.owner_id AND "
                   "(e.path > s.folder || '/' AND e.path < s.folder || '0'))) LIMIT 1",
                   id, userId) != 0;
}

CChunkStore::Stored CChunkStore::StoreVerified(const ChunkRow& row, std::span<const unsigned char> bytes,
                                              std::string& error) {
  if (objects_->Shared()) {
    // Committed before the bytes go: a crash at any point after leaves an
    // intent for the sweep to find.
    CTransaction transaction(db_);
    // Because the intent is committed before the bytes go, a crash during Store still leaves the
    // intent for Sweep to find.
    RecordIntent(row);
    transaction.Commit();
  }
  return objects_->Store(row.id, row.storageKey, bytes, error);
}

std::shared_ptr<const IHeldBytes> CChunkStore::Read(const ChunkRow& row) { return objects_->Read(row.id, row.storageKey); }

void CChunkStore::Discard(const ChunkRow& row) { objects_->Remove(row.id, row.storageKey); }

bool CChunkStore::Healthy(std::string& error) {
  try {
    auto lock = db_.Lock();
    db_.IntOr(0, "SELECT 1");
  } catch (const CDbError& failure) {
    error = std::string("database: ") + failure.what();
    return false;
  }
  if (objects_->Healthy(error)) return true;
  error = "chunk store: " + error;
  return false;
}

bool CChunkStore::Check(Audit& audit, std::string& error) {
  std::vector<std::string> keys;
  if (!objects_->ListKeys(keys, error)) return false;
  audit.objects = keys.size();
  std::vector<ChunkRow> stored;
  {
    auto lock = db_.Lock();
    CStatement rows = db_.Query("SELECT md5, storage_key, size, stored FROM chunks WHERE stored = 1");
    ChunkRow row;
    while (ReadRow(rows, row)) stored.push_back(row);
  }
  audit.stored = stored.size();
  std::set<std::string> named;
  for (const ChunkRow& row : stored) {
    named.insert(row.storageKey);
    const std::shared_ptr<const IHeldBytes> bytes = objects_->Read(row.id, row.storageKey);
    if (!bytes) {
      audit.missing.push_back(row.storageKey);
    } else if (static_cast<int64_t>(bytes->size()) != row.size || Md5Lower(bytes->data(), bytes->size()) != row.id) {
      audit.corrupt.push_back(row.storageKey);
    }
  }
  for (const std::string& key : keys) {
    if (!named.count(key)) audit.unnamed.push_back(key);
  }
  return true;
}

void CChunkStore::RecordIntent(const ChunkRow& row) {
  // The upsert renews `since` on an existing key, so each new store of the same key starts the
  // grace period again.
  db_.Run("INSERT INTO chunk_intents(storage_key, md5, since) VALUES(?1, ?2, ?3) "
          "ON CONFLICT(storage_key) DO UPDATE SET since = excluded.since",
          row.storageKey, row.id, Now());
}

void CChunkStore::RemoveAfterCommit(const ChunkRow& row) {
  if (objects_->Shared()) {
    // Another process may still be storing these bytes: the sweep removes
    // them once no call can be under way any more.
    RecordIntent(row);
    return;
  }
  // `row` is captured by value because the callback runs after the commit, when the caller's row
  // may be gone.
  db_.AfterCommit([this, row] { objects_->Remove(row.id, row.storageKey); });
}

std::size_t CChunkStore::Sweep(int64_t graceSeconds) {
  // For example, graceSeconds 3600 at Now() = 10000 gives before = 6400, so only intents with
  // since ≤ 6400 are due. At most 1000 are taken per call.
  const int64_t before = Now() - graceSeconds;
  std::vector<ChunkRow> due;
  {
    auto lock = db_.Lock();
    CStatement query = db_.Query("SELECT md5, storage_key FROM chunk_intents WHERE since <= ?1 LIMIT 1000", before);
    while (query.Step()) due.push_back(ChunkRow{query.Text(0), query.Text(1), 0, false});
  }
  std::size_t removed = 0;
  for (const ChunkRow& row : due) {
    // The intent stays locked while its object goes: a store of the same key
    // renews the intent first, so it waits until the removal is over.
    CTransaction transaction(db_);
    // SQLite's one writer at a time already keeps every other store out.
    const char* const intent = db_.Shared()
                                   ? "SELECT 1 FROM chunk_intents WHERE storage_key = ?1 AND since <= ?2 FOR UPDATE"
                                   : "SELECT 1 FROM chunk_intents WHERE storage_key = ?1 AND since <= ?2";
    // The intent is checked again inside the transaction. Another process may have renewed it or
    // swept it since the listing; the row is then skipped and nothing is committed.
    if (!db_.IntOr(0, intent, row.storageKey, before)) continue;
    // A stored row that names the key means the object is in use. The intent is dropped and the
    // object is kept.
    const bool named = db_.IntOr(0, "SELECT 1 FROM chunks WHERE storage_key = ?1 AND stored = 1", row.storageKey);
    if (!named) {
      // A failed removal keeps the intent (no commit), so a later sweep tries again.
      if (!objects_->Remove(row.id, row.storageKey)) continue;
      ++removed;
    }
    db_.Run("DELETE FROM chunk_intents WHERE storage_key = ?1", row.storageKey);
    transaction.Commit();
  }
  return removed;
}
