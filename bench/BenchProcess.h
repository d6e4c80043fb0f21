#pragma once
// What the process-level benchmarks share: child programs with their wall
// time, core-seconds (children included) and peak resident size; a
// vessa-service on a free loopback port; vessa-sync --once with a HOME of
// its own; an rsync daemon; the page cache of a tree dropped.
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw";

struct Usage {
  int status = -1;
  double seconds = 0;
  double coreSeconds = 0;
  long peakKiB = 0;
};

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();
  // Starts `argv` (looked up in PATH) with `added` before the environment;
  // its output goes to /dev/null.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& added = {});
  // Waits for the end (after `signal`, when one is given).
  Usage Stop(int signal = 0);

 private:
  pid_t pid_ = -1;
  double start_ = 0;
};

// Runs `argv` to its end.
Usage Run(const std::vector<std::string>& argv, const std::vector<std::string>& added = {});

int FreePort();
bool WaitUntilAccepting(int port);

// Writes dirty pages out, then asks the kernel to forget the clean pages of
// every file below the folders (no privilege needed, unlike drop_caches).
void DropCache(const std::vector<std::string>& folders);
void Recreate(const std::string& folder);
double Median(std::vector<double> values);

// vessa-service over a data folder, with the bench account.
class VessaService {
 public:
  VessaService(std::string data, std::string program) : data_(std::move(data)), program_(std::move(program)) {}
  // A new data folder with the account.
  bool Create();
  bool Start();
  Usage Stop();
  int Port() const { return port_; }
  // The login page; on `port` (a relay in front of the service) when given.
  std::string AuthUrl(int port = 0) const;
  const std::string& Data() const { return data_; }
  // The requests the service has logged so far (in all its runs on data()).
  std::size_t LoggedRequests() const;

 private:
  std::string data_;
  std::string program_;
  Process process_;
  int port_ = 0;
};

// vessa-sync --once --yes with a HOME of its own; `root` holds the user
// folder; `lanes` > 0 is passed on; `viaPort`, when given, is a relay in
// front of the service that the client logs in through.
Usage RunVessaSync(const std::string& program, const std::string& root, const std::string& home,
                   const VessaService& service, const std::string& host, int lanes, int viaPort = 0);

class RsyncDaemon {
 public:
  // A daemon whose module "bench" is `module`; its files live in `folder`.
  RsyncDaemon(const std::string& folder, const std::string& module);
  bool Start();
  Usage Stop();
  int Port() const { return port_; }
  // The module's URL; on `port` (a relay in front of the daemon) when given.
  std::string Url(int port = 0) const;

 private:
  std::string config_;
  Process process_;
  int port_ = 0;
};

}  // namespace bench
