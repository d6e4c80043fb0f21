#include "store/OwnChanges.h"

#include <functional>

using platform::EntryType;
using platform::FileStatus;

void COwnChanges::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_ = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  kept_.clear();
  complete_ = true;
}

bool COwnChanges::Below(const std::string& path) const {
  return !folder_.empty() && path.size() > folder_.size() && path.compare(0, folder_.size(), folder_) == 0;
}

void COwnChanges::Record(const std::string& path) {
  FileStatus now;
  const bool known = fs_.Stat(path, now) == 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Below(path)) return;
  const std::size_t key = std::hash<std::string>{}(path);
  if (!known) {
    kept_.erase(key);  // its state is unknown: a report of it is foreign
    return;
  }
  if (kept_.size() >= kMostKept && kept_.find(key) == kept_.end()) {
    complete_ = false;
    return;
  }
  kept_[key] = Kept{now.type, now.size, now.writeTime, now.changeTime};
}

// A folder is as it was left while it is a folder: what is made inside it
// changes its times, and those changes are reported on their own names.
bool COwnChanges::Same(const Kept& kept, const FileStatus& now) {
  if (kept.type != now.type) return false;
  if (kept.type == EntryType::kFolder || kept.type == EntryType::kMissing) return true;
  return kept.size == now.size && kept.writeTime == now.writeTime && kept.changeTime == now.changeTime;
}

bool COwnChanges::IsOwn(const std::string& path) {
  Kept kept{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = kept_.find(std::hash<std::string>{}(path));
    if (found == kept_.end() || !Below(path)) return false;
    kept = found->second;
  }
  FileStatus now;
  return fs_.Stat(path, now) == 0 && Same(kept, now);
}

bool COwnChanges::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
  const bool complete = complete_;
  complete_ = true;
  return complete;
}
