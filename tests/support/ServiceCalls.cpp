/*
 * Builds test clients of the service from the protocol classes. A file is cut into chunks with
 * their MD5 keys and block signatures. A client is connected through the login, back and
 * transmitter servers in turn. UploadFile then drives the chunk dialogue with that client's back
 * and transmitter objects, so ConnectClient must succeed first. ClientFile.bytes maps each chunk
 * key to the bytes sent when the service asks for that key.
 */
#include "tests/support/ServiceCalls.h"

#include <cstring>
#include <random>

#include "foundation/Util.h"
#include "store/ChunkBuffer.h"

std::string TestBytes(size_t size, unsigned seed) {
  // The standard fixes mt19937's sequence, so a seed always yields the same bytes. Each byte is
  // the low 8 bits of one 32-bit draw.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

ClientFile DescribeFile(const std::string& serverPath, const std::string& content, int64_t mtime) {
  ClientFile file;
  file.info = CFileInfo(serverPath, 0, static_cast<int64_t>(content.size()));
  file.info.mtime = mtime;
  // Every chunk is kChunkSize long except possibly the last. Content of 2.5 chunks gives two full
  // chunks and a half one, and empty content gives none.
  for (size_t at = 0; at < content.size(); at += kChunkSize) {
    const std::string piece = content.substr(at, kChunkSize);
    std::string key, sums, hashes;
    int blocks = 0;
    CUtil::Md5Hex(piece.data(), piece.size(), key);
    CUtil::BlockSignatureLists(piece.data(), piece.size(), sums, hashes, blocks);
    file.info.AddChunk(key, static_cast<int32_t>(piece.size()), sums, hashes, blocks);
    // Equal pieces share a key, so repeated content is stored once here while AddChunk still
    // records each occurrence.
    file.bytes[key] = piece;
  }
  // This is called once, after every chunk has been added.
  file.info.BuildChunkList();
  return file;
}

ClientFile DescribeFolder(const std::string& serverPath) {
  ClientFile folder;
  folder.info = CFileInfo(serverPath, 1, 0);
  folder.info.mtime = 1;
  return folder;
}

bool ConnectClient(const std::string& loginUrl, const std::string& computer, ServiceClient& client,
                   std::string& error) {
  const std::string& user = client.user;
  const std::string& password = client.password;
  CAuth auth;
  std::string result;
  // Request must return exactly 1. It fills client.passport, which the back server's credentials
  // use below.
  if (!auth.Init(loginUrl, user, password) || auth.Request(client.passport, "", "") != 1) {
    error = "login at " + loginUrl + " failed";
    return false;
  }
  auth.GetServers(client.backUrl, client.transmitterUrl, client.heartbeatUrl);
  if (client.back.Init(client.backUrl, user, password, "", "") != 1) {
    error = "back server " + client.backUrl + " refused";
    return false;
  }
  client.back.SetCredentials(user, password, client.passport);
  // GetHostID runs with the passport credentials, so it comes after SetCredentials.
  if (client.back.GetHostID(computer, client.hostId) != 1) {
    error = "get_host_id failed: " + client.back.GetReason();
    return false;
  }
  // Login needs the host id, so back is initialised again with it, and the credentials are set
  // again after this Init just as after the first one.
  client.back.Init(client.backUrl, user, password, client.hostId, "");
  client.back.SetCredentials(user, password, client.passport);
  if (client.back.Login(result) != 1 || client.back.GetServerRoot(client.root) != 1) {
    error = "login or root failed: " + client.back.GetReason();
    return false;
  }
  if (client.transmitter.Init(client.transmitterUrl, user, password, client.hostId, "") != 1) {
    error = "transmitter " + client.transmitterUrl + " refused";
    return false;
  }
  return true;
}

namespace {

// Runs `call`, telling `observe` (when set) how long it took.
template <typename Call>
auto Timed(const CallObserver& observe, const char* name, Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  if (observe) observe(name, std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace

std::string UploadFile(ServiceClient& client, const ClientFile& file, const CFileInfo* old, bool delta, int* sent,
                       const CallObserver& observe) {
  std::string op, result;
  CChunkInfo chunk;
  // A false result ends the dialogue as "failed". Otherwise op and chunk hold the service's first
  // request.
  if (!Timed(observe, "upload_file", [&] { return client.back.Upload(file.info, old, op, chunk); })) return "failed";
  while (op == "upload_chunk") {
    const auto found = file.bytes.find(chunk.key);
    if (found == file.bytes.end()) return "failed: asked for an unknown chunk";
    // The buffer has room for kChunkSize because every piece is at most that long. SetLength marks
    // how many bytes are used.
    CChunkBuffer whole(kChunkSize);
    std::memcpy(whole.data(), found->second.data(), found->second.size());
    whole.SetLength(static_cast<uint32_t>(found->second.size()));
    CChunkBuffer encoded(0);
    // A delta is sent only when it was asked for, old is given and MakeDelta succeeds. Otherwise
    // the whole chunk goes with mode 0.
    const bool asDelta = delta && old && old->MakeDelta(whole, encoded);
    if (!Timed(observe, "upload_chunk", [&] {
          return client.transmitter.UploadChunk(chunk, asDelta ? encoded : whole, result, asDelta ? 1 : 0);
        })) {
      return "failed";
    }
    if (sent) ++*sent;
    CChunkInfo next;
    // ChunkDone reports the chunk and returns the next op and chunk. The loop goes on while that
    // op stays "upload_chunk".
    if (!Timed(observe, "chunk_uploaded", [&] { return client.back.ChunkDone(file.info, chunk, op, next); })) {
      return "failed";
    }
    chunk = next;
  }
  // This is whatever word the service sent last, which can be the first answer when no chunk was
  // asked for.
  return op;
}
