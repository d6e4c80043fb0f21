#pragma once
// Stand-ins for the two system services the client follows, on a private
// bus of the test's own: logind's Manager (the PrepareForSleep signal, delay
// locks through Inhibit) and NetworkManager's link properties (Connectivity,
// State, Metered, read with GetAll and sent with PropertiesChanged), under
// their real names, paths and interfaces. While the object lives,
// DBUS_SYSTEM_BUS_ADDRESS names that bus (its earlier value comes back after).
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/SessionBus.h"

class SystemServices {
 public:
  struct Which {
    bool logind = true;
    bool networkManager = true;
    bool grantLocks = true;  // Inhibit answers with a lock, or is refused
  };
  explicit SystemServices(Which which);
  SystemServices() : SystemServices(Which{}) {}
  ~SystemServices();
  SystemServices(const SystemServices&) = delete;
  SystemServices& operator=(const SystemServices&) = delete;

  // True once the bus runs and the services own their names.
  bool Started() const { return started_; }

  // NetworkManager's properties; those that changed are signalled.
  void SetLink(uint32_t connectivity, uint32_t state, uint32_t metered);
  // logind's PrepareForSleep(start).
  void Sleep(bool start);
  // NetworkManager leaves the bus (its name goes) or comes back.
  bool SetNetworkManagerRunning(bool running);
  // Delay locks handed out that the client still holds.
  int LocksHeld();
  // True once LocksHeld() is `count`; false after the timeout.
  bool WaitForLocksHeld(int count, int timeoutMs = 10000);
  int LocksGranted() const;

 private:
  struct Bus;
  SessionBus daemon_;
  std::unique_ptr<Bus> bus_;
  bool started_ = false;
  bool hadAddress_ = false;
  std::string oldAddress_;
};
