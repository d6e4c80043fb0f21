// Transfer speed beside rsync, in one run. On loopback:
//   upload    the first upload of a 1 GiB tree (1 000 files of 1 to 447 KiB in
//             20 folders, four files of 200 MiB) into an empty account
//   download  the first download of that account into an empty folder
//   small     the first upload of 1 000 files of 4 KiB
// Through a link (--rtt, --rate: a LinkRelay in front of the service and of
// the rsync daemon, half the round trip each way), the first upload of a tree
// and, as NAME-download, its first download, for the trees
//   small     1 000 files of 4 KiB
//   mixed300  300 files of 0.5 to 64 KiB
//   one64     one file of 64 MiB
//   tree256   2 files of 100 MiB and 300 files of 0.5 to 64 KiB (210 MiB)
// Each case runs vessa-sync --once against vessa-service, and rsync -a and
// rsync -a --fsync against a fresh rsync daemon, the three interleaved (their
// order turns with each repetition). Before every timed run the file system
// is synced and the page cache of the source dropped.
// Per run: wall time; core-seconds of the client plus the server (each with
// its reaped children, from wait4); peak resident size of each; through a
// link, the calls (each at least a round trip) per file of the tree and the
// connections the relay took, which are the ones the server took. Then the
// medians, the ratios against rsync -a --fsync, and one line per target.
//
// vessa_bench_transfer [--reps N] [--lanes N] [--cases NAME,...] [--rtt MS] [--rate MBIT]
//                      [--sync-program PATH] [--service-program PATH]
//                      [--before-sync-program PATH --before-service-program PATH]
// The "before" programs (an earlier build) run as a fourth contender in the
// same interleaving, so that a change is measured against the same anchors.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchProcess.h"
#include "tests/support/LinkRelay.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

struct Programs {
  std::string sync;
  std::string service;
};
// The programs measured: this build's, or others given on the command line;
// `before`, when given, an earlier build measured beside them.
Programs current{VESSA_SYNC_PROGRAM, VESSA_SERVICE_PROGRAM};
Programs before;

// ---------------------------------------------------------------------------
// Trees

void WriteRandomFile(const std::string& path, std::size_t size, std::mt19937_64& random) {
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::size_t left = size; left > 0;) {
    for (uint64_t& word : block) word = random();
    const std::size_t piece = std::min(left, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
    left -= piece;
  }
}

// `count` files of `minSize` to `maxSize` bytes (`maxSize` excluded, unless
// the two are equal) in `folders` sub-folders of `folder`.
void WriteFiles(const std::string& folder, int count, std::size_t minSize, std::size_t maxSize, int folders,
                std::mt19937_64& random) {
  for (int i = 0; i < count; ++i) {
    const std::string sub = folder + "/d" + std::to_string(i % folders);
    fs::create_directories(sub);
    const std::size_t size = maxSize > minSize ? minSize + random() % (maxSize - minSize) : minSize;
    WriteRandomFile(sub + "/f" + std::to_string(i) + ".dat", size, random);
  }
}

void WriteLargeFiles(const std::string& folder, int count, std::size_t size, std::mt19937_64& random) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) WriteRandomFile(folder + "/big" + std::to_string(i), size, random);
}

constexpr std::size_t kHalfKiB = 512;
constexpr std::size_t kPast64KiB = 64 * 1024 + 1;

void MakeMixedTree(const std::string& folder) {
  std::mt19937_64 random(42);
  WriteFiles(folder + "/small", 1000, 1024, 447 * 1024, 20, random);
  WriteLargeFiles(folder + "/large", 4, 200u << 20, random);
}

void MakeSmallTree(const std::string& folder) {
  std::mt19937_64 random(7);
  WriteFiles(folder, 1000, 4096, 4096, 20, random);
}

void MakeMixed300Tree(const std::string& folder) {
  std::mt19937_64 random(300);
  WriteFiles(folder, 300, kHalfKiB, kPast64KiB, 10, random);
}

void MakeOne64Tree(const std::string& folder) {
  std::mt19937_64 random(64);
  WriteLargeFiles(folder, 1, 64u << 20, random);
}

void MakeTree256(const std::string& folder) {
  std::mt19937_64 random(256);
  WriteFiles(folder + "/small", 300, kHalfKiB, kPast64KiB, 10, random);
  WriteLargeFiles(folder + "/large", 2, 100u << 20, random);
}

struct TreeSize {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

TreeSize Measure(const std::string& folder) {
  TreeSize size;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++size.files;
    size.bytes += entry.file_size();
  }
  return size;
}

// ---------------------------------------------------------------------------
// The two sides

struct Measured {
  Usage client;
  Usage server;
  // Through a link: what the relay counted, and the calls the service logged
  // that the relay did not see (they went around it).
  std::size_t calls = 0;
  std::size_t connections = 0;
  std::size_t bypassed = 0;
  bool ok() const { return client.status == 0 && bypassed == 0; }
  double coreSeconds() const { return client.coreSeconds + server.coreSeconds; }
};

// ---------------------------------------------------------------------------
// The cases

struct Bench {
  std::string work;
  int lanes = 0;
  int runs = 0;
  // The timed runs go through a relay of this shape, when there is one.
  std::optional<LinkShape> link;
  int rttMs = 0;
};

// A relay in front of `port` for one timed run, when the bench has a link.
std::unique_ptr<LinkRelay> Link(const Bench& bench, int port) {
  return bench.link ? std::make_unique<LinkRelay>(port, *bench.link) : nullptr;
}

int PortOf(const std::unique_ptr<LinkRelay>& relay) { return relay ? relay->Port() : 0; }

void Count(const std::unique_ptr<LinkRelay>& relay, Measured& measured) {
  if (!relay) return;
  measured.calls = relay->Requests();
  measured.connections = relay->Connections();
}

struct CaseResult {
  std::map<std::string, std::vector<Measured>> byTool;  // by Tools()
};

constexpr const char* kBefore = "vessa before";

std::vector<std::string> Tools() {
  std::vector<std::string> tools = {"vessa", "rsync", "rsync --fsync"};
  if (!before.sync.empty()) tools.push_back(kBefore);
  return tools;
}

const Programs& ProgramsOf(const std::string& tool) { return tool == kBefore ? before : current; }
bool IsVessa(const std::string& tool) { return tool == "vessa" || tool == kBefore; }

std::vector<std::string> RsyncArgs(const std::string& tool, const std::string& from, const std::string& to) {
  std::vector<std::string> argv = {"rsync", "-a"};
  if (tool == "rsync --fsync") argv.push_back("--fsync");
  argv.push_back(from);
  argv.push_back(to);
  return argv;
}

// One rsync run against a started daemon: `local` is sent to its module, or
// filled from it; the page cache of `cold` is dropped first.
Measured TimedRsync(const Bench& bench, const std::string& tool, RsyncDaemon& daemon, const std::string& local,
                    bool upload, const std::string& cold) {
  Measured measured;
  const std::unique_ptr<LinkRelay> relay = Link(bench, daemon.Port());
  const std::string url = daemon.Url(PortOf(relay));
  DropCache({cold});
  measured.client = Run(upload ? RsyncArgs(tool, local + "/", url) : RsyncArgs(tool, url, local + "/"));
  measured.server = daemon.Stop();
  Count(relay, measured);
  return measured;
}

// rsync of `source` into a fresh daemon whose module is emptied first.
Measured RsyncUpload(Bench& bench, const std::string& tool, const std::string& source) {
  const std::string module = bench.work + "/rsync-module";
  Recreate(module);
  RsyncDaemon daemon(bench.work + "/rsyncd", module);
  return daemon.Start() ? TimedRsync(bench, tool, daemon, source, true, source) : Measured{};
}

// One vessa-sync run (a computer the service has not seen, with a HOME of its
// own) for `root` against a started service; the page cache of `cold` is
// dropped first. Through a link the login goes to the relay, whose address
// the service hands out for every later call, so all calls pass the relay.
Measured TimedVessa(Bench& bench, const Programs& programs, VessaService& service, const std::string& root,
                    const std::string& host, const std::string& cold) {
  Measured measured;
  const std::unique_ptr<LinkRelay> relay = Link(bench, service.Port());
  const std::size_t loggedBefore = service.LoggedRequests();
  const std::string home = bench.work + "/home-" + std::to_string(bench.runs++);
  DropCache({cold});
  measured.client = RunVessaSync(programs.sync, root, home, service, host, bench.lanes, PortOf(relay));
  measured.server = service.Stop();
  fs::remove_all(home);
  Count(relay, measured);
  if (relay) {
    // The service logs every call; one it logged beyond those the relay saw
    // went around the link.
    const std::size_t logged = service.LoggedRequests() - loggedBefore;
    measured.bypassed = logged > measured.calls ? logged - measured.calls : 0;
  }
  return measured;
}

Measured VessaUpload(Bench& bench, const Programs& programs, const std::string& tree) {
  const std::string run = bench.work + "/vessa-" + std::to_string(bench.runs);
  const std::string root = run + "/client";
  fs::create_directories(root);
  fs::rename(tree, root + "/" + kUser);  // the client's user folder, for this run
  VessaService service(run + "/service", programs.service);
  Measured measured;
  if (service.Create() && service.Start()) measured = TimedVessa(bench, programs, service, root, "bench-pc", root);
  fs::rename(root + "/" + kUser, tree);
  fs::remove_all(run);
  return measured;
}

void Print(const std::string& tool, const Measured& measured) {
  std::fprintf(stderr, "  %-14s %7.2f s", tool.c_str(), measured.client.seconds);
  if (measured.connections > 0) {
    std::fprintf(stderr, "  %zu calls, %zu connections", measured.calls, measured.connections);
  }
  if (measured.bypassed > 0) std::fprintf(stderr, "  %zu calls went around the relay", measured.bypassed);
  std::fprintf(stderr, " %s\n", measured.ok() ? "" : "FAILED");
}

CaseResult UploadCase(Bench& bench, const std::string& tree, int reps) {
  CaseResult result;
  const std::vector<std::string> tools = Tools();
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const std::string& tool = tools[(i + rep) % tools.size()];
      const Measured measured =
          IsVessa(tool) ? VessaUpload(bench, ProgramsOf(tool), tree) : RsyncUpload(bench, tool, tree);
      result.byTool[tool].push_back(measured);
      Print(tool, measured);
    }
  }
  return result;
}

CaseResult DownloadCase(Bench& bench, const std::string& tree, int reps) {
  CaseResult result;
  // The account is filled once (straight, not through the link); every
  // download starts from an empty folder and a computer the service has not
  // seen.
  const std::string filled = bench.work + "/filled";
  fs::remove_all(filled);
  VessaService service(filled + "/service", current.service);
  fs::create_directories(filled + "/client");
  fs::rename(tree, filled + "/client/" + kUser);
  const bool ready =
      service.Create() && service.Start() &&
      RunVessaSync(current.sync, filled + "/client", filled + "/home", service, "filler", bench.lanes).status == 0;
  service.Stop();
  fs::rename(filled + "/client/" + kUser, tree);
  if (!ready) {
    std::fprintf(stderr, "the account could not be filled\n");
    return result;
  }
  const std::string target = bench.work + "/download";
  const std::vector<std::string> tools = Tools();
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const std::string& tool = tools[(i + rep) % tools.size()];
      Recreate(target);
      Measured measured;
      if (IsVessa(tool)) {
        // The same account, served by the contender's own service program.
        VessaService served(service.Data(), ProgramsOf(tool).service);
        if (served.Start()) {
          measured = TimedVessa(bench, ProgramsOf(tool), served, target, "reader-" + std::to_string(bench.runs),
                                served.Data());
        }
      } else {
        RsyncDaemon daemon(bench.work + "/rsyncd", tree);
        if (daemon.Start()) measured = TimedRsync(bench, tool, daemon, target, false, tree);
      }
      result.byTool[tool].push_back(measured);
      Print(tool, measured);
    }
  }
  fs::remove_all(target);
  fs::remove_all(filled);
  return result;
}

// ---------------------------------------------------------------------------
// Figures

struct Figures {
  double wallMin = 0, wall = 0, core = 0;
  double callsPerFile = 0, connections = 0;
  long clientPeakKiB = 0, serverPeakKiB = 0;
  bool ok = true;
};

Figures Summarise(const std::vector<Measured>& runs, std::size_t files) {
  Figures figures;
  std::vector<double> walls, cores, calls, connections;
  for (const Measured& run : runs) {
    figures.ok = figures.ok && run.ok();
    walls.push_back(run.client.seconds);
    cores.push_back(run.coreSeconds());
    calls.push_back(static_cast<double>(run.calls) / static_cast<double>(std::max<std::size_t>(files, 1)));
    connections.push_back(static_cast<double>(run.connections));
    figures.clientPeakKiB = std::max(figures.clientPeakKiB, run.client.peakKiB);
    figures.serverPeakKiB = std::max(figures.serverPeakKiB, run.server.peakKiB);
  }
  figures.ok = figures.ok && !runs.empty();
  figures.wallMin = walls.empty() ? 0 : *std::min_element(walls.begin(), walls.end());
  figures.wall = Median(walls);
  figures.core = Median(cores);
  figures.callsPerFile = Median(calls);
  figures.connections = Median(connections);
  return figures;
}

struct Target {
  std::string text;
  double value;
  double limit;
};

struct Outcome {
  std::vector<Target> targets;
  long vessaPeakKiB = 0;
};

// The table of one case; `wallLimit` and `coreLimit` (0: none) are the
// targets of vessa against rsync -a --fsync.
void Report(const Bench& bench, const std::string& name, const CaseResult& result, const TreeSize& tree,
            double wallLimit, double coreLimit, Outcome& outcome) {
  const bool linked = bench.link.has_value();
  std::printf("\n%s\n%zu files, %.1f MiB\n", name.c_str(), tree.files, static_cast<double>(tree.bytes) / (1 << 20));
  std::printf("%-14s %9s %9s %9s %12s %12s", "", "wall min", "wall med", "core-s", "client MiB", "server MiB");
  if (linked) std::printf(" %10s %6s", "calls/file", "conns");
  std::printf("\n");
  std::map<std::string, Figures> figures;
  for (const std::string& tool : Tools()) {
    const auto found = result.byTool.find(tool);
    const Figures f = found == result.byTool.end() ? Figures{} : Summarise(found->second, tree.files);
    figures[tool] = f;
    std::printf("%-14s %9.2f %9.2f %9.2f %12.1f %12.1f", tool.c_str(), f.wallMin, f.wall, f.core,
                f.clientPeakKiB / 1024.0, f.serverPeakKiB / 1024.0);
    if (linked) std::printf(" %10.2f %6.0f", f.callsPerFile, f.connections);
    std::printf(" %s\n", f.ok ? "" : "(a run failed)");
  }
  const Figures& vessa = figures["vessa"];
  const Figures& anchor = figures["rsync --fsync"];
  if (!vessa.ok || !anchor.ok || anchor.wall <= 0 || anchor.core <= 0) return;
  const double wallRatio = vessa.wall / anchor.wall;
  const double coreRatio = vessa.core / anchor.core;
  std::printf("vessa / rsync -a: wall %.2fx   vessa / rsync -a --fsync: wall %.2fx, core-s %.2fx\n",
              vessa.wall / std::max(figures["rsync"].wall, 1e-9), wallRatio, coreRatio);
  const Figures& earlier = figures[kBefore];
  if (earlier.ok && earlier.wall > 0) {
    std::printf("vessa before / rsync -a --fsync: wall %.2fx, core-s %.2fx;   vessa / vessa before: wall %.2fx\n",
                earlier.wall / anchor.wall, earlier.core / anchor.core, vessa.wall / earlier.wall);
  }
  if (wallLimit > 0) outcome.targets.push_back({name + ": wall vs rsync -a --fsync", wallRatio, wallLimit});
  if (coreLimit > 0) outcome.targets.push_back({name + ": core-s vs rsync -a --fsync", coreRatio, coreLimit});
  outcome.vessaPeakKiB = std::max(outcome.vessaPeakKiB, vessa.clientPeakKiB);
}

// ---------------------------------------------------------------------------
// Cases

struct Case {
  const char* name;  // as --cases names it
  const char* title;
  void (*make)(const std::string& folder);  // the tree
  bool download;
  double wallLimit = 0;  // on loopback; through a link, see kLinkTargets
  double coreLimit = 0;
};

const Case kLoopbackCases[] = {
    {"upload", "first upload (4 x 200 MiB + 1000 files, 1.07 GB)", MakeMixedTree, false, 1.4, 3.0},
    {"download", "first download to an empty folder", MakeMixedTree, true, 1.3, 3.0},
    {"small", "1000 x 4 KiB first upload", MakeSmallTree, false, 1.1, 0},
};

const Case kLinkCases[] = {
    {"small", "1000 x 4 KiB first upload", MakeSmallTree, false},
    {"small-download", "1000 x 4 KiB first download", MakeSmallTree, true},
    {"mixed300", "300 files of 0.5-64 KiB first upload", MakeMixed300Tree, false},
    {"mixed300-download", "300 files of 0.5-64 KiB first download", MakeMixed300Tree, true},
    {"one64", "one 64 MiB file first upload", MakeOne64Tree, false},
    {"one64-download", "one 64 MiB file first download", MakeOne64Tree, true},
    {"tree256", "tree256 (2 x 100 MiB + 300 files of 0.5-64 KiB) first upload", MakeTree256, false},
    {"tree256-download", "tree256 (2 x 100 MiB + 300 files of 0.5-64 KiB) first download", MakeTree256, true},
};

// Wall against rsync -a --fsync through the same link, by round trip and rate.
struct LinkTarget {
  int rttMs;
  double rateMbit;
  const char* name;
  double wallLimit;
};
constexpr LinkTarget kLinkTargets[] = {
    {40, 200, "small", 2.0},   {40, 200, "small-download", 2.0},   {40, 200, "tree256", 1.3},
    {40, 200, "tree256-download", 1.3}, {100, 0, "small", 3.0},
};

double WallLimit(const Bench& bench, const Case& c) {
  if (!bench.link) return c.wallLimit;
  for (const LinkTarget& target : kLinkTargets) {
    if (target.rttMs == bench.rttMs && target.rateMbit == bench.link->rateMbit && target.name == std::string(c.name))
      return target.wallLimit;
  }
  return 0;
}

std::string LinkLabel(const Bench& bench) {
  if (!bench.link) return "";
  char rate[32] = "unlimited rate";
  if (bench.link->rateMbit > 0) std::snprintf(rate, sizeof rate, "%g Mbit/s", bench.link->rateMbit);
  return " (rtt " + std::to_string(bench.rttMs) + " ms, " + rate + ")";
}

bool Wanted(const std::string& cases, const std::string& name) {
  return cases.empty() || ("," + cases + ",").find("," + name + ",") != std::string::npos;
}

// Runs the wanted cases in order, making each tree once for the cases of it
// that follow one another.
void RunCases(Bench& bench, const std::string& wanted, int reps, Outcome& outcome) {
  const std::string tree = bench.work + "/tree";
  void (*made)(const std::string&) = nullptr;
  TreeSize size;
  const std::span<const Case> cases =
      bench.link ? std::span<const Case>(kLinkCases) : std::span<const Case>(kLoopbackCases);
  for (const Case& c : cases) {
    if (!Wanted(wanted, c.name)) continue;
    if (made != c.make) {
      fs::remove_all(tree);
      c.make(tree);
      made = c.make;
      size = Measure(tree);
    }
    const std::string title = c.title + LinkLabel(bench);
    std::fprintf(stderr, "%s\n", title.c_str());
    const CaseResult result = c.download ? DownloadCase(bench, tree, reps) : UploadCase(bench, tree, reps);
    Report(bench, title, result, size, WallLimit(bench, c), bench.link ? 0 : c.coreLimit, outcome);
  }
  fs::remove_all(tree);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  Bench bench;
  std::string cases;
  std::optional<int> rtt;
  double rate = 0;
  ParseBenchOptions(argc, argv, "Upload and download by vessa-sync beside rsync -a and rsync -a --fsync.",
                    {{"--reps", "N", "runs of each case (3)", [&](const std::string& v) { reps = std::max(1, std::atoi(v.c_str())); }},
                     {"--lanes", "N", "transfer lanes of vessa-sync (its default)", [&](const std::string& v) { bench.lanes = std::atoi(v.c_str()); }},
                     {"--cases", "NAME,...", "the cases to run (all)", [&](const std::string& v) { cases = v; }},
                     {"--rtt", "MS", "round trip of a link relay in front of both", [&](const std::string& v) { rtt = std::max(0, std::atoi(v.c_str())); }},
                     {"--rate", "MBIT", "the relay's rate in each direction", [&](const std::string& v) { rate = std::max(0.0, std::atof(v.c_str())); }},
                     {"--sync-program", "PATH", "the vessa-sync measured", [&](const std::string& v) { current.sync = v; }},
                     {"--service-program", "PATH", "the vessa-service it talks to", [&](const std::string& v) { current.service = v; }},
                     {"--before-sync-program", "PATH", "an earlier vessa-sync, a fourth contender", [&](const std::string& v) { before.sync = v; }},
                     {"--before-service-program", "PATH", "its vessa-service", [&](const std::string& v) { before.service = v; }}});
  if (before.sync.empty() != before.service.empty()) {
    std::fprintf(stderr, "--before-sync-program and --before-service-program go together\n");
    return 2;
  }
  if (rtt || rate > 0) {
    bench.rttMs = rtt.value_or(0);
    bench.link = LinkShape{.oneWayDelayMs = bench.rttMs / 2, .rateMbit = rate};
  }
  TempDir folder("vessa-transfer-bench");
  bench.work = folder.path();
  Outcome outcome;
  const std::string lanes = bench.lanes > 0 ? std::to_string(bench.lanes) : "default";
  const std::string link = bench.link ? "; through a link relay" + LinkLabel(bench) : "";
  std::printf("median of %d; lanes: %s%s\n", reps, lanes.c_str(), link.c_str());
  RunCases(bench, cases, reps, outcome);
  if (outcome.vessaPeakKiB > 0) {
    outcome.targets.push_back({"client peak RSS (MiB) vs 64 MiB", outcome.vessaPeakKiB / 1024.0, 64});
  }
  std::printf("\ntargets\n");
  for (const Target& target : outcome.targets) {
    std::printf("%-48s %7.2f <= %-5.1f %s\n", target.text.c_str(), target.value, target.limit,
                target.value <= target.limit ? "met" : "not met");
  }
  return 0;
}
