// vessa-status: prints the shared status block, one entry per line:
//   <path> TAB <status> TAB <progress total> TAB <progress done>
// Status 1: changed locally, 2: being transferred, 3: in step with the
// server, 4: left out (the service refuses its name, or it lies too deep).
// A PATH-PREFIX is looked for in the block of every running client of the
// user (a second client, of another root, writes a block of its own).
// With --summary it prints one line for the whole folder instead: "syncing",
// "N entries changed locally", "synced except N entries" (then each of them
// on a line of its own, indented) or "synced", then ", watching T folders"
// (", watching W of T folders" when the watch limit left some unwatched).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "platform/SharedMemory.h"
#include "store/FileJournal.h"
#include "store/Sharedfilestatus.h"

namespace {

constexpr const char* kUsage =
    "usage: vessa-status [--block NAME] [--summary] [PATH-PREFIX]\n"
    "       vessa-status --help | --version\n"
    "Prints the synchronisation state Vessa publishes for the paths of the user\n"
    "folder: PATH TAB STATUS TAB TOTAL TAB DONE per line (status 1 changed\n"
    "locally, 2 being transferred, 3 in step with the server, 4 left out), or with\n"
    "--summary one line for the folder and the folders watched (\"watching W of T\n"
    "folders\" when the system's limit of watches leaves some unwatched). Exit\n"
    "status: 0, 1 when no client runs, 2 on bad arguments.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The folders the client watches, and of how many when the system's limit
// of watches left some to the periodic look; nothing from a client that
// publishes no counts (an older one, or none logged in).
std::string WatchClause(const SharedWatchCounts* counts) {
  if (!counts) return "";
  const uint64_t total = uint64_t{counts->watched} + counts->unwatched;
  if (total == 0) return "";
  if (counts->unwatched == 0) return ", watching " + std::to_string(total) + " folders";
  return ", watching " + std::to_string(counts->watched) + " of " + std::to_string(total) + " folders";
}

void PrintSummary(const std::vector<SharedStatusEntry>& entries, const SharedWatchCounts* counts) {
  const std::string watch = WatchClause(counts);
  std::size_t changed = 0;
  std::vector<std::string> leftOut;
  for (const SharedStatusEntry& entry : entries) {
    if (entry.status == 2) {
      std::printf("syncing%s\n", watch.c_str());
      return;
    }
    if (entry.status == 1) ++changed;
    if (entry.status == kStatusLeftOut) leftOut.push_back(entry.path);
  }
  if (changed > 0) {
    std::printf("%zu entries changed locally%s\n", changed, watch.c_str());
  } else if (!leftOut.empty()) {
    std::printf("synced except %zu entries%s\n", leftOut.size(), watch.c_str());
    for (const std::string& path : leftOut) std::printf("  %s\n", path.c_str());
  } else {
    std::printf("synced%s\n", watch.c_str());
  }
}

// Paths in the block are lower case; the prefix matches whole names.
bool Within(const std::string& path, const std::string& prefix) {
  if (prefix.empty()) return true;
  return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

int main(int argc, char** argv) {
  std::string block = DefaultStatusBlockName();
  std::string prefix;
  bool summary = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vessa-status %s\n", kVessaVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
      block = argv[++i];
    } else if (std::strcmp(argv[i], "--summary") == 0) {
      summary = true;
    } else if (argv[i][0] == '-' || !prefix.empty()) {
      return Usage();
    } else {
      prefix = CFileJournal::ToKey(argv[i]);
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();  // "/" means all
    }
  }
  // A second client of this user (another root) writes a block of its
  // own: a path is looked for in each block, the single client's first.
  std::vector<SharedStatusEntry> entries;
  SharedWatchCounts counts;
  bool hasCounts = false;  // of the block the entries come from
  bool found = false;
  for (const std::string& name : StatusBlockNames(block)) {
    platform::CSharedMemory memory;
    if (!memory.OpenReadOnly(name, kStatusBlockSize)) continue;
    found = true;
    for (const SharedStatusEntry& entry : ReadStatusEntries(memory.data(), memory.size())) {
      if (Within(entry.path, prefix)) entries.push_back(entry);
    }
    hasCounts = ReadWatchCounts(memory.data(), memory.size(), counts);
    if (!entries.empty() || prefix.empty()) break;
  }
  if (!found) {
    std::fprintf(stderr, "vessa-status: no status block %s (is Vessa running?)\n", block.c_str());
    return 1;
  }
  if (summary) {
    PrintSummary(entries, hasCounts ? &counts : nullptr);
    return 0;
  }
  for (const SharedStatusEntry& entry : entries) {
    std::printf("%s\t%d\t%d\t%d\n", entry.path, entry.status, entry.total, entry.done);
  }
  return 0;
}
