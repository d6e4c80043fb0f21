/*
 * Starts, waits for and stops helper processes with posix_spawnp, and finds loopback ports and
 * program paths for them. Children get this process's environment. StopHelper, StopHelperWithin
 * and RunLogged each wait for the child once it ends, so it is reaped.
 */
#include "tests/support/Spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

pid_t SpawnAnnouncing(const std::vector<std::string>& args, int lineFd, int timeoutMs, std::string& line) {
  line.clear();
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends from leaking into the child. The dup2 onto lineFd makes a copy
  // without the flag, so in the child only lineFd reaches the pipe.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], lineFd);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so the child is the only writer. read then returns 0 when the
  // child exits, and the loop stops without waiting out the timeout.
  close(pipeFds[1]);
  if (!spawned) {
    close(pipeFds[0]);
    return -1;
  }
  std::string announced;
  pollfd ready{pipeFds[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, timeoutMs) == 1 && read(pipeFds[0], &c, 1) == 1 && c != '\n') announced += c;
  close(pipeFds[0]);
  // A line cut short by a timeout or by end of file has no '\n', so it is dropped and line stays
  // empty.
  if (c == '\n') line = announced;
  return pid;
}

void StopHelper(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // This waits with no time limit, so a helper that ignores SIGTERM blocks here. StopHelperWithin
  // does not.
  waitpid(pid, &status, 0);
}

pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The order matters: the log file is first opened as standard output, and only then is it copied
  // onto standard error.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return spawned ? pid : -1;
}

namespace {

// True once the child ended within `timeoutMs`, its wait status in `status`.
bool EndedWithin(pid_t pid, int timeoutMs, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // waitpid returns 0 while the child still runs. Polling every 20 ms lets the deadline be checked
  // between tries.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int RunLogged(const std::vector<std::string>& args, const std::string& logPath, int timeoutMs) {
  const pid_t pid = SpawnLogged(args, logPath);
  if (pid <= 0) return -1;
  int status = 0;
  if (!EndedWithin(pid, timeoutMs, status)) {
    // On a timeout the child is killed and reaped, and -1 is returned whatever its status.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // A death by signal also gives -1, so only a normal exit yields a code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void StopHelperWithin(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  if (EndedWithin(pid, graceMs, status)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

int FreeLoopbackPort() {
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The
  // result is 0 when either call fails.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

bool WaitForLoopbackPort(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A do-while makes at least one attempt even when timeoutMs is 0. Each attempt uses a new
  // socket.
  do {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  // /usr/sbin and /sbin are searched after PATH, so a match in PATH wins. Without PATH,
  // "/usr/bin:/bin" comes first.
  const std::string folders = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    // The last folder has no ':' after it, so find gives npos and min clamps it to the end. Empty
    // entries are skipped: "a::b" tries "a" and "b".
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    // After the last folder, start passes the end of the string, which ends the loop.
    start = end + 1;
  }
  return "";
}
