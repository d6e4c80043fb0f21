// A link relay in front of a loopback port, for runs by hand and soaks:
//   vessa_bench_relay --upstream PORT [--delay MS] [--rate MBIT] [--stall-every N] [--port P]
// Prints where it listens, relays until SIGINT or SIGTERM, then prints what
// it counted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/support/LinkRelay.h"

int main(int argc, char** argv) {
  int upstream = 0;
  int port = 0;
  LinkShape shape;
  bool understood = argc % 2 == 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--upstream") upstream = std::atoi(value);
    else if (name == "--delay") shape.oneWayDelayMs = std::atoi(value);
    else if (name == "--rate") shape.rateMbit = std::atof(value);
    else if (name == "--stall-every") shape.stallEveryNthAnswer = std::atoi(value);
    else if (name == "--port") port = std::atoi(value);
    else understood = false;
  }
  if (!understood || upstream <= 0) {
    std::fprintf(stderr,
                 "usage: %s --upstream PORT [--delay MS] [--rate MBIT] [--stall-every N] [--port P]\n", argv[0]);
    return 2;
  }
  // The relay's thread inherits the mask, so the signals come to sigwait only.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    LinkRelay relay(upstream, shape, port);
    std::printf("relay 127.0.0.1:%d -> 127.0.0.1:%d\n", relay.Port(), upstream);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    std::printf("connections %zu, requests %zu, stalled %zu\n", relay.Connections(), relay.Requests(),
                relay.Stalled());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
