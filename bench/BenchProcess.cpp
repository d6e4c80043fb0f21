/*
 * Runs child programs and measures them. Process::Start spawns a child with its output sent to
 * /dev/null and records the start time. Process::Stop can signal the child, then reaps it with
 * wait4 for wall seconds, exit status, core-seconds and peak resident size. VessaService and
 * RsyncDaemon each take a free loopback port, start their server on it, poll until it accepts
 * connections, and stop it with SIGTERM. The remaining helpers drop cached pages, recreate folders
 * and take medians.
 */
#include "bench/BenchProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace bench {

namespace {

namespace fs = std::filesystem;

// Steady clock, in seconds. Only differences between two readings are meaningful.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double CoreSeconds(const rusage& usage) {
  // tv_usec is in microseconds, so 1 s and 500000 us give 1.5.
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// Kills and reaps a child that is still running, so no server outlives its owner.
Process::~Process() {
  if (pid_ > 0) Stop(SIGKILL);
}

bool Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& added) {
  // The added entries precede the inherited ones. A variable set in both places appears twice,
  // with the added entry first.
  std::vector<std::string> environment = added;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers. The strings stay alive until it returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 of the child are reopened on /dev/null. Standard input is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the measured seconds include the spawn itself.
  start_ = Now();
  const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn, pid_ is reset so that Stop and the destructor do nothing.
  if (error != 0) pid_ = -1;
  return pid_ > 0;
}

Usage Process::Stop(int signal) {
  Usage usage;
  if (pid_ <= 0) return usage;
  // A signal of 0 only waits for the child to end on its own.
  if (signal != 0) kill(pid_, signal);
  int status = 0;
  rusage resources{};
  // If wait4 fails, the usage keeps status -1 and zeros. pid_ is cleared either way.
  if (wait4(pid_, &status, 0, &resources) == pid_) {
    usage.seconds = Now() - start_;
    // A child ended by a signal reports status -1, and that includes a server stopped with
    // SIGTERM.
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usage.coreSeconds = CoreSeconds(resources);
    // On Linux, ru_maxrss is in kilobytes.
    usage.peakKiB = resources.ru_maxrss;
  }
  pid_ = -1;
  return usage;
}

Usage Run(const std::vector<std::string>& argv, const std::vector<std::string>& added) {
  Process process;
  // A child that could not start yields the default Usage, whose status is -1.
  if (!process.Start(argv, added)) return {};
  return process.Stop();
}

// Binding to port 0 lets the kernel pick a port, which is read back before the socket is closed.
// The result is 0 if socket, bind or getsockname fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool WaitUntilAccepting(int port) {
  // There are 200 attempts 25 ms apart, about 5 s in all, before giving up.
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void DropCache(const std::vector<std::string>& folders) {
  ::sync();
  for (const std::string& folder : folders) {
    std::error_code error;
    // With the error_code forms, an unreadable folder ends its own walk without throwing, and the
    // other folders are still visited.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
      if (!it->is_regular_file()) continue;
      const int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // An offset and length of 0 cover the whole file.
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
  }
}

void Recreate(const std::string& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

// values is taken by value, so the caller's vector stays unsorted. For example, {3,1,2} gives 2,
// {4,1,3,2} gives (2+3)/2 = 2.5, and an empty vector gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool VessaService::Create() {
  fs::create_directories(data_);
  // init must succeed before adduser runs, and the && skips adduser when it fails.
  return Run({program_, "--data", data_, "init"}).status == 0 &&
         Run({program_, "--data", data_, "adduser", kUser, kPassword}).status == 0;
}

bool VessaService::Start() {
  // A new port is picked on every Start.
  port_ = FreePort();
  return process_.Start({program_, "--data", data_, "serve", "--port", std::to_string(port_)}) &&
         WaitUntilAccepting(port_);
}

Usage VessaService::Stop() { return process_.Stop(SIGTERM); }

std::string VessaService::AuthUrl(int port) const {
  return "http://127.0.0.1:" + std::to_string(port > 0 ? port : port_) + "/vorportal/LoginServlet";
}

std::size_t VessaService::LoggedRequests() const {
  std::ifstream log(data_ + "/service.log");
  std::size_t requests = 0;
  // Counts the lines that hold the marker. A missing log yields 0.
  for (std::string line; std::getline(log, line);) requests += line.find("CHttpFront::Request") != std::string::npos;
  return requests;
}

Usage RunVessaSync(const std::string& program, const std::string& root, const std::string& home,
                   const VessaService& service, const std::string& host, int lanes, int viaPort) {
  // The XDG folders are created first, under the client's own HOME.
  for (const char* sub : {"config", "state", "runtime", "cache"}) fs::create_directories(home + "/" + sub);
  std::vector<std::string> argv = {program, "--root", root, "--user", kUser, "--host-name", host,
                                   "--auth-server", service.AuthUrl(viaPort), "--once", "--yes", "--log-level", "2"};
  // Lanes of 0 or fewer leave the flag out.
  if (lanes > 0) {
    argv.push_back("--lanes");
    argv.push_back(std::to_string(lanes));
  }
  return Run(argv, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state",
                    "XDG_RUNTIME_DIR=" + home + "/runtime", "XDG_CACHE_HOME=" + home + "/cache",
                    "VESSA_PASSWORD=" + std::string(kPassword)});
}

RsyncDaemon::RsyncDaemon(const std::string& folder, const std::string& module) : config_(folder + "/rsyncd.conf") {
  fs::create_directories(folder);
  // The config carries the current uid and gid, and the module path is `module`.
  std::ofstream(config_) << "use chroot = no\nuid = " << getuid() << "\ngid = " << getgid()
                         << "\n[bench]\n  path = " << module << "\n  read only = no\n";
}

bool RsyncDaemon::Start() {
  port_ = FreePort();
  // --no-detach keeps the daemon as the direct child, so Stop can signal and reap it.
  return process_.Start({"rsync", "--daemon", "--no-detach", "--config=" + config_, "--port=" + std::to_string(port_)}) &&
         WaitUntilAccepting(port_);
}

Usage RsyncDaemon::Stop() { return process_.Stop(SIGTERM); }

std::string RsyncDaemon::Url(int port) const {
  return "rsync://127.0.0.1:" + std::to_string(port > 0 ? port : port_) + "/bench/";
}

}  // namespace bench
