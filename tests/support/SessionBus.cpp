/*
 * Spawns a private dbus-daemon and keeps the address it prints on its standard output, waiting up
 * to 10 seconds.
 */
#include "tests/support/SessionBus.h"

#include <unistd.h>

#include "tests/support/Spawn.h"

SessionBus::SessionBus() {
  std::string address;
  pid_ = SpawnAnnouncing({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, STDOUT_FILENO, 10000, address);
  if (pid_ > 0) address_ = address;
}

SessionBus::~SessionBus() { StopHelper(pid_); }
