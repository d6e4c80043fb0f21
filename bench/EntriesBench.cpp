// Many small entries, in one run, at each size asked (100 files of 64 B per
// folder: 10 000 files are 10 100 entries):
//   first upload  vessa-sync --once of the tree into an empty account, beside
//                 rsync -a --fsync of the same tree to a fresh rsync daemon
//                 (sizes up to --upload-up-to; larger accounts are written
//                 straight into the service's database and the first run
//                 finds the files already there)
//   idle pass     vessa-sync --once with the journal and the tree in step
//                 with the account: login, listing, scan, nothing to do;
//                 beside rsync -an between two identical trees and
//                 find -printf '%s %T@' over the tree
// Per run: wall time, core-seconds and peak resident size of the client and
// of the service (a service is started for each run). Then the medians, the
// cost per entry at each size, and one line per target.
//
// vessa_bench_entries [--sizes 10000,100000[,1000000]] [--reps N] [--upload-up-to N] [--keep-in DIR]
// --keep-in leaves each size's account, client folder and tree in DIR/<files>
// for profiling a single pass afterwards. --before-sync-program PATH runs an
// earlier vessa-sync's idle passes in turn with this one's, on the same state.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchProcess.h"
#include "bench/EntriesState.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr int kFilesPerFolder = 100;
std::string beforeSync;  // an earlier vessa-sync measured beside this one, when given

struct Measured {
  Usage client;
  Usage server;
};

struct Figures {
  double wall = 0, clientCore = 0, serverCore = 0;
  double clientPeakMiB = 0, serverPeakMiB = 0;
  bool ok = true;
};

Figures Summarise(const std::vector<Measured>& runs) {
  Figures f;
  std::vector<double> walls, clientCores, serverCores;
  for (const Measured& run : runs) {
    f.ok = f.ok && run.client.status == 0;
    walls.push_back(run.client.seconds);
    clientCores.push_back(run.client.coreSeconds);
    serverCores.push_back(run.server.coreSeconds);
    f.clientPeakMiB = std::max(f.clientPeakMiB, run.client.peakKiB / 1024.0);
    f.serverPeakMiB = std::max(f.serverPeakMiB, run.server.peakKiB / 1024.0);
  }
  f.ok = f.ok && !runs.empty();
  f.wall = Median(walls);
  f.clientCore = Median(clientCores);
  f.serverCore = Median(serverCores);
  return f;
}

struct SizeResult {
  int64_t entries = 0;
  Figures idle;
  Figures idleBefore;
  double rsyncN = 0, find = 0;
  bool uploaded = false;
  Figures upload;
  double rsyncFsync = 0;
};

// rsync -a --fsync of `tree` into a fresh daemon: its wall time.
double RsyncFsyncUpload(const std::string& work, const std::string& tree) {
  const std::string module = work + "/rsync-module";
  Recreate(module);
  RsyncDaemon daemon(work + "/rsyncd", module);
  if (!daemon.Start()) return 0;
  DropCache({tree});
  const Usage usage = Run({"rsync", "-a", "--fsync", tree + "/", daemon.Url()});
  daemon.Stop();
  fs::remove_all(module);
  return usage.status == 0 ? usage.seconds : 0;
}

Measured VessaRun(const std::string& service, const std::string& root, const std::string& home,
                  const std::string& program = VESSA_SYNC_PROGRAM) {
  VessaService server(service, VESSA_SERVICE_PROGRAM);
  Measured run;
  if (!server.Start()) return run;
  run.client = RunVessaSync(program, root, home, server, "bench-pc", 0);
  run.server = server.Stop();
  return run;
}

SizeResult MeasureSize(int64_t files, int reps, int64_t uploadUpTo, const std::string& keepIn) {
  const EntriesShape shape{static_cast<int>(files / kFilesPerFolder), kFilesPerFolder};
  SizeResult result;
  result.entries = shape.Entries();
  TempDir folder("vessa-entries-bench");
  const std::string work = keepIn.empty() ? folder.path() : keepIn + "/" + std::to_string(files);
  if (!keepIn.empty()) Recreate(work);
  const std::string root = work + "/client", home = work + "/home", service = work + "/service";
  const std::string tree = root + "/" + kUser, copy = work + "/copy";
  std::fprintf(stderr, "%lld files: writing the tree\n", static_cast<long long>(files));
  if (!WriteEntriesTree(tree, shape) || Run({"cp", "-a", tree, copy}).status != 0) return result;

  // The first run: a real first upload, or over an account written directly.
  result.uploaded = files <= uploadUpTo;
  if (result.uploaded) {
    if (!VessaService(service, VESSA_SERVICE_PROGRAM).Create()) return result;
    DropCache({tree});
  } else if (!PopulateService(service, kUser, kPassword, shape)) {
    return result;
  }
  std::fprintf(stderr, "  first run (%s)\n", result.uploaded ? "upload" : "files already there");
  const Measured first = VessaRun(service, root, home);
  if (result.uploaded) {
    result.upload = Summarise({first});
    result.rsyncFsync = RsyncFsyncUpload(work, tree);
  }
  if (first.client.status != 0) {
    result.idle.ok = false;
    return result;
  }

  std::vector<Measured> idle, idleBefore;
  std::vector<double> rsyncN, find;
  for (int rep = 0; rep < reps; ++rep) {
    if (!beforeSync.empty()) idleBefore.push_back(VessaRun(service, root, home, beforeSync));
    idle.push_back(VessaRun(service, root, home));
    rsyncN.push_back(Run({"rsync", "-an", tree + "/", copy + "/"}).seconds);
    find.push_back(Run({"find", tree, "-printf", "%s %T@\n"}).seconds);
    std::fprintf(stderr, "  idle pass %.2f s, rsync -an %.2f s, find %.2f s\n", idle.back().client.seconds,
                 rsyncN.back(), find.back());
  }
  result.idle = Summarise(idle);
  if (!idleBefore.empty()) result.idleBefore = Summarise(idleBefore);
  result.rsyncN = Median(rsyncN);
  result.find = Median(find);
  return result;
}

std::vector<int64_t> ParseSizes(const std::string& text) {
  std::vector<int64_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const long long size = std::atoll(item.c_str());
    if (size >= kFilesPerFolder) sizes.push_back(size / kFilesPerFolder * kFilesPerFolder);
  }
  return sizes;
}

void Print(const std::vector<SizeResult>& results) {
  std::printf("\nidle pass (median)\n%9s %8s %8s %8s %7s %7s %9s %9s %9s %9s %10s\n", "entries", "vessa s", "rsync-an",
              "find", "x rsync", "x find", "client cs", "server cs", "client MB", "server MB", "us/entry");
  for (const SizeResult& r : results) {
    const Figures& f = r.idle;
    std::printf("%9lld %8.2f %8.2f %8.2f %7.2f %7.2f %9.2f %9.2f %9.1f %9.1f %10.2f %s\n",
                static_cast<long long>(r.entries), f.wall, r.rsyncN, r.find, f.wall / std::max(r.rsyncN, 1e-9),
                f.wall / std::max(r.find, 1e-9), f.clientCore, f.serverCore, f.clientPeakMiB, f.serverPeakMiB,
                f.wall / static_cast<double>(r.entries) * 1e6, f.ok ? "" : "(a run failed)");
    const Figures& b = r.idleBefore;
    if (b.wall > 0) {
      std::printf("%9s %8.2f %26s %9.2f %9.2f %9.1f %9.1f %10.2f (before: %.2fx rsync -an)\n", "before", b.wall, "",
                  b.clientCore, b.serverCore, b.clientPeakMiB, b.serverPeakMiB,
                  b.wall / static_cast<double>(r.entries) * 1e6, b.wall / std::max(r.rsyncN, 1e-9));
    }
  }
  std::printf("\nfirst upload (one run)\n%9s %8s %12s %7s %9s %9s %9s %9s %10s\n", "entries", "vessa s",
              "rsync-fsync", "ratio", "client cs", "server cs", "client MB", "server MB", "us/entry");
  for (const SizeResult& r : results) {
    if (!r.uploaded) continue;
    const Figures& f = r.upload;
    std::printf("%9lld %8.2f %12.2f %7.2f %9.2f %9.2f %9.1f %9.1f %10.2f %s\n", static_cast<long long>(r.entries),
                f.wall, r.rsyncFsync, f.wall / std::max(r.rsyncFsync, 1e-9), f.clientCore, f.serverCore,
                f.clientPeakMiB, f.serverPeakMiB, f.wall / static_cast<double>(r.entries) * 1e6,
                f.ok ? "" : "(failed)");
  }
}

void PrintTargets(const std::vector<SizeResult>& results) {
  std::map<int64_t, const SizeResult*> byFiles;
  for (const SizeResult& r : results) byFiles[r.entries / (kFilesPerFolder + 1) * kFilesPerFolder] = &r;
  const auto line = [](const std::string& text, double value, double limit) {
    std::printf("%-56s %8.2f <= %-6.1f %s\n", text.c_str(), value, limit, value <= limit ? "met" : "not met");
  };
  std::printf("\ntargets\n");
  const auto hundred = byFiles.find(100000);
  if (hundred != byFiles.end() && hundred->second->idle.ok) {
    const SizeResult& r = *hundred->second;
    line("idle pass over 100 000 files vs rsync -an (wall)", r.idle.wall / r.rsyncN, 1.5);
    line("client peak RSS at 100 000 files (MiB)", r.idle.clientPeakMiB, 100);
    line("service peak RSS at 100 000 files (MiB)", r.idle.serverPeakMiB, 150);
    if (r.uploaded) line("first upload of 100 000 files vs rsync -a --fsync", r.upload.wall / r.rsyncFsync, 4);
  }
  const auto million = byFiles.find(1000000);
  if (million != byFiles.end() && hundred != byFiles.end() && million->second->idle.ok) {
    const SizeResult& m = *million->second;
    const SizeResult& h = *hundred->second;
    const double perEntryM = m.idle.wall / static_cast<double>(m.entries);
    const double perEntryH = h.idle.wall / static_cast<double>(h.entries);
    line("idle pass per entry, 1 000 000 vs 100 000 files", perEntryM / perEntryH, 1.3);
    line("client peak RSS at 1 000 000 files (MiB)", m.idle.clientPeakMiB, 800);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "10000,100000";
  int reps = 3;
  int64_t uploadUpTo = 100000;
  std::string keepIn;
  ParseBenchOptions(argc, argv, "First uploads and idle passes over many small entries beside rsync and find.",
                    {{"--sizes", "N,...", "the numbers of files (10000,100000)", [&](const std::string& v) { sizes = v; }},
                     {"--reps", "N", "runs of each case (3)", [&](const std::string& v) { reps = std::max(1, std::atoi(v.c_str())); }},
                     {"--upload-up-to", "N", "the largest size uploaded by vessa-sync (100000)", [&](const std::string& v) { uploadUpTo = std::atoll(v.c_str()); }},
                     {"--keep-in", "DIR", "keeps each size's state in DIR/<files>", [&](const std::string& v) { keepIn = v; }},
                     {"--before-sync-program", "PATH", "an earlier vessa-sync's idle passes beside", [&](const std::string& v) { beforeSync = v; }}});
  std::vector<SizeResult> results;
  for (const int64_t files : ParseSizes(sizes)) results.push_back(MeasureSize(files, reps, uploadUpTo, keepIn));
  Print(results);
  PrintTargets(results);
  return 0;
}
