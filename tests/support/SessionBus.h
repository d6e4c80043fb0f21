#pragma once
// A D-Bus session bus of the test's own: Debian's dbus-daemon started with
// the session configuration, stopped when the object ends. Desktop services
// (a tray watcher, a notification server, a keyring) are then run on it.
#include <sys/types.h>

#include <string>

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Started() const { return !address_.empty(); }
  // The address to connect to ("unix:path=...,guid=...").
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};
