#include "store/FileSystemWatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Timing.h"
#include "platform/ChangeWatch.h"

using platform::ChangeEvent;
using platform::CChangeWatch;

// Shared by the object and its thread, so a thread that outlives Stop's limit
// still has everything it touches.
struct CFileSystemWatcher::State {
  CChangeWatch watch;
  Callback callback = nullptr;
  void* user = nullptr;
  std::atomic<int> stop{0};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  // Catch-ups asked (any thread) and served (the thread, under `mutex`).
  std::atomic<uint64_t> catchUpsAsked{0};
  uint64_t catchUpsServed = 0;
  std::condition_variable caughtUp;
  bool treeWatched = false;  // under `mutex`; `caughtUp` is notified when set
  // What `watch` counted when the thread last changed its watches.
  std::atomic<int64_t> watched{0};
  std::atomic<int64_t> unwatched{0};
  std::atomic<bool> limitReached{false};

  void PublishCounts() {
    watched = static_cast<int64_t>(watch.WatchedFolders());
    unwatched = static_cast<int64_t>(watch.UnwatchedFolders());
    limitReached = watch.LimitReached();
  }
};

namespace {

void Deliver(const std::vector<ChangeEvent>& events, const std::atomic<int>& stop,
             CFileSystemWatcher::Callback callback, void* user) {
  for (const ChangeEvent& event : events) {
    if (stop.load()) return;
    if (event.action == ChangeEvent::kWatchRefused) {
      LogF(CLogger::kWarn, "CFileSystemWatcher::Routine",
           "Fail to watch folder %s: the per-user limit of inotify watches (fs.inotify.max_user_watches) is reached",
           event.path.c_str());
    }
    if (event.action < 0) {
      callback(-1, std::string(), user);
    } else {
      callback(event.action, event.path, user);
    }
  }
}

}  // namespace

CFileSystemWatcher::~CFileSystemWatcher() { Stop(1000); }

int CFileSystemWatcher::Run(const std::string& folder, bool subtree, uint32_t filter, Callback callback,
                            void* user) {
  Stop(-1);
  if (!callback) return 0;
  auto state = std::make_shared<State>();
  if (state->watch.OpenRoot(folder, subtree, filter) != 0) return 0;
  state->callback = callback;
  state->user = user;
  try {
    thread_ = std::thread(Routine, state);
  } catch (const std::system_error&) {
    return 0;
  }
  state_ = std::move(state);
  LogF(CLogger::kInfo, "CFileSystemWatcher::Run", "Monitor Local: %s", folder.c_str());
  return 1;
}

void CFileSystemWatcher::Stop(int ms) {
  if (!thread_.joinable()) return;
  state_->stop.store(1);
  state_->watch.Wake();
  bool done = true;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto isDone = [this] { return state_->done; };
    if (ms < 0) {
      state_->ended.wait(lock, isDone);
    } else {
      done = state_->ended.wait_for(lock, std::chrono::milliseconds(ms), isDone);
    }
  }
  if (done) {
    thread_.join();
  } else {
    // Busy in the callback: it sees the stop flag when the callback returns.
    LogText(CLogger::kWarn, "CFileSystemWatcher::Stop", "Monitor thread is busy, it ends on its own");
    thread_.detach();
  }
  state_.reset();
}

bool CFileSystemWatcher::WaitForTree() {
  if (!state_) return false;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->caughtUp.wait(lock, [&] { return state_->treeWatched || state_->done; });
  return true;
}

CFileSystemWatcher::Counts CFileSystemWatcher::WatchCounts() const {
  if (!state_) return Counts();
  return Counts{state_->watched.load(), state_->unwatched.load(), state_->limitReached.load()};
}

bool CFileSystemWatcher::CatchUp(int ms) {
  if (!state_) return false;
  const uint64_t ticket = ++state_->catchUpsAsked;
  state_->watch.Wake();
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->caughtUp.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return state_->catchUpsServed >= ticket || state_->done;
  }) && state_->catchUpsServed >= ticket;
}

// Delivers what is queued now when a catch-up was asked; false when watching
// ended.
bool CFileSystemWatcher::ServeCatchUp(State& state) {
  const uint64_t asked = state.catchUpsAsked.load();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (asked == state.catchUpsServed) return true;
  }
  std::vector<ChangeEvent> events;
  const bool watching = state.watch.ReadQueued(events) != CChangeWatch::Result::kFailed;
  state.PublishCounts();
  if (watching) Deliver(events, state.stop, state.callback, state.user);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.catchUpsServed = asked;
  state.caughtUp.notify_all();
  return watching;
}

// Looks at the folders left unwatched when their time has come (`due`, set
// an interval after the first refusal or the last look). The time until the
// next look, or -1 when no folder is left unwatched.
int CFileSystemWatcher::LookWhenDue(State& state, std::chrono::steady_clock::time_point& due) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const milliseconds interval(ProcessTiming().unwatchedLookMs.load());
  if (state.watch.UnwatchedFolders() == 0) {
    due = {};  // nothing to look at
    return -1;
  }
  // Folders refused just now were looked at as they were refused.
  if (due == std::chrono::steady_clock::time_point{}) due = now + interval;
  if (now < due) return static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count());
  std::vector<ChangeEvent> events;
  state.watch.LookAtUnwatched(events);
  state.PublishCounts();
  if (!events.empty()) {
    LogF(CLogger::kInfo, "CFileSystemWatcher::Routine",
         "Folders left unwatched changed or are watched now (%zu left unwatched)", state.watch.UnwatchedFolders());
  }
  Deliver(events, state.stop, state.callback, state.user);
  due = std::chrono::steady_clock::now() + interval;
  return state.watch.UnwatchedFolders() > 0 ? static_cast<int>(interval.count()) : -1;
}

void CFileSystemWatcher::Routine(std::shared_ptr<State> state) {
  // The tree's watches are set here, so that a login need not wait for a
  // walk of a large tree; a scan waits for them instead (WaitForTree).
  state->watch.WatchSubtree();
  state->PublishCounts();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->treeWatched = true;
    state->caughtUp.notify_all();
  }
  std::vector<ChangeEvent> events;
  std::chrono::steady_clock::time_point lookDue;  // none yet
  while (!state->stop.load()) {
    const int untilLook = LookWhenDue(*state, lookDue);
    if (state->stop.load()) break;
    LogText(CLogger::kInfo, "CFileSystemWatcher::Routine", "Monitor Local Files...");
    events.clear();
    CChangeWatch::Result result = state->watch.Read(events, untilLook);
    state->PublishCounts();  // before the changes ask for a pass that reads them
    if (state->stop.load()) break;
    if (result == CChangeWatch::Result::kChanges) {
      LogText(CLogger::kInfo, "CFileSystemWatcher::Routine", "Local files changed");
      Deliver(events, state->stop, state->callback, state->user);
      // Changes made meanwhile wait in the kernel's queue for the next read,
      // unless a catch-up wants them now.
      state->watch.Sleep(ProcessTiming().watcherSleepMs.load());
    }
    if (result == CChangeWatch::Result::kFailed || (!state->stop.load() && !ServeCatchUp(*state))) {
      LogText(CLogger::kInfo, "CFileSystemWatcher::Routine", "Cancel Monitor");
      state->callback(-1, std::string(), state->user);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  state->done = true;
  state->ended.notify_all();
  state->caughtUp.notify_all();
}
