// Transfer speed beside rsync, in one run:
//   upload    the first upload of a 1 GiB tree (1 000 files of 1 to 447 KiB in
//             20 folders, four files of 200 MiB) into an empty account
//   download  the first download of that account into an empty folder
//   small     the first upload of 1 000 files of 4 KiB
// Each case runs vessa-sync --once against vessa-service, and rsync -a and
// rsync -a --fsync against a fresh rsync daemon, all on loopback, the three
// interleaved (their order turns with each repetition). Before every timed
// run the file system is synced and the page cache of the source dropped.
// Per run: wall time; core-seconds of the client plus the server (each with
// its reaped children, from wait4); peak resident size of each. Then the
// medians, the ratios against rsync -a --fsync, and one line per target.
//
// vessa_bench_transfer [--reps N] [--lanes N] [--cases upload,download,small]
//                      [--sync-program PATH] [--service-program PATH]
//                      [--before-sync-program PATH --before-service-program PATH]
// The "before" programs (an earlier build) run as a fourth contender in the
// same interleaving, so that a change is measured against the same anchors.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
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

void MakeMixedTree(const std::string& folder) {
  std::mt19937_64 random(42);
  constexpr std::size_t kSmallMax = 447 * 1024;
  for (int i = 0; i < 1000; ++i) {
    const std::string sub = folder + "/small/d" + std::to_string(i % 20);
    fs::create_directories(sub);
    WriteRandomFile(sub + "/f" + std::to_string(i) + ".dat", 1024 + random() % (kSmallMax - 1024), random);
  }
  fs::create_directories(folder + "/large");
  for (int i = 0; i < 4; ++i) WriteRandomFile(folder + "/large/big" + std::to_string(i), 200u << 20, random);
}

void MakeSmallTree(const std::string& folder) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 1000; ++i) {
    const std::string sub = folder + "/d" + std::to_string(i % 20);
    fs::create_directories(sub);
    WriteRandomFile(sub + "/f" + std::to_string(i) + ".dat", 4096, random);
  }
}

// ---------------------------------------------------------------------------
// The two sides

struct Measured {
  Usage client;
  Usage server;
  bool ok() const { return client.status == 0; }
  double coreSeconds() const { return client.coreSeconds + server.coreSeconds; }
};

// ---------------------------------------------------------------------------
// The cases

struct Bench {
  std::string work;
  int lanes = 0;
  int runs = 0;
};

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

// rsync of `source` into a fresh daemon whose module is `module` (emptied).
Measured RsyncUpload(Bench& bench, const std::string& tool, const std::string& source) {
  const std::string module = bench.work + "/rsync-module";
  Recreate(module);
  RsyncDaemon daemon(bench.work + "/rsyncd", module);
  Measured measured;
  if (!daemon.Start()) return measured;
  DropCache({source});
  measured.client = Run(RsyncArgs(tool, source + "/", daemon.Url()));
  measured.server = daemon.Stop();
  return measured;
}

Measured VessaUpload(Bench& bench, const Programs& programs, const std::string& tree) {
  const std::string run = bench.work + "/vessa-" + std::to_string(bench.runs++);
  const std::string root = run + "/client";
  fs::create_directories(root);
  fs::rename(tree, root + "/" + kUser);  // the client's user folder, for this run
  VessaService service(run + "/service", programs.service);
  Measured measured;
  if (service.Create() && service.Start()) {
    DropCache({root});
    measured.client = RunVessaSync(programs.sync, root, run + "/home", service, "bench-pc", bench.lanes);
    measured.server = service.Stop();
  }
  fs::rename(root + "/" + kUser, tree);
  fs::remove_all(run);
  return measured;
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
      std::fprintf(stderr, "  %-14s %7.2f s %s\n", tool.c_str(), measured.client.seconds, measured.ok() ? "" : "FAILED");
    }
  }
  return result;
}

CaseResult DownloadCase(Bench& bench, const std::string& tree, int reps) {
  CaseResult result;
  // The account is filled once; every download starts from an empty folder
  // and a computer the service has not seen.
  const std::string filled = bench.work + "/filled";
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
          DropCache({served.Data()});
          measured.client = RunVessaSync(ProgramsOf(tool).sync, target, bench.work + "/home-" + std::to_string(bench.runs),
                                         served, "reader-" + std::to_string(bench.runs), bench.lanes);
          ++bench.runs;
          measured.server = served.Stop();
        }
      } else {
        RsyncDaemon daemon(bench.work + "/rsyncd", tree);
        if (daemon.Start()) {
          DropCache({tree});
          measured.client = Run(RsyncArgs(tool, daemon.Url(), target + "/"));
          measured.server = daemon.Stop();
        }
      }
      result.byTool[tool].push_back(measured);
      std::fprintf(stderr, "  %-14s %7.2f s %s\n", tool.c_str(), measured.client.seconds, measured.ok() ? "" : "FAILED");
    }
  }
  fs::remove_all(target);
  return result;
}

// ---------------------------------------------------------------------------
// Figures

struct Figures {
  double wallMin = 0, wall = 0, core = 0;
  long clientPeakKiB = 0, serverPeakKiB = 0;
  bool ok = true;
};

Figures Summarise(const std::vector<Measured>& runs) {
  Figures figures;
  std::vector<double> walls, cores;
  for (const Measured& run : runs) {
    figures.ok = figures.ok && run.ok();
    walls.push_back(run.client.seconds);
    cores.push_back(run.coreSeconds());
    figures.clientPeakKiB = std::max(figures.clientPeakKiB, run.client.peakKiB);
    figures.serverPeakKiB = std::max(figures.serverPeakKiB, run.server.peakKiB);
  }
  figures.ok = figures.ok && !runs.empty();
  figures.wallMin = walls.empty() ? 0 : *std::min_element(walls.begin(), walls.end());
  figures.wall = Median(walls);
  figures.core = Median(cores);
  return figures;
}

struct Target {
  std::string text;
  double value;
  double limit;
};

void Report(const std::string& name, const CaseResult& result, double wallLimit, double coreLimit,
            std::vector<Target>& targets, long& vessaPeakKiB) {
  std::printf("\n%s\n%-14s %9s %9s %9s %12s %12s %s\n", name.c_str(), "", "wall min", "wall med", "core-s",
              "client MiB", "server MiB", "");
  std::map<std::string, Figures> figures;
  for (const std::string& tool : Tools()) {
    const auto found = result.byTool.find(tool);
    const Figures f = found == result.byTool.end() ? Figures{} : Summarise(found->second);
    figures[tool] = f;
    std::printf("%-14s %9.2f %9.2f %9.2f %12.1f %12.1f %s\n", tool.c_str(), f.wallMin, f.wall, f.core,
                f.clientPeakKiB / 1024.0, f.serverPeakKiB / 1024.0, f.ok ? "" : "(a run failed)");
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
  targets.push_back({name + ": wall vs rsync -a --fsync", wallRatio, wallLimit});
  if (coreLimit > 0) targets.push_back({name + ": core-s vs rsync -a --fsync", coreRatio, coreLimit});
  vessaPeakKiB = std::max(vessaPeakKiB, vessa.clientPeakKiB);
}

bool Wanted(const std::string& cases, const std::string& name) {
  return cases.empty() || ("," + cases + ",").find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  Bench bench;
  std::string cases;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--lanes") bench.lanes = std::atoi(argv[i + 1]);
    else if (name == "--cases") cases = argv[i + 1];
    else if (name == "--sync-program") current.sync = argv[i + 1];
    else if (name == "--service-program") current.service = argv[i + 1];
    else if (name == "--before-sync-program") before.sync = argv[i + 1];
    else if (name == "--before-service-program") before.service = argv[i + 1];
  }
  if (before.sync.empty() != before.service.empty()) {
    std::fprintf(stderr, "--before-sync-program and --before-service-program go together\n");
    return 2;
  }
  TempDir folder("vessa-transfer-bench");
  bench.work = folder.path();
  std::vector<Target> targets;
  long vessaPeakKiB = 0;
  std::printf("median of %d; lanes: %s\n", reps, bench.lanes > 0 ? std::to_string(bench.lanes).c_str() : "default");
  if (Wanted(cases, "upload") || Wanted(cases, "download")) {
    const std::string tree = bench.work + "/mixed";
    MakeMixedTree(tree);
    if (Wanted(cases, "upload")) {
      std::fprintf(stderr, "first upload, 1 GiB tree\n");
      Report("first upload (4 x 200 MiB + 1000 files, 1.07 GB)", UploadCase(bench, tree, reps), 1.5, 3.0, targets,
             vessaPeakKiB);
    }
    if (Wanted(cases, "download")) {
      std::fprintf(stderr, "first download, 1 GiB tree\n");
      Report("first download to an empty folder", DownloadCase(bench, tree, reps), 1.5, 3.0, targets, vessaPeakKiB);
    }
    fs::remove_all(tree);
  }
  if (Wanted(cases, "small")) {
    const std::string tree = bench.work + "/small";
    MakeSmallTree(tree);
    std::fprintf(stderr, "first upload, 1000 x 4 KiB\n");
    Report("1000 x 4 KiB first upload", UploadCase(bench, tree, reps), 2.5, 0, targets, vessaPeakKiB);
  }
  if (vessaPeakKiB > 0) targets.push_back({"client peak RSS (MiB) vs 64 MiB", vessaPeakKiB / 1024.0, 64});
  std::printf("\ntargets\n");
  for (const Target& target : targets) {
    std::printf("%-48s %7.2f <= %-5.1f %s\n", target.text.c_str(), target.value, target.limit,
                target.value <= target.limit ? "met" : "not met");
  }
  return 0;
}
