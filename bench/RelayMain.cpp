// A link relay in front of a loopback port, for runs by hand and soaks:
//   vessa_bench_relay --upstream PORT [--delay MS] [--rate MBIT] [--stall-every N] [--port P]
// Prints where it listens, relays until SIGINT or SIGTERM, then prints what
// it counted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/BenchOptions.h"
#include "tests/support/LinkRelay.h"

int main(int argc, char** argv) {
  int upstream = 0;
  int port = 0;
  LinkShape shape;
  ParseBenchOptions(argc, argv, "A link relay in front of a loopback port; SIGINT or SIGTERM ends it.",
                    {{"--upstream", "PORT", "the port relayed to (needed)", [&](const std::string& v) { upstream = std::atoi(v.c_str()); }},
                     {"--delay", "MS", "held in each direction", [&](const std::string& v) { shape.oneWayDelayMs = std::atoi(v.c_str()); }},
                     {"--rate", "MBIT", "paced to in each direction", [&](const std::string& v) { shape.rateMbit = std::atof(v.c_str()); }},
                     {"--stall-every", "N", "cuts every Nth answer half-way", [&](const std::string& v) { shape.stallEveryNthAnswer = std::atoi(v.c_str()); }},
                     {"--port", "P", "the port to listen on (any free one)", [&](const std::string& v) { port = std::atoi(v.c_str()); }}});
  if (upstream <= 0) {
    std::fprintf(stderr, "%s: --upstream PORT is needed (--help)\n", argv[0]);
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
