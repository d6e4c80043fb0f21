// vessa_soak: the kill -9 harness for as long as one likes, seed after seed,
// ending with a table of what held. `make soak` runs it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/soak/KillHarness.h"

namespace {

constexpr const char* kUsage =
    "usage: vessa_soak [--kills N] [--service-kills N] [--seeds S1,S2,...] [--large-mib N]\n"
    "                  [--max-rounds N] [--scaled] [--quiet]\n"
    "Each seed runs rounds of random changes on two computers, killing vessa-sync (and\n"
    "vessa-service) with SIGKILL at random instants, until N client kills were made.\n"
    "--scaled: the service as three instances on PostgreSQL and radosgw behind HAProxy;\n"
    "a service kill ends one instance (now and then all three), the stores are judged\n"
    "by the service's own sweep and check.\n"
    "Exit status: 0 when every check held, 1 otherwise, 2 on bad arguments.\n";

// Accepts only a whole decimal number from 0 to 1000000. Empty text fails, as does trailing text:
// for "12x", strtol stops at 'x', so *end is nonzero.
bool ReadCount(const char* text, int& value) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (!text[0] || *end || number < 0 || number > 1000000) return false;
  value = static_cast<int>(number);
  return true;
}

// Splits on commas and reads each piece with ReadCount, so an empty piece fails the whole list.
// "3,7" gives {3, 7}, while "3,,7" and "3," are refused.
bool ReadSeeds(const std::string& text, std::vector<unsigned>& seeds) {
  seeds.clear();
  std::size_t at = 0;
  // Using <= lets the loop read the piece after a trailing comma, so that ReadCount can refuse it.
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    int seed = 0;
    // On the last piece, comma is npos, so comma - at is huge and substr takes the rest of the
    // text.
    if (!ReadCount(text.substr(at, comma - at).c_str(), seed)) return false;
    seeds.push_back(static_cast<unsigned>(seed));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !seeds.empty();
}

// These column widths must stay in step with the header printed in main, or the table's columns
// drift apart.
void PrintRow(const std::string& seed, const SoakResult& r, double seconds) {
  std::printf("%-8s %7d %13d %14d %8d %10d %5d %12d %10d %6d %11d %8.0f\n", seed.c_str(), r.rounds, r.clientKills,
              r.serviceKills, r.settled, r.converged, r.lost, r.resurrected, r.corrupted, r.extra, r.unfinished,
              seconds);
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions options;
  // This program's own defaults (100 client kills, 10 service kills) replace the struct's smaller
  // ones; --kills and --service-kills override them.
  options.clientKills = 100;
  options.serviceKills = 10;
  std::vector<unsigned> seeds = {1};
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // When an option is the last argument, its value is "", which ReadCount refuses, so a trailing
    // "--kills" exits with 2.
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    bool ok = true;
    if (name == "--quiet") {
      quiet = true;
      continue;
    } else if (name == "--scaled") {
      options.scaled = true;
      continue;
    } else if (name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "--kills") {
      ok = ReadCount(value, options.clientKills);
    } else if (name == "--service-kills") {
      ok = ReadCount(value, options.serviceKills);
    } else if (name == "--large-mib") {
      // Files of at least 2 MiB are required here.
      ok = ReadCount(value, options.largeFileMiB) && options.largeFileMiB >= 2;
    } else if (name == "--max-rounds") {
      ok = ReadCount(value, options.maxRounds);
    } else if (name == "--seeds") {
      ok = ReadSeeds(value, seeds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "vessa_soak: bad option or value: %s %s\n%s", name.c_str(), value, kUsage);
      return 2;
    }
    // Skips the value just consumed; options without a value have already continued past this
    // step.
    ++i;
  }
  if (!quiet) {
    options.progress = [](const std::string& line) {
      std::printf("  %s\n", line.c_str());
      std::fflush(stdout);
    };
  }

  SoakResult total;
  double totalSeconds = 0;
  struct Row {
    unsigned seed;
    SoakResult result;
    double seconds;
  };
  std::vector<Row> results;
  // One options object serves every seed; only the seed changes between runs.
  for (const unsigned seed : seeds) {
    options.seed = seed;
    if (!quiet) std::printf("seed %u\n", seed);
    const auto started = std::chrono::steady_clock::now();
    SoakResult result = RunSoak(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    totalSeconds += seconds;
    for (const std::string& problem : result.problems) std::printf("  seed %u, %s\n", seed, problem.c_str());
    if (!result.keptFolder.empty()) std::printf("  seed %u: its folders are kept in %s\n", seed, result.keptFolder.c_str());
    // The sums feed the "all" row and the exit status. Total.Clean() holds only when every failure
    // count sums to zero and the summed converged rounds equal the summed rounds.
    total.rounds += result.rounds;
    total.clientKills += result.clientKills;
    total.serviceKills += result.serviceKills;
    total.instancesKilled += result.instancesKilled;
    total.settled += result.settled;
    total.converged += result.converged;
    total.lost += result.lost;
    total.resurrected += result.resurrected;
    total.corrupted += result.corrupted;
    total.extra += result.extra;
    total.unfinished += result.unfinished;
    results.push_back({seed, std::move(result), seconds});
  }
  std::printf("\n%-8s %7s %13s %14s %8s %10s %5s %12s %10s %6s %11s %8s\n", "seed", "rounds", "client kills",
              "service kills", "settled", "converged", "lost", "resurrected", "corrupted", "extra", "unfinished", "seconds");
  for (const Row& row : results) PrintRow(std::to_string(row.seed), row.result, row.seconds);
  PrintRow("all", total, totalSeconds);
  // The table has no column for instances killed, so they are printed on a line of their own, and
  // only in the scaled form.
  if (options.scaled) std::printf("instances killed: %d\n", total.instancesKilled);
  // A seed's problems fail the run even when other seeds held.
  return total.Clean() ? 0 : 1;
}
