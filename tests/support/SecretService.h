#pragma once
// A real Secret Service of the test's own: Debian's gnome-keyring-daemon on a
// private session bus, its login keyring made and unlocked with a test
// password. While the object lives, DBUS_SESSION_BUS_ADDRESS names that bus
// (its earlier value comes back after).
#include <sys/types.h>

#include <string>

#include "tests/support/SessionBus.h"
#include "tests/support/TempDir.h"

class SecretService {
 public:
  SecretService();
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // True once the keyring answers on the bus.
  bool Started() const { return started_; }

 private:
  SessionBus bus_;
  TempDir home_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool hadAddress_ = false;
  std::string oldAddress_;
};
