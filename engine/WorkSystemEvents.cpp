// CWork: sleep and the network. The listener of the system bus calls in on
// its own thread; what it tells is noted in atomics and the worker acts on it
// between two requests, when no run is under way. A run in progress is
// stopped the way a pause stops it.
#include <chrono>
#include <string>

#include "engine/Work.h"
#include "engine/WorkInternal.h"
#include "foundation/Logger.h"
#include "platform/SystemEvents.h"

namespace {

constexpr const char* kFunction = "CWork::SystemEvents";
constexpr const char* kOfflineText = "离线";
constexpr const char* kMeteredText = "按流量计费的网络：同步已暂停";

}  // namespace

class CWork::CSystemHandler : public platform::ISystemEventHandler {
 public:
  CSystemHandler(CWork& work, platform::ISystemEvents& events) : work_(work), events_(events), link_(events.Link()) {
    work_.offline_ = link_.Offline() ? 1 : 0;
    work_.metered_ = link_.Metered() ? 1 : 0;
    events_.SetHandler(this);
  }

  ~CSystemHandler() override {
    events_.SetHandler(nullptr);
    // Nobody is left to stop: the system need not wait.
    if (work_.sleepAsked_.exchange(0)) events_.ReadyForSleep();
  }

  CSystemHandler(const CSystemHandler&) = delete;
  CSystemHandler& operator=(const CSystemHandler&) = delete;

  void BeforeSleep() override {
    work_.asleep_ = 1;
    work_.sleepAsked_ = 1;
    Stop(kCancelSleep);
  }

  void AfterWake() override {
    work_.asleep_ = 0;
    work_.cancel_ &= ~kCancelSleep;
    work_.linkCameBack_ = 1;
    work_.runAsked_ = 1;
    Wake();
  }

  void LinkChanged(const platform::NetworkLink& link) override {
    const platform::NetworkLink before = link_;
    link_ = link;
    work_.offline_ = link.Offline() ? 1 : 0;
    work_.metered_ = link.Metered() ? 1 : 0;
    const bool back = (before.Offline() && !link.Offline()) || (!before.FullyUp() && link.FullyUp());
    const bool meteredBegins = !before.Metered() && link.Metered() && work_.config_.PausesOnMetered();
    if (back) work_.linkCameBack_ = 1;
    if (back || meteredBegins || (before.Metered() && !link.Metered())) work_.runAsked_ = 1;
    work_.linkChanged_ = 1;
    // Large files in flight stop; the run asked for holds them.
    if (meteredBegins) {
      Stop(kCancelMetered);
    } else {
      Wake();
    }
  }

 private:
  void Stop(int reason) {
    work_.cancel_ |= reason;
    work_.AbortLanes();
    Wake();
  }

  void Wake() {
    work_.WakeWaits();
    work_.queue_.Post(kWakeOnly);
  }

  CWork& work_;
  platform::ISystemEvents& events_;
  platform::NetworkLink link_;  // the listener's thread only, once set
};

void CWork::CSystemHandlerEnd::operator()(CSystemHandler* handler) const { delete handler; }

void CWork::FollowSystem(platform::ISystemEvents& events) {
  systemEvents_ = &events;
  systemHandler_.reset(new CSystemHandler(*this, events));
}

void CWork::SettleSystemEvents() {
  if (!systemEvents_) return;
  heldOnMetered_ = false;  // a run begins from here, if at all
  if (sleepAsked_.exchange(0)) {
    LogText(CLogger::kInfo, kFunction, "Transfers stopped for the sleep");
    systemEvents_->ReadyForSleep();
  }
  if (asleep_) return;  // the wake-up asks for what is due
  cancel_ &= ~kCancelMetered;  // the run it stopped has ended
  if (linkChanged_.exchange(0)) ShowLinkState();
  if (runAsked_.exchange(0) && loggedIn_ && !paused_ && syncQueued_.exchange(1) == 0) {
    LogText(CLogger::kInfo, kFunction, "Run at once: woken up, or the link changed");
    if (!Request(WM_WORK_SYNC, 0)) syncQueued_ = 0;
  }
}

void CWork::ShowLinkState() {
  const bool offline = offline_ != 0;
  if (offline == offlineShown_) return;
  offlineShown_ = offline;
  LogText(CLogger::kInfo, kFunction, offline ? "The network is gone" : "The network is back");
  if (!offline || !loggedIn_) return;  // the run the link's return asks for shows the state
  Tray(0, GetUser());
  Message(LocalText(kOfflineText));
  Status(LocalText(kOfflineText));
}

bool CWork::MeteredHolds(int64_t size) const {
  return metered_ && config_.PausesOnMetered() && size >= config_.MeteredLimit();
}

bool CWork::HoldOnMetered(const std::string& path, int64_t size) {
  if (!MeteredHolds(size)) return false;
  LogF(CLogger::kInfo, kFunction, "{%s} (%lld bytes) waits for a link that is not metered", path.c_str(),
       static_cast<long long>(size));
  heldOnMetered_ = true;
  return true;
}

bool CWork::ShowLinkEnd(bool finished) {
  const char* why = nullptr;
  if (!finished && offline_) {
    why = kOfflineText;
  } else if (finished ? heldOnMetered_ : (cancel_ & kCancelMetered) != 0) {  // else a failure shows as one
    why = kMeteredText;
  }
  if (!why) return false;
  Tray(0, GetUser());
  Message(LocalText(why));
  Status(LocalText(why));
  return true;
}

void CWork::StatusUnlessOffline(const char* text) { Status(LocalText(offline_ ? kOfflineText : text)); }

bool CWork::WaitToRetry(int ms) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms),
                 [&] { return stopping_ != 0 || loginCancel_ != 0 || linkCameBack_ != 0; });
  linkCameBack_ = 0;
  return stopping_ == 0;
}
