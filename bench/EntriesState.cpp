/*
 * Builds a fixed benchmark account of folders of small files, either as rows in a fresh service
 * data folder or as files on disk. EntryFolder, EntryFile and EntryContent derive every path and
 * its 64-byte content from the folder and file indices alone. PopulateService and WriteEntriesTree
 * call them with the same shape, so both give the same entries, and each file gets the modify time
 * from EntriesMtime. PopulateService adds the user, then adds every folder and file inside one
 * transaction; it reserves and marks each chunk row by the MD5 text of its content.
 */
#include "bench/EntriesState.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "platform/FileTime.h"
#include "service/Service.h"
#include "service/Tree.h"
#include "tests/support/Md5Text.h"

namespace bench {

// A fixed count of seconds times 10 000 000 gives 100-nanosecond ticks, added to
// kFileTimeUnixEpoch; one constant result gives every entry in both forms the same time.
int64_t EntriesMtime() { return static_cast<int64_t>(kFileTimeUnixEpoch) + 1609459200LL * 10000000LL; }

std::string EntryFolder(int folder) {
  char text[32];
  // %05d pads to five digits, so folder 1 gives "/folder-00001"; larger indices only widen the
  // text, which still fits the 32-byte buffer.
  std::snprintf(text, sizeof text, "/folder-%05d", folder);
  return text;
}

std::string EntryFile(int folder, int file) {
  char text[32];
  std::snprintf(text, sizeof text, "/file-%03d.txt", file);
  return EntryFolder(folder) + text;
}

std::string EntryContent(int folder, int file) {
  std::string text = "content of " + EntryFile(folder, file);
  // Pads with dots or truncates to 63 characters, and the newline makes exactly 64 bytes: "content
  // of /folder-00001/file-002.txt" has 37 characters and gets 26 dots.
  text.resize(63, '.');
  return text + "\n";
}

bool PopulateService(const std::string& data, const std::string& userName, const std::string& password,
                     const EntriesShape& shape) {
  std::string error;
  if (!InitDataFolder(data, error)) return false;
  CServiceDb db;
  if (!db.Open(DatabasePath(data), false, error)) return false;
  CChunkStore chunks(db, ChunkFolder(data));
  CAccounts accounts(db);
  CTree tree(db, accounts, chunks);
  UserRecord user;
  // FindUser supplies the id that owns every location created below; failing either call ends
  // before anything is inserted.
  if (!accounts.AddUser(userName, password) || !accounts.FindUser(userName, user)) return false;
  // Every insert runs inside this transaction; Commit is reached only after all entries were
  // added.
  CTransaction all(db);
  for (int folder = 0; folder < shape.folders; ++folder) {
    Location location;
    location.owner = user.id;
    location.path = EntryFolder(folder);
    // Any result other than 0 aborts the whole population.
    if (tree.MakeFolder(location, 1, "") != 0) return false;
    for (int file = 0; file < shape.filesPerFolder; ++file) {
      const std::string content = EntryContent(folder, file);
      const std::string key = Md5Text(content);
      const int64_t size = static_cast<int64_t>(content.size());
      // The chunk is only reserved and marked stored under its content's MD5 text, so no bytes go
      // to the chunk folder.
      const ChunkRow row = chunks.Reserve(key, size);
      chunks.MarkStored(key, row.storageKey, size);
      location.path = EntryFile(folder, file);
      // Each file is a single chunk holding its whole content.
      if (!tree.CommitFile(location, 0, size, EntriesMtime(), {ChunkRef{key, size, row.storageKey}}, "")) {
        return false;
      }
    }
  }
  all.Commit();
  return true;
}

bool WriteEntriesTree(const std::string& userFolder, const EntriesShape& shape) {
  // Access and modify time both get the service's FILETIME, converted to a timespec.
  const timespec time = ToTimespec(static_cast<FileTime>(EntriesMtime()));
  const timespec times[2] = {time, time};
  for (int folder = 0; folder < shape.folders; ++folder) {
    std::error_code error;
    std::filesystem::create_directories(userFolder + EntryFolder(folder), error);
    if (error) return false;
    for (int file = 0; file < shape.filesPerFolder; ++file) {
      const std::string content = EntryContent(folder, file);
      const std::string local = userFolder + EntryFile(folder, file);
      FILE* out = std::fopen(local.c_str(), "wb");
      if (!out) return false;
      const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
      // fclose runs even after a short write, so the handle is released before any failure return;
      // utimensat comes after the close so the final flush cannot change the time just set.
      if (std::fclose(out) != 0 || !written || utimensat(AT_FDCWD, local.c_str(), times, 0) != 0) return false;
    }
  }
  return true;
}

}  // namespace bench
