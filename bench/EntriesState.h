#pragma once
// An account of many small entries for the benchmarks: `folders` folders of
// `filesPerFolder` files of 64 bytes each, written straight into a service's
// database (no upload needed), and the same entries as a tree on disk.
#include <cstdint>
#include <string>

namespace bench {

struct EntriesShape {
  int folders = 0;
  int filesPerFolder = 0;
  int64_t Entries() const { return static_cast<int64_t>(folders) * (filesPerFolder + 1); }
};

// The modify time of every file, as the service records it (FILETIME units).
int64_t EntriesMtime();
std::string EntryFolder(int folder);       // "/folder-00001"
std::string EntryFile(int folder, int file);  // "/folder-00001/file-002.txt"
std::string EntryContent(int folder, int file);  // 64 bytes

// A new data folder for `user` with the entries, in one transaction (chunk
// rows only: listings never read chunk bytes).
bool PopulateService(const std::string& data, const std::string& user, const std::string& password,
                     const EntriesShape& shape);
// The entries as files below `userFolder`, with the service's modify times.
bool WriteEntriesTree(const std::string& userFolder, const EntriesShape& shape);

}  // namespace bench
