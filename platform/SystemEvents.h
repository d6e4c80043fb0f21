#pragma once
// What the system says about sleep and the network: logind's PrepareForSleep
// and NetworkManager's Connectivity, State and Metered properties, followed
// on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) by a thread of its own.
// Without the bus, logind or NetworkManager nothing is reported and the link
// reads as unknown: the client then behaves as it does without this.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// NetworkManager's view of the link; every field 0 (unknown) while it does
// not run.
struct NetworkLink {
  uint32_t connectivity = 0;  // 0 unknown, 1 none, 2 portal, 3 limited, 4 full
  uint32_t state = 0;         // 0 unknown, 10 asleep, 20 disconnected, ... 50 local, 60 site, 70 global
  uint32_t metered = 0;       // 0 unknown, 1 yes, 2 no, 3 guess yes, 4 guess no

  bool Offline() const { return connectivity == 1 || (state != 0 && state < 60); }
  bool FullyUp() const { return connectivity == 4 || state == 70; }
  bool Metered() const { return metered == 1 || metered == 3; }
  bool operator==(const NetworkLink& other) const {
    return connectivity == other.connectivity && state == other.state && metered == other.metered;
  }
};

// Told on the listener's thread: a handler must not wait there (it posts
// what it has to do to its own thread).
class ISystemEventHandler {
 public:
  virtual ~ISystemEventHandler() = default;
  // The system is about to sleep. The sleep waits (within logind's delay
  // limit) until someone calls ReadyForSleep.
  virtual void BeforeSleep() = 0;
  virtual void AfterWake() = 0;
  virtual void LinkChanged(const NetworkLink& link) = 0;
};

class ISystemEvents {
 public:
  virtual ~ISystemEvents() = default;
  // The one handler told from now on (nullptr: nobody). Once this returns,
  // the handler replaced is no longer called.
  virtual void SetHandler(ISystemEventHandler* handler) = 0;
  virtual NetworkLink Link() const = 0;
  // Lets the system go to sleep: the delay lock taken for it goes (any thread).
  virtual void ReadyForSleep() = 0;
};

// The listener of the system bus; it stops when destroyed. It returns once
// NetworkManager's first answer is in (or known not to come), within a
// couple of seconds, so that the link is known before the first run.
// `log` gets the few lines worth a log (on the listener's thread): no bus, a
// service found, a delay lock refused.
std::unique_ptr<ISystemEvents> FollowSystemBus(std::function<void(const std::string&)> log);

}  // namespace platform
