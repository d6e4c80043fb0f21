/*
 * Blocks SIGINT, SIGTERM and SIGHUP and routes them to a nonblocking signalfd, so they are read
 * like data.
 */
#include "platform/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace platform {

int TakeStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, number);
  // The mask covers only the calling thread and the threads it starts later, so this must run
  // before any other thread starts.
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int ReadStopSignal(int fd) {
  signalfd_siginfo info{};
  // 0 when no signal waits or the read fails.
  return read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace platform
