/*
 * Acts as a second client of one user against the service. The constructor goes through
 * authentication, host lookup and login, and keeps the addresses, passport and host id that Lane
 * copies into a fresh connection. PutFile and ChangeFile both cut the content into chunks with the
 * free Describe. They then run the upload dialogue in Upload, where the back server asks for
 * chunks one at a time and the transmitter carries them.
 */
#include "tests/e2e/engine/ServerUser.h"

#include <cstring>

#include "foundation/Util.h"
#include "platform/FileTime.h"
#include "protocol/Auth.h"
#include "store/ChunkBuffer.h"

// FILETIME counts 100 ns ticks, so each second is 10,000,000 of them; ServerTime(5) is
// kFileTimeUnixEpoch plus (1609459200 + 5) * 10,000,000.
int64_t ServerTime(int64_t seconds) {
  constexpr int64_t k2021 = 1609459200;  // seconds since 1970
  return static_cast<int64_t>(kFileTimeUnixEpoch) + (k2021 + seconds) * 10000000LL;
}

namespace {

// A file as the client cuts it: 4 MiB chunks with keys and block lists.
CFileInfo Describe(const std::string& serverPath, const std::string& content, int64_t mtime,
                   std::map<std::string, std::string>& bytes) {
  CFileInfo info(serverPath, 0, static_cast<int64_t>(content.size()));
  info.mtime = mtime;
  // Content of kChunkSize + 1 bytes takes two rounds: a full chunk, then one of 1 byte. Empty
  // content adds no chunk but still reaches BuildChunkList.
  for (std::size_t at = 0; at < content.size(); at += kChunkSize) {
    const std::string piece = content.substr(at, kChunkSize);
    std::string key, sums, hashes;
    int blocks = 0;
    CUtil::Md5Hex(piece.data(), piece.size(), key);
    CUtil::BlockSignatureLists(piece.data(), piece.size(), sums, hashes, blocks);
    info.AddChunk(key, static_cast<int32_t>(piece.size()), sums, hashes, blocks);
    // Maps each chunk's MD5 key to its bytes so Upload can find what the service asks for; equal
    // pieces share one key and one entry.
    bytes[key] = piece;
  }
  info.BuildChunkList();
  return info;
}

}  // namespace

ServerUser::ServerUser(const std::string& authUrl, const std::string& user, const std::string& password,
                       const std::string& computer)
    : user_(user), password_(password) {
  CAuth auth;
  std::string heartbeatUrl, result;
  // Any failed step returns early and leaves ready_ false, which Ready() reports.
  if (!auth.Init(authUrl, user, password) || !auth.Request(passport_, "", "")) return;
  auth.GetServers(backUrl_, transmitterUrl_, heartbeatUrl);
  if (!back_.Init(backUrl_, user, password, "", "")) return;
  back_.SetCredentials(user, password, passport_);
  if (!back_.GetHostID(computer, hostId_)) return;
  // Once the host id is known, back_ is initialised again with it and the credentials are set
  // again, in the same order as the first time.
  back_.Init(backUrl_, user, password, hostId_, "");
  back_.SetCredentials(user, password, passport_);
  // Ready only when login, the root lookup and the transmitter's set-up all succeed; root_ is what
  // ServerPath puts before every relative path.
  ready_ = back_.Login(result) && back_.GetServerRoot(root_) &&
           transmitter_.Init(transmitterUrl_, user, password, hostId_, "");
}

std::unique_ptr<ServerUser> ServerUser::Lane() const {
  std::unique_ptr<ServerUser> lane(new ServerUser());
  lane->user_ = user_;
  lane->password_ = password_;
  lane->passport_ = passport_;
  lane->hostId_ = hostId_;
  lane->backUrl_ = backUrl_;
  lane->transmitterUrl_ = transmitterUrl_;
  lane->root_ = root_;
  // The lane gets its own back_ and transmitter_ but no new authentication, reusing this passport
  // and host id. A not-ready original yields a not-ready lane without initialising anything.
  lane->ready_ = ready_ && lane->back_.Init(backUrl_, user_, password_, hostId_, "") &&
                 lane->transmitter_.Init(transmitterUrl_, user_, password_, hostId_, "");
  lane->back_.SetCredentials(user_, password_, passport_);
  return lane;
}

bool ServerUser::PutFolder(const std::string& rel) {
  CFileInfo folder(ServerPath(rel), 1, 0);
  folder.mtime = 1;
  std::string op;
  CChunkInfo chunk;
  // A folder carries no chunks, so only an immediate "all_chunk_exist" answer means it was stored.
  return back_.Upload(folder, nullptr, op, chunk) && op == "all_chunk_exist";
}

bool ServerUser::PutFile(const std::string& rel, const std::string& content, int64_t mtime) {
  return Upload(rel, content, mtime, nullptr);
}

bool ServerUser::ChangeFile(const std::string& rel, const std::string& content, int64_t mtime) {
  // The service's current description is sent along as the old version, so the upload is announced
  // as a change of it.
  const CFileInfo old = Describe(ServerPath(rel));
  return Upload(rel, content, mtime, &old);
}

bool ServerUser::Upload(const std::string& rel, const std::string& content, int64_t mtime, const CFileInfo* old) {
  std::map<std::string, std::string> bytes;
  const CFileInfo file = ::Describe(ServerPath(rel), content, mtime, bytes);
  std::string op, result;
  CChunkInfo chunk;
  if (!back_.Upload(file, old, op, chunk)) return false;
  // Each "upload_chunk" answer names one chunk. That chunk goes through the transmitter, then
  // ChunkDone reports it to the back server, whose answer gives the next operation and chunk.
  while (op == "upload_chunk") {
    const auto found = bytes.find(chunk.key);
    // A key the service asks for that this content did not produce ends the upload as failed.
    if (found == bytes.end()) return false;
    CChunkBuffer whole(kChunkSize);
    std::memcpy(whole.data(), found->second.data(), found->second.size());
    // The buffer is always kChunkSize long, so its length is set to the piece's size; a file's
    // last chunk may be shorter.
    whole.SetLength(static_cast<uint32_t>(found->second.size()));
    CChunkInfo next;
    if (!transmitter_.UploadChunk(chunk, whole, result, 0) || !back_.ChunkDone(file, chunk, op, next)) return false;
    chunk = next;
  }
  return op == "all_chunk_exist";
}

bool ServerUser::Remove(const std::string& rel) {
  std::string result;
  // Success is only a return value of 1 from the back server.
  return back_.Remove(ServerPath(rel), result) == 1;
}

bool ServerUser::Rename(const std::string& fromRel, const std::string& toRel) {
  std::string result;
  return back_.Rename(ServerPath(fromRel), ServerPath(toRel), result) == 1;
}

CFileInfo ServerUser::Describe(const std::string& serverPath) {
  CFileInfo file;
  std::string result;
  // The result is whatever Download filled in; Download's own outcome is not checked here.
  back_.Download(serverPath, result, file);
  return file;
}

CBack::FileMap ServerUser::List() {
  CBack::FileMap files;
  std::string result;
  back_.GetList(root_, result, files);
  return files;
}
