// CWork: what the synchronisation leaves alone. Each pass reads the user
// folder's ignore rules and the left-out folders of the settings into a scope
// the phases consult, and other threads read through Scope().
#include "engine/Work.h"
#include "engine/WorkInternal.h"
#include "store/SyncScope.h"

std::shared_ptr<const CSyncScope> CWork::Scope() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (scope_) return scope_;
  static const auto kNothingLeftOut = std::make_shared<const CSyncScope>();
  return kNothingLeftOut;
}

std::string CWork::RefusedWhy(const std::string& rel) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The entry itself, then each folder above it.
  for (std::size_t end = rel.size(); end > 0 && end != std::string::npos; end = rel.rfind('/', end - 1)) {
    const auto found = refused_.find(rel.substr(0, end));
    if (found != refused_.end()) return LocalText(found->second.c_str());
  }
  return "";
}

void CWork::PublishRefused() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  refused_ = leftOut_;
}
