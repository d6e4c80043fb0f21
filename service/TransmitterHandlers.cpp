/*
 * Serves the chunk-transfer SOAP operations and the heartbeat, bound into operation tables for the
 * service. Each chunk handler first has NamedChunk check that the request's MD5 and storage key
 * name one known chunk, which also echoes both into the reply. Upload then takes the bytes either
 * as sent or rebuilt from a delta against stored chunks the caller may read, and stores them once
 * verified before marking the row stored. Download sends the stored bytes after a read-permission
 * check, and remove passes the chunk id to ReleaseUnused. Heartbeat answers whether TakeEvent
 * reports an event for the caller's host.
 */
#include "service/TransmitterHandlers.h"

#include <span>
#include <vector>

#include "service/BackHandlers.h"
#include "service/Identifiers.h"
#include "store/ChunkBuffer.h"
#include "store/Delta.h"

namespace {

constexpr int kReasonDisk = 8;
constexpr int kReasonNotYours = 19;
constexpr int kReasonContent = 16;
constexpr int kReasonNoKey = 21;
// An encoded chunk is the chunk's bytes at most, plus its headers.
constexpr size_t kDeltaLimit = kChunkSize + 64 * 1024;

// The chunk a request names by MD5 and storage key; the reply fails when
// the two do not name one known chunk.
bool NamedChunk(ServiceParts& parts, const SoapCall& call, ChunkRow& row, CSoapReply& reply) {
  const std::string key = call.body.attribute("MD5").value();
  const std::string storageKey = call.body.attribute("storage_key").value();
  // The comma expression records the failure on the reply and then returns false.
  if (!IsChunkKey(key) || !IsStorageKey(storageKey)) return reply.Fail(kReasonFormat), false;
  // The storage key must find a row whose id equals ChunkId of the MD5, so a real storage key
  // paired with another chunk's MD5 fails with kReasonNoKey.
  if (!parts.chunks.FindByStorageKey(storageKey, row) || row.id != ChunkId(key)) {
    return reply.Fail(kReasonNoKey), false;
  }
  SetAttribute(reply.Body(), "MD5", key);
  SetAttribute(reply.Body(), "storage_key", storageKey);
  return true;
}

// The chunk's bytes from the request: its content where it lies in the
// request, or the chunk rebuilt from the delta it carries (into `rebuilt`).
// 0 or a reason.
int ReceivedChunk(ServiceParts& parts, const Caller& caller, const SoapCall& call,
                  std::span<const unsigned char>& chunk, std::vector<unsigned char>& rebuilt, std::string& why) {
  bool delta = false;
  const std::string flag = call.body.attribute("delta_flag").value();
  int64_t announced = 0;
  // The flag must be exactly "yes" or "no", and chunk_size must parse as a number.
  if ((flag != "yes" && flag != "no") || !ReadNumber(call.body, "chunk_size", announced)) return kReasonFormat;
  delta = flag == "yes";
  std::string_view bytes;
  size_t size = 0;
  // Raw content may be at most kChunkSize bytes, while a delta may run 64 KiB beyond that for its
  // headers; either way the byte count must equal chunk_size and must not be zero.
  if (call.message->ReadBinary(call.body.child("content"), delta ? kDeltaLimit : kChunkSize, bytes, size) !=
          CSoapReceived::Binary::kOk ||
      static_cast<int64_t>(bytes.size()) != announced || bytes.empty()) {
    return kReasonFormat;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!delta) {
    chunk = std::span<const unsigned char>(data, bytes.size());
    return 0;
  }
  // A delta may reference earlier chunks by storage key, but only chunks that are stored and
  // readable by this caller can serve as a base, so a delta cannot pull in bytes the caller could
  // not download.
  const OldChunkReader readOld = [&](const std::string& storageKey, std::vector<unsigned char>& old) {
    ChunkRow row;
    if (!IsStorageKey(storageKey) || !parts.chunks.FindByStorageKey(storageKey, row) || !row.stored ||
        !parts.chunks.Readable(caller.user.id, row.id)) {
      return false;
    }
    const std::shared_ptr<const IHeldBytes> bytes = parts.chunks.Read(row);
    // A failed read yields false, which makes DecodeDelta fail.
    if (bytes) old.assign(bytes->data(), bytes->data() + bytes->size());
    return bytes != nullptr;
  };
  if (!DecodeDelta(data, bytes.size(), readOld, rebuilt, why)) return kReasonContent;
  // `chunk` now points into `rebuilt`, which is why the caller owns that vector and keeps it
  // alive.
  chunk = rebuilt;
  // A rebuilt chunk must hold between 1 and kChunkSize bytes.
  return chunk.empty() || chunk.size() > kChunkSize ? kReasonContent : 0;
}

void UploadChunk(ServiceParts& parts, const Caller& caller, const SoapCall& call, CSoapReply& reply) {
  ChunkRow row;
  if (!NamedChunk(parts, call, row, reply)) return;
  std::span<const unsigned char> chunk;
  std::vector<unsigned char> rebuilt;
  std::string why;
  if (const int reason = ReceivedChunk(parts, caller, call, chunk, rebuilt, why)) return reply.Fail(reason);
  // Nothing is rewritten for a chunk that is already stored; the upload succeeds only if its MD5
  // matches the row.
  if (row.stored) {  // the same bytes are there already
    if (Md5Lower(chunk.data(), chunk.size()) != row.id) reply.Fail(kReasonContent);
    return;
  }
  const CChunkStore::Stored stored = parts.chunks.StoreVerified(row, chunk, why);
  // The store's explanation goes into the reply whatever the result.
  reply.Explain(why);
  switch (stored) {
    case CChunkStore::Stored::kOk: break;
    case CChunkStore::Stored::kWrongContent: return reply.Fail(kReasonContent);
    case CChunkStore::Stored::kDiskError: return reply.Fail(kReasonDisk);
    case CChunkStore::Stored::kDiskFull: return reply.Fail(kReasonStorageFull);
  }
  // If marking fails, the bytes just written are discarded and the reply fails as if the key were
  // unknown.
  if (!parts.chunks.MarkStored(row.id, row.storageKey, static_cast<int64_t>(chunk.size()))) {
    parts.chunks.Discard(row);  // released meanwhile
    reply.Fail(kReasonNoKey);
  }
}

void DownloadChunk(ServiceParts& parts, const Caller& caller, const SoapCall& call, CSoapReply& reply) {
  ChunkRow row;
  if (!NamedChunk(parts, call, row, reply)) return;
  // The stored check comes before the permission check, so a chunk that is not yet stored reports
  // kReasonNoKey to any caller.
  if (!row.stored) return reply.Fail(kReasonNoKey);
  if (!parts.chunks.Readable(caller.user.id, row.id)) return reply.Fail(kReasonNotYours);
  std::shared_ptr<const IHeldBytes> bytes = parts.chunks.Read(row);
  if (!bytes) return reply.Fail(kReasonDisk);
  // Ownership of the held bytes moves into the reply, which keeps them alive while they are sent.
  reply.Attach(reply.Body().append_child("content"), std::move(bytes));
}

void RemoveChunk(ServiceParts& parts, const Caller&, const SoapCall& call, CSoapReply& reply) {
  ChunkRow row;
  // On success the reply carries only the MD5 and storage key that NamedChunk echoed.
  if (NamedChunk(parts, call, row, reply)) parts.chunks.ReleaseUnused({row.id});
}

void Heartbeat(ServiceParts& parts, const Caller& caller, const SoapCall&, CSoapReply& reply) {
  SetAttribute(reply.Body(), "new_event", parts.accounts.TakeEvent(caller.hostId) ? "yes" : "no");
}

}  // namespace

std::vector<SoapOperation> TransmitterOperations(ServiceParts& parts) {
  return {
      BindOperation("upload_chunk", false, true, parts, UploadChunk),
      BindOperation("download_chunk", false, true, parts, DownloadChunk),
      BindOperation("remove_chunk", false, true, parts, RemoveChunk),
  };
}

std::vector<SoapOperation> HeartbeatOperations(ServiceParts& parts) {
  return {BindOperation("heartbeat", false, true, parts, Heartbeat)};
}
