#pragma once
// The entries of the user folder this program changed lately, each with the
// state its last change left, so that the folder watcher's reports of them
// can be told from changes made by anybody else: an entry that is still as
// this program left it changed through this program. When in doubt (an
// entry changed again since, too many entries to keep) a change counts as
// somebody else's, which only costs a repeated pass. Any thread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/FileSystem.h"

class COwnChanges {
 public:
  explicit COwnChanges(platform::IFileSystem& fs) : fs_(fs) {}

  // Only entries below `folder` (an absolute path) are kept.
  void SetFolder(const std::string& folder);
  // `path` (absolute) was just changed by this program: its state now.
  void Record(const std::string& path);
  // Whether `path` (absolute) is in the state this program's last change of
  // it left.
  bool IsOwn(const std::string& path);
  // Forgets every entry kept. False when some change since the last Forget
  // could not be kept (too many): a report of it would count as foreign.
  bool Forget();

 private:
  struct Kept {
    platform::EntryType type;
    int64_t size;
    FileTime writeTime;
    FileTime changeTime;
  };
  // A run may change far more entries than are worth keeping: beyond this
  // many the pass waits for the watcher as it would without this record.
  static constexpr std::size_t kMostKept = 65536;

  static bool Same(const Kept& kept, const platform::FileStatus& now);
  bool Below(const std::string& path) const;

  platform::IFileSystem& fs_;
  std::mutex mutex_;
  std::string folder_;  // with a trailing "/"
  // By a hash of the path: the state compared settles a (most unlikely)
  // collision on the safe side.
  std::unordered_map<std::size_t, Kept> kept_;
  bool complete_ = true;
};
