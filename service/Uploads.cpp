/*
 * Runs the server side of a file upload as a stepwise dialogue kept in the uploads, upload_leases
 * and upload_chunks tables. An announce saves one upload per host, owner and path, with its
 * ordered chunk list and a lease. Next then answers with the first chunk the chunk store does not
 * hold. Each ChunkStored renews the lease and calls Next again. Once every chunk is stored, Next
 * commits the version to the tree and drops the upload. Announcing and stepping lock the owner's
 * account inside a transaction. Drop, DropAll and DropExpired remove uploads and release chunks no
 * longer named.
 */
#include "service/Uploads.h"

#include <ctime>
#include <utility>

#include "service/Identifiers.h"
#include "service/ServerPath.h"

namespace {

// Compares only chunk ids, position by position; sizes and storage keys are ignored, and lists of
// different length never match.
bool SameChunks(const std::vector<ChunkRef>& a, const std::vector<ChunkRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ChunkId(a[i].key) != ChunkId(b[i].key)) return false;
  }
  return true;
}

UploadStep Step(const char* op) { return UploadStep{0, op, {}}; }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// Folders need no chunks: the tree makes them at once, and any nonzero reason from MakeFolder is
// passed on as the refusal.
UploadStep CUploads::Announce(const std::string& host, const Location& location, const UploadRequest& request) {
  if (!request.folder) return AnnounceFile(host, location, request);
  const int reason = tree_.MakeFolder(location, request.mtime, host);
  return reason ? UploadStep{reason, "", {}} : Step(kAllChunkExist);
}

UploadStep CUploads::AnnounceFile(const std::string& host, const Location& location, const UploadRequest& request) {
  CTransaction transaction(db_);
  db_.LockAccounts({location.owner});
  const int64_t earlier = db_.IntOr(0, "SELECT id FROM uploads WHERE host_id = ?1 AND owner_id = ?2 AND path = ?3",
                                    host, location.owner, location.path);
  // The earlier upload's chunks are released only after the new one holds
  // its own: chunks both name must not be sent twice.
  const std::vector<std::string> earlierChunks = earlier ? Forget(earlier) : std::vector<std::string>();
  if (!tree_.IsFolder({location.owner, ParentPath(location.path)})) return UploadStep{20, "", {}};
  EntryRecord current;
  const bool exists = tree_.FindEntry(location.owner, location.path, current);
  const std::vector<ChunkRef> held = exists ? tree_.EntryChunks(current.id) : std::vector<ChunkRef>();
  // True when the file exists with the announced size and the same chunk ids in the same order.
  const bool sameContent = exists && current.size == request.size && SameChunks(held, request.newChunks);
  UploadStep step;
  // A folder at the path always conflicts. For a new file, an empty path starts an upload,
  // identical content is already stored, and other content conflicts. For a change, the stored
  // chunks must equal the client's old chunks or it conflicts; if they already equal the new
  // chunks, nothing is sent.
  if (tree_.IsFolder(location)) {
    step = Step(kConflict);
  } else if (request.isNew) {
    step = !exists ? UploadStep{} : Step(sameContent ? kAllChunkExist : kConflict);
  } else {
    step = !exists || !SameChunks(held, request.oldChunks) ? Step(kConflict)
           : sameContent                                   ? Step(kAllChunkExist)
                                                           : UploadStep{};
  }
  if (step.op.empty()) {
    // The base version is the existing entry's, or 0 for a new file, and is stored for CommitFile
    // to check at the end.
    const int64_t upload = Save(host, location, request, exists ? current.version : 0);
    step = Next(upload, location, host);
  }
  // Only now, after Save has recorded the new upload's chunks, are the earlier upload's chunks
  // released, so those both name survive.
  chunks_.ReleaseUnused(earlierChunks);
  transaction.Commit();
  return step;
}

UploadStep CUploads::ChunkStored(const std::string& host, const Location& location) {
  CTransaction transaction(db_);
  db_.LockAccounts({location.owner});
  const int64_t upload = db_.IntOr(0, "SELECT id FROM uploads WHERE host_id = ?1 AND owner_id = ?2 AND path = ?3",
                                   host, location.owner, location.path);
  if (!upload) return UploadStep{24, "", {}};  // no upload of that file is under way
  // Each step moves the lease to a full kLeaseSeconds after now.
  db_.Run("UPDATE upload_leases SET expires = ?2 WHERE upload_id = ?1", upload, Now() + kLeaseSeconds);
  const UploadStep step = Next(upload, location, host);
  transaction.Commit();
  return step;
}

UploadStep CUploads::Next(int64_t uploadId, const Location& location, const std::string& host) {
  std::vector<ChunkRef> chunks;
  {
    CStatement rows = db_.Query("SELECT key_text, size FROM upload_chunks WHERE upload_id = ?1 ORDER BY idx", uploadId);
    while (rows.Step()) chunks.push_back({rows.Text(0), rows.Int(1), ""});
  }
  // Stops at the first chunk not yet stored, reserves it and asks the client for it. The client
  // therefore sends one chunk per step, in announced order, and each chunk is locked before its
  // lookup.
  for (ChunkRef& chunk : chunks) {
    ChunkRow row;
    db_.LockChunk(ChunkId(chunk.key), CServiceDb::ChunkUse::kName);
    if (!chunks_.Find(ChunkId(chunk.key), row) || !row.stored) {
      row = chunks_.Reserve(ChunkId(chunk.key), chunk.size);
      return UploadStep{0, kUploadChunk, {chunk.key, chunk.size, row.storageKey}};
    }
    // A stored chunk under the same id but of another size ends the upload with reason 16.
    if (row.size != chunk.size) {
      Drop(uploadId);
      return UploadStep{16, "", {}};  // the announced size is not the content's
    }
    chunk.storageKey = row.storageKey;
  }
  // Every chunk is stored: Next reads the size, mtime and base version saved by Save and commits.
  // The upload is dropped either way, and a refused commit answers kConflict.
  CStatement upload = db_.Query("SELECT size, mtime, base_version FROM uploads WHERE id = ?1", uploadId);
  upload.Step();
  const bool committed =
      tree_.CommitFile(location, upload.Int(2), upload.Int(0), upload.Int(1), chunks, host);
  Drop(uploadId);
  return Step(committed ? kAllChunkExist : kConflict);
}

int64_t CUploads::Save(const std::string& host, const Location& location, const UploadRequest& request,
                       int64_t base) {
  const int64_t id = db_.IntOr(
      0,
      "INSERT INTO uploads(host_id, owner_id, path, size, mtime, base_version) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
      "RETURNING id",
      host, location.owner, location.path, request.size, request.mtime, base);
  db_.Run("INSERT INTO upload_leases(upload_id, expires) VALUES(?1, ?2)", id, Now() + kLeaseSeconds);
  // idx keeps the announced order that Next reads back with ORDER BY idx. The md5 column holds
  // each key's ChunkId, which Forget returns for release.
  for (size_t i = 0; i < request.newChunks.size(); ++i) {
    const ChunkRef& chunk = request.newChunks[i];
    db_.Run("INSERT INTO upload_chunks(upload_id, idx, md5, key_text, size) VALUES(?1, ?2, ?3, ?4, ?5)", id,
            static_cast<int64_t>(i), ChunkId(chunk.key), chunk.key, chunk.size);
  }
  return id;
}

void CUploads::Drop(int64_t uploadId) { chunks_.ReleaseUnused(Forget(uploadId)); }

// The ids are read before the rows go; the chunk and lease rows are deleted before the upload row
// they refer to.
std::vector<std::string> CUploads::Forget(int64_t uploadId) {
  std::vector<std::string> ids;
  {
    CStatement rows = db_.Query("SELECT md5 FROM upload_chunks WHERE upload_id = ?1", uploadId);
    while (rows.Step()) ids.push_back(rows.Text(0));
  }
  db_.Run("DELETE FROM upload_chunks WHERE upload_id = ?1", uploadId);
  db_.Run("DELETE FROM upload_leases WHERE upload_id = ?1", uploadId);
  db_.Run("DELETE FROM uploads WHERE id = ?1", uploadId);
  return ids;
}

// Empties all three tables regardless of owner or host, then releases every chunk left unused, all
// in one transaction.
void CUploads::DropAll() {
  CTransaction transaction(db_);
  db_.Run("DELETE FROM upload_chunks");
  db_.Run("DELETE FROM upload_leases");
  db_.Run("DELETE FROM uploads");
  chunks_.ReleaseAllUnused();
  transaction.Commit();
}

std::size_t CUploads::DropExpired(int64_t now) {
  // Collects at most 1000 expired uploads under the database lock. It then drops each in its own
  // transaction after locking its owner, so a call may leave more for the next one.
  std::vector<std::pair<int64_t, int64_t>> expired;  // upload, owner
  {
    auto lock = db_.Lock();
    CStatement rows = db_.Query(
        "SELECT u.id, u.owner_id FROM uploads u JOIN upload_leases l ON l.upload_id = u.id WHERE l.expires < ?1 "
        "LIMIT 1000",
        now);
    while (rows.Step()) expired.emplace_back(rows.Int(0), rows.Int(1));
  }
  std::size_t dropped = 0;
  for (const auto& [upload, owner] : expired) {
    CTransaction transaction(db_);
    db_.LockAccounts({owner});
    // The client may have come back meanwhile.
    if (!db_.IntOr(0, "SELECT 1 FROM upload_leases WHERE upload_id = ?1 AND expires < ?2", upload, now)) continue;
    Drop(upload);
    transaction.Commit();
    ++dropped;
  }
  return dropped;
}
