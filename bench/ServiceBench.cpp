// vessa-service under many clients, in its three forms side by side:
//   embedded   one process on its data folder (SQLite and chunk files)
//   scaled-1   one instance on PostgreSQL and radosgw
//   scaled-3   three instances on PostgreSQL and radosgw behind HAProxy
// For each form and each number of clients (8 and 32 by default, of 8
// accounts), every client uploads new files (64 KiB, --file-kib) for a while and lists
// its folder after every fourth one. Per run: requests per second, p50 and
// p99 of each call kind, core-seconds of every engine process (instances,
// PostgreSQL, Ceph, HAProxy) per uploaded MiB, and their resident sizes.
// Then the cost of listing an account of 10 000 entries, and, with
// --kill-every S, the scaled-3 form with an instance killed (and brought
// back) every S seconds: every file a client saw stored must be listed.
// Medians of --reps runs; the scaled forms' costs against the embedded one.
//
// vessa_bench_service [--clients 8,32] [--seconds 10] [--reps 3] [--forms embedded,scaled-1,scaled-3]
//                     [--listing-entries 10000] [--file-kib 64] [--kill-every 0]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchProcess.h"
#include "foundation/Format.h"
#include "tests/e2e/engine/ScaledForm.h"
#include "tests/e2e/engine/ServiceProcess.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ServiceCalls.h"
#include "tests/support/TempDir.h"

namespace {

// Client i writes to account i mod 8, so 32 clients give each account four writers.
constexpr int kAccounts = 8;
// A listing follows files 3, 7, 11 and so on, where file % 4 == 3.
constexpr int kListEvery = 4;
// The only process names SampleEngines counts; any name beginning "postgres" is folded into
// "postgres" first.
const char* const kEngineNames[] = {"vessa-service", "postgres", "radosgw", "ceph-osd", "ceph-mon", "haproxy"};

// Defaults the command line in main overrides; killEvery 0 leaves out the killing runs.
struct Settings {
  std::vector<int> clients = {8, 32};
  int seconds = 10;
  int reps = 3;
  std::vector<std::string> forms = {"embedded", "scaled-1", "scaled-3"};
  int listingEntries = 10000;
  int killEvery = 0;
  std::size_t fileBytes = 64 * 1024;
};

// Splits on commas and drops empty items, so "8,,32," gives {8, 32}.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// The engines' CPU time and resident sizes, read from /proc: this program's
// descendants (the instances, Ceph's daemons, HAProxy) and PostgreSQL's
// postmaster with its sessions, whatever else runs on the machine.
struct EngineSample {
  std::map<std::string, double> coreSeconds;  // per engine, its processes together
  std::map<std::string, double> rssMiB;       // per engine: the largest process
  double Total() const {
    double total = 0;
    for (const auto& [engine, seconds] : coreSeconds) total += seconds;
    return total;
  }
};

struct ProcessInfo {
  pid_t parent = 0;
  std::string comm;
  double coreSeconds = 0;  // its own and its waited-for children's
  double rssMiB = 0;
};

// Reads /proc/<pid>/stat for every process, keyed by pid.
std::map<pid_t, ProcessInfo> Processes() {
  std::map<pid_t, ProcessInfo> processes;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* proc = opendir("/proc");
  if (!proc) return processes;
  while (dirent* item = readdir(proc)) {
    // Only directories whose names start with a digit are processes.
    if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + item->d_name;
    std::ifstream statFile(base + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The name lies between the first '(' and the last ')', since a name may itself hold
    // parentheses or spaces.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    // A process that exited after readdir yields an empty line and is skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessInfo info;
    info.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields are counted from 3, the state after the name: 4 is the parent pid, 14 to 17 are user,
    // system and waited-for children's times in clock ticks, 24 is the resident size in pages; 250
    // ticks at 100 per second add 2.5 core-seconds.
    for (int index = 3; fields >> field && index <= 24; ++index) {
      if (index == 4) info.parent = static_cast<pid_t>(std::atol(field.c_str()));
      if (index >= 14 && index <= 17) info.coreSeconds += std::atof(field.c_str()) / tick;
      // Pages times the page size, divided by 1 048 576, gives MiB.
      if (index == 24) info.rssMiB = std::atof(field.c_str()) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576;
    }
    processes[static_cast<pid_t>(std::atol(item->d_name))] = info;
  }
  closedir(proc);
  return processes;
}

EngineSample SampleEngines() {
  const std::map<pid_t, ProcessInfo> processes = Processes();
  const pid_t postgres = TestPostgres().Pid();
  // A process counts if walking parent links reaches this program or the PostgreSQL postmaster
  // within 16 steps; the walk stops at pid 1 or at a parent no longer listed.
  const auto ours = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
      if (pid == getpid() || pid == postgres) return true;
      const auto found = processes.find(pid);
      if (found == processes.end()) return false;
      pid = found->second.parent;
    }
    return false;
  };
  EngineSample sample;
  for (const auto& [pid, info] : processes) {
    // This program's own CPU time is never counted as an engine's.
    if (pid == getpid() || !ours(pid)) continue;
    // PostgreSQL's sessions and helpers name themselves "postgres: ...".
    const std::string engine = info.comm.rfind("postgres", 0) == 0 ? "postgres" : info.comm;
    if (std::find(std::begin(kEngineNames), std::end(kEngineNames), engine) == std::end(kEngineNames)) continue;
    sample.coreSeconds[engine] += info.coreSeconds;
    // Core-seconds add up over all of an engine's processes, while resident size keeps only its
    // largest.
    sample.rssMiB[engine] = std::max(sample.rssMiB[engine], info.rssMiB);
  }
  return sample;
}

// One form of the service, started, with its accounts.
class Form {
 public:
  // "embedded" gives one ServiceProcess, "scaled-1" one scaled instance, and any other name three
  // instances.
  Form(const std::string& name, const std::string& folder) : name_(name) {
    if (name == "embedded") {
      process_ = std::make_unique<ServiceProcess>(folder);
    } else {
      scaled_ = std::make_unique<ScaledService>(folder, name == "scaled-1" ? 1 : 3);
    }
  }

  // Adds the eight load accounts and "big", which ListingCost fills; any failed admin call fails
  // Start.
  bool Start() {
    // Exactly one of process_ and scaled_ is set, so which pointer exists picks the form.
    if (process_ ? !process_->Start() : !scaled_->Start({})) return false;
    for (int i = 0; i < kAccounts; ++i) {
      if (Admin({"adduser", Account(i), "pw"}) != 0) return false;
    }
    return Admin({"adduser", "big", "pw"}) == 0;
  }

  std::string LoginUrl() const {
    const int port = process_ ? process_->Port() : scaled_->Port();
    return "http://127.0.0.1:" + std::to_string(port) + "/vorportal/LoginServlet";
  }
  static std::string Account(int i) { return "user" + std::to_string(i); }
  // Null for the embedded form; LoadRun calls it only when killing, which main asks for only on
  // scaled-3.
  ScaledService* scaled() { return scaled_.get(); }
  const std::string& name() const { return name_; }

 private:
  int Admin(const std::vector<std::string>& args) {
    return process_ ? process_->Admin(args) : scaled_->Admin(args, nullptr);
  }

  std::string name_;
  std::unique_ptr<ServiceProcess> process_;
  std::unique_ptr<ScaledService> scaled_;
};

// The calls of one run, by kind.
class CallLog {
 public:
  // Called from every client thread, hence the lock; durations are stored in milliseconds.
  void Add(const char* call, std::chrono::nanoseconds took) {
    std::lock_guard<std::mutex> guard(mutex_);
    millis_[call].push_back(took.count() / 1e6);
  }
  std::size_t Count() const {
    // Reads without the lock; LoadRun calls it only after every client thread has joined.
    std::size_t count = 0;
    for (const auto& [call, times] : millis_) count += times.size();
    return count;
  }
  // "p50/p99" of a kind in ms.
  std::string Percentiles(const std::string& call) {
    // A kind with no calls shows "-".
    auto found = millis_.find(call);
    if (found == millis_.end() || found->second.empty()) return "-";
    std::vector<double>& times = found->second;
    // Sorts the stored times in place.
    std::sort(times.begin(), times.end());
    // Nearest rank clamped to the last element: with 200 samples p50 is index 100 and p99 index
    // 198; with one sample both are index 0.
    const auto at = [&](double share) { return times[std::min(times.size() - 1, std::size_t(share * times.size()))]; };
    char text[64];
    std::snprintf(text, sizeof text, "%.1f/%.1f", at(0.50), at(0.99));
    return text;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> millis_;
};

// Figures of one LoadRun; lost is -1 when an account could not be listed for the check.
struct RunResult {
  double requestsPerSecond = 0;
  double coreMsPerMiB = 0;
  std::map<std::string, double> engineMsPerMiB;  // the same, engine by engine
  std::map<std::string, std::string> percentiles;
  int failures = 0;
  int lost = 0;
  EngineSample after;
};

// One client's loop: new files until `stop`, a listing after every fourth.
void ClientLoop(const std::string& loginUrl, int index, int run, std::size_t fileBytes, const std::atomic<bool>& stop,
                CallLog& calls, std::atomic<int64_t>& uploaded, std::atomic<int>& failures,
                std::vector<std::string>& stored) {
  ServiceClient client;
  client.user = Form::Account(index % kAccounts);
  client.password = "pw";
  std::string error;
  if (!ConnectClient(loginUrl, "bench-" + std::to_string(index), client, error)) {
    ++failures;
    return;
  }
  // The seed differs per client and run, so each upload carries new content.
  std::mt19937 random(static_cast<unsigned>(index * 7919 + run));
  const CallObserver observe = [&](const char* call, std::chrono::nanoseconds took) { calls.Add(call, took); };
  // stop is checked once per file, so a client finishes its current upload and listing after stop
  // is set.
  for (int file = 0; !stop; ++file) {
    const std::string path =
        client.root + "/r" + std::to_string(run) + "-c" + std::to_string(index) + "-" + std::to_string(file);
    const ClientFile described = DescribeFile(path, TestBytes(fileBytes, static_cast<unsigned>(random())));
    // Only the answer "all_chunk_exist" counts as stored; only those paths are checked by
    // LostFiles and only their bytes enter the per-MiB cost.
    if (UploadFile(client, described, nullptr, false, nullptr, observe) == "all_chunk_exist") {
      uploaded += static_cast<int64_t>(fileBytes);
      stored.push_back(path);
    } else {
      ++failures;
    }
    // Timed here because GetList is called directly, not through the observer that times the
    // upload calls.
    if (file % kListEvery == kListEvery - 1) {
      CBack::FileMap files;
      std::string result;
      const auto start = std::chrono::steady_clock::now();
      if (client.back.GetList(client.root, result, files) != 1) ++failures;
      calls.Add("file_list", std::chrono::steady_clock::now() - start);
    }
  }
}

// Files a client saw stored that its account's listing lacks.
int LostFiles(const std::string& loginUrl, int accounts, const std::vector<std::vector<std::string>>& stored) {
  int lost = 0;
  for (int account = 0; account < accounts; ++account) {
    ServiceClient client;
    client.user = Form::Account(account);
    client.password = "pw";
    std::string error;
    CBack::FileMap files;
    std::string result;
    if (!ConnectClient(loginUrl, "bench-check", client, error) || client.back.GetList(client.root, result, files) != 1) {
      // -1 when an account cannot be listed; PrintRow counts that as a million lost.
      return -1;
    }
    // Client c wrote to account c mod kAccounts, so stepping by kAccounts from the account index
    // visits each client of that account.
    for (std::size_t c = account; c < stored.size(); c += kAccounts) {
      for (const std::string& path : stored[c]) lost += files.count(path) ? 0 : 1;
    }
  }
  return lost;
}

// Starts one thread per client and sleeps second by second; when killing, every killEvery seconds
// it kills and restarts a random scaled instance. Engines are sampled before the start and after
// the join, and the difference over the uploaded MiB gives the cost.
RunResult LoadRun(Form& form, int clients, int run, const Settings& settings, bool killing) {
  CallLog calls;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> uploaded{0};
  std::atomic<int> failures{0};
  // One vector per client, each written only by its own thread, so no lock is needed.
  std::vector<std::vector<std::string>> stored(clients);
  const EngineSample before = SampleEngines();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(ClientLoop, form.LoginUrl(), i, run, settings.fileBytes, std::cref(stop), std::ref(calls),
                         std::ref(uploaded), std::ref(failures), std::ref(stored[i]));
  }
  std::mt19937 random(static_cast<unsigned>(run));
  for (int second = 1; second <= settings.seconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // With killEvery 3 and 10 seconds, instances die at seconds 3, 6 and 9.
    if (killing && second % settings.killEvery == 0) {
      const int victim = static_cast<int>(random() % form.scaled()->Instances());
      form.scaled()->KillInstance(victim);
      form.scaled()->RestartInstance(victim);
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  // Measured after the join, so uploads that finish after stop still count toward the elapsed
  // time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RunResult result;
  result.after = SampleEngines();
  result.requestsPerSecond = static_cast<double>(calls.Count()) / seconds;
  const double mib = static_cast<double>(uploaded.load()) / (1024 * 1024);
  // 12 core-seconds over 600 MiB give 20 core-ms per MiB; with nothing uploaded the cost stays 0.
  result.coreMsPerMiB = mib > 0 ? (result.after.Total() - before.Total()) * 1000 / mib : 0;
  for (const auto& [engine, seconds] : result.after.coreSeconds) {
    const auto earlier = before.coreSeconds.find(engine);
    // An engine absent from the earlier sample counts from zero.
    const double used = seconds - (earlier == before.coreSeconds.end() ? 0 : earlier->second);
    if (mib > 0) result.engineMsPerMiB[engine] = used * 1000 / mib;
  }
  for (const char* call : {"upload_file", "upload_chunk", "chunk_uploaded", "file_list"}) {
    result.percentiles[call] = calls.Percentiles(call);
  }
  result.failures = failures;
  // Only the first min(clients, 8) accounts had writers.
  result.lost = LostFiles(form.LoginUrl(), std::min(clients, kAccounts), stored);
  return result;
}

// -1 in both marks a listing that could not be measured.
struct ListingFigures {
  double coreMs = -1;  // of the engines, per listing
  double wallMs = -1;  // per listing, as the client waits for it
};

// What one listing of an account of `entries` files costs (median of `reps`
// runs of 5 listings).
ListingFigures ListingCost(Form& form, int entries, int reps) {
  ServiceClient client;
  client.user = "big";
  client.password = "pw";
  std::string error;
  // Any failed connect, upload or short listing returns the -1 defaults.
  if (!ConnectClient(form.LoginUrl(), "bench-big", client, error)) return {};
  // One content for every file: after the first, each is one call.
  const std::string content = TestBytes(64, 1);
  for (int i = 0; i < entries; ++i) {
    const ClientFile file = DescribeFile(client.root + "/f" + std::to_string(i), content);
    if (UploadFile(client, file) != "all_chunk_exist") return {};
  }
  std::vector<double> costs, walls;
  for (int rep = 0; rep < reps; ++rep) {
    const double before = SampleEngines().Total();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      CBack::FileMap files;
      std::string result;
      // Five listings per rep, each required to hold at least `entries` files.
      if (client.back.GetList(client.root, result, files) != 1 || static_cast<int>(files.size()) < entries) return {};
    }
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 5);
    // Engine core time over the five listings, divided into ms per listing.
    costs.push_back((SampleEngines().Total() - before) * 1000 / 5);
  }
  return {bench::Median(costs), bench::Median(walls)};
}

// With `killing`, the core-seconds are not shown: a killed instance takes
// its own with it.
void PrintRow(const std::string& label, int clients, const std::vector<RunResult>& runs, bool killing = false) {
  std::vector<double> rates, costs;
  int failures = 0, lost = 0;
  for (const RunResult& run : runs) {
    rates.push_back(run.requestsPerSecond);
    costs.push_back(run.coreMsPerMiB);
    failures += run.failures;
    // A failed check adds a million so it cannot read as zero lost.
    lost += run.lost < 0 ? 1000000 : run.lost;
  }
  // Rates and costs are medians over the runs; the percentiles, per-engine costs and resident
  // sizes shown come from the last run only.
  const RunResult& last = runs.back();
  const std::string cost = killing ? "-" : StrFormat("%.1f", bench::Median(costs));
  std::printf("%-10s %7d %8.0f %13s %13s %15s %11s %11s %8d %5d\n", label.c_str(), clients, bench::Median(rates),
              last.percentiles.at("upload_file").c_str(), last.percentiles.at("upload_chunk").c_str(),
              last.percentiles.at("chunk_uploaded").c_str(), last.percentiles.at("file_list").c_str(),
              cost.c_str(), failures, lost);
  if (killing) return;
  std::printf("           core-ms/MiB by engine:");
  for (const auto& [engine, ms] : last.engineMsPerMiB) std::printf(" %s %.1f", engine.c_str(), ms);
  std::printf("\n           resident MiB:");
  for (const auto& [engine, mib] : last.after.rssMiB) std::printf(" %s %.0f", engine.c_str(), mib);
  std::printf("\n");
}

double MedianCost(const std::vector<RunResult>& runs) {
  std::vector<double> costs;
  for (const RunResult& run : runs) costs.push_back(run.coreMsPerMiB);
  return bench::Median(costs);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  ParseBenchOptions(
      argc, argv, "vessa-service under concurrent clients: embedded, one scaled instance, three behind HAProxy.",
      {
          {"--clients", "N,...", "concurrent clients per run (8,32)",
           [&](const std::string& v) {
             settings.clients.clear();
             for (const std::string& item : SplitList(v)) settings.clients.push_back(std::stoi(item));
           }},
          {"--seconds", "S", "length of each run (10)", [&](const std::string& v) { settings.seconds = std::stoi(v); }},
          {"--reps", "N", "runs of each case (3)", [&](const std::string& v) { settings.reps = std::stoi(v); }},
          {"--forms", "NAME,...", "embedded,scaled-1,scaled-3", [&](const std::string& v) { settings.forms = SplitList(v); }},
          {"--listing-entries", "N", "entries of the listed account (10000)",
           [&](const std::string& v) { settings.listingEntries = std::stoi(v); }},
          {"--file-kib", "N", "size of each uploaded file in KiB (64)",
           [&](const std::string& v) { settings.fileBytes = std::stoul(v) * 1024; }},
          {"--kill-every", "S", "also run scaled-3 killing an instance every S s (0: no)",
           [&](const std::string& v) { settings.killEvery = std::stoi(v); }},
      });
  // Ignored so that writing to a socket a killed instance closed fails as an error instead of
  // ending the program.
  signal(SIGPIPE, SIG_IGN);
  TempDir dir("vessa-bench-service");
  std::map<std::string, double> uploadCost;
  std::map<std::string, ListingFigures> listingCost;
  int failures = 0;
  std::printf("%-10s %7s %8s %13s %13s %15s %11s %11s %8s %5s\n", "form", "clients", "req/s", "upload_file",
              "upload_chunk", "chunk_uploaded", "file_list", "core-ms/MiB", "failures", "lost");
  std::printf("%-10s %7s %8s %13s %13s %15s %11s\n", "", "", "", "p50/p99 ms", "p50/p99 ms", "p50/p99 ms", "p50/p99 ms");
  for (const std::string& name : settings.forms) {
    // Each form runs in its own folder below the temporary one.
    Form form(name, dir / name);
    if (!form.Start()) {
      std::fprintf(stderr, "the %s form did not start\n", name.c_str());
      return 1;
    }
    for (int clients : settings.clients) {
      std::vector<RunResult> runs;
      for (int rep = 0; rep < settings.reps; ++rep) runs.push_back(LoadRun(form, clients, rep, settings, false));
      PrintRow(name, clients, runs);
      // Keeps the largest median cost over the client counts, which the targets below compare.
      uploadCost[name] = std::max(uploadCost[name], MedianCost(runs));
      // Each run adds its failed calls plus one if its lost count is not zero.
      for (const RunResult& run : runs) failures += run.failures + (run.lost != 0);
    }
    // The listing account is filled after the load runs, on the same started form.
    listingCost[name] = ListingCost(form, settings.listingEntries, settings.reps);
    if (name == "scaled-3" && settings.killEvery > 0) {
      std::vector<RunResult> runs;
      for (int rep = 0; rep < settings.reps; ++rep) {
        // Run numbers from 100 give file names and kill choices apart from the plain runs'.
        runs.push_back(LoadRun(form, settings.clients.back(), 100 + rep, settings, true));
      }
      PrintRow("killing", settings.clients.back(), runs, true);
      int lost = 0;
      for (const RunResult& run : runs) lost += run.lost;
      std::printf("instances killed every %d s: %d files seen stored but not listed\n", settings.killEvery, lost);
      failures += lost != 0;
    }
  }
  std::printf("\nlisting of %d entries, each (core-ms of the engines / ms the client waits):", settings.listingEntries);
  for (const auto& [name, cost] : listingCost) std::printf("  %s %.1f / %.1f", name.c_str(), cost.coreMs, cost.wallMs);
  std::printf("\n\ntargets (the most of the client counts; scaled against embedded)\n");
  if (uploadCost.count("embedded")) {
    for (const auto& [name, cost] : uploadCost) {
      if (name == "embedded") continue;
      // 30 against 20 core-ms per MiB gives 1.50x, within the 2.0 bound.
      const double upload = cost / uploadCost["embedded"];
      const double listing = listingCost[name].coreMs / listingCost["embedded"].coreMs;
      std::printf("%-9s core-s per uploaded MiB  %5.2fx <= 2.0  %s\n", name.c_str(), upload,
                  upload <= 2.0 ? "met" : "NOT met");
      std::printf("%-9s core-s per listing       %5.2fx <= 2.0  %s\n", name.c_str(), listing,
                  listing <= 2.0 ? "met" : "NOT met");
    }
  }
  // Counts failed calls and runs with lost files over every form.
  std::printf("no call failed while every instance lived, no file lost while they died: %s\n",
              failures == 0 ? "met" : "NOT met");
  // Returns 0 even when a target is not met; only a form that fails to start exits with 1.
  return 0;
}
