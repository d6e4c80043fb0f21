#include "tests/support/VirtualDisplay.h"

#include "tests/support/Spawn.h"

VirtualDisplay::VirtualDisplay() {
  // Xvfb writes the number of the display it took to the descriptor it is given.
  std::string number;
  pid_ = SpawnAnnouncing({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, 3, 15000,
                         number);
  if (pid_ > 0 && !number.empty()) display_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { StopHelper(pid_); }
