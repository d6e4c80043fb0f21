// CWork: what the synchronisation leaves alone. Each pass reads the user
// folder's ignore rules and the left-out folders of the settings into a scope
// the phases consult, and other threads read through Scope().
#include "engine/Work.h"
#include "store/SyncScope.h"

std::shared_ptr<const CSyncScope> CWork::Scope() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (scope_) return scope_;
  static const auto kNothingLeftOut = std::make_shared<const CSyncScope>();
  return kNothingLeftOut;
}
