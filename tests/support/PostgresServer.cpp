/*
 * Runs a private PostgreSQL cluster for the tests. Start finds the programs, makes the cluster
 * with initdb, forks the watcher shell, then starts the server with pg_ctl, trying up to three
 * free ports. Every program runs through Tool in a forked child, as the postgres user under root,
 * its output appended to tools.log. running_ records whether the server was last seen up; Stop,
 * Resume, Pid and the destructor go by it.
 */
#include "tests/support/PostgresServer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr const char* kFallbackBinaries = "/usr/lib/postgresql/15/bin";
constexpr const char* kSuperuser = "vessa";

std::string BinaryFolder() {
  std::string folder;
  if (FILE* pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
    char line[512] = "";
    if (fgets(line, sizeof line, pipe)) folder = line;
    pclose(pipe);
  }
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) folder.pop_back();
  return std::filesystem::exists(folder + "/initdb") ? folder : kFallbackBinaries;
}

// A loopback port nobody listens on now (the system's choice for port 0).
int FreePort() {
  // Binding port 0 makes the system pick; the port is free only until another socket takes it, and
  // 0 comes back when bind or getsockname fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Who PostgreSQL runs as: ourselves, or "postgres" under root.
const passwd* ServerUser() { return ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr; }

}  // namespace

PostgresServer::~PostgresServer() {
  // A failed fast stop leaves running_ true, so the postmaster is killed; closing watchFd_ then
  // hands the watcher its EOF.
  if (running_ && !Stop("fast")) KillByPid();
  if (watchFd_ >= 0) ::close(watchFd_);
}

void PostgresServer::WatchForOurEnd() {
  const passwd* user = ServerUser();
  const std::string asServer = user ? "runuser -u " + std::string(user->pw_name) + " -- " : "";
  // The shell blocks in read until every copy of the pipe's write end is closed, which happens
  // when this process ends however it ends; then it stops the server immediately and removes the
  // folder.
  const std::string script = "read _; " + asServer + "'" + binaries_ + "/pg_ctl' -D '" + DataFolder() +
                             "' -m immediate stop >/dev/null 2>&1; rm -rf '" + dir_.path() + "'";
  int fds[2];
  // O_CLOEXEC keeps the write end out of programs later started through exec, which would
  // otherwise hold it open and delay the EOF.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);  // dup2 clears close-on-exec on the copy
    ::setsid();                    // apart from signals sent to the test's group
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  watchFd_ = fds[1];
}

bool PostgresServer::Tool(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words{binaries_ + "/" + name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string log = dir_ / "tools.log";
  const passwd* user = ServerUser();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // setgid must come before setuid, since a process that has left root can no longer change its
  // group; 126 and 127 mark a failed switch of user and a failed exec.
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (user && (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Under root the folder is handed to the postgres user first, since initdb and the server write
// there as that user; initdb's -N skips syncing its files.
bool PostgresServer::Start(std::string& error) {
  binaries_ = BinaryFolder();
  if (const passwd* user = ServerUser()) {
    if (::chown(dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      error = "cannot hand " + dir_.path() + " to the postgres user";
      return false;
    }
  }
  if (!Tool("initdb", {"-D", DataFolder(), "--no-locale", "-E", "UTF8", "--auth=trust", "-U", kSuperuser, "-N"})) {
    error = "initdb failed: " + ReadFile(dir_ / "tools.log");
    return false;
  }
  WatchForOurEnd();
  // A port found free may be taken before the server binds it: try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    if (StartOnPort(error)) return true;
  }
  return false;
}

bool PostgresServer::StartOnPort(std::string& error) {
  // fsync off: the tests' data need not outlive a machine crash, and
  // flushing every commit would slow them for nothing.
  const std::string options =
      "-p " + std::to_string(port_) + " -k " + dir_.path() + " -c listen_addresses=127.0.0.1 -c fsync=off";
  // -k puts the Unix socket in the temporary folder and -w makes pg_ctl wait until the server
  // accepts connections; running_ follows the outcome.
  running_ = Tool("pg_ctl", {"-D", DataFolder(), "-l", dir_ / "server.log", "-o", options, "-w", "start"});
  if (!running_) error = "pg_ctl start failed: " + ReadFile(dir_ / "server.log");
  return running_;
}

bool PostgresServer::Resume(std::string& error) { return StartOnPort(error); }

bool PostgresServer::Stop(const char* mode) {
  if (!running_) return true;
  running_ = !Tool("pg_ctl", {"-D", DataFolder(), "-m", mode, "-w", "stop"});
  return !running_;
}

// atol stops at the first newline, so only the process id on the file's first line is read.
pid_t PostgresServer::Pid() const {
  // The first line of postmaster.pid.
  return running_ ? static_cast<pid_t>(std::atol(ReadFile(DataFolder() + "/postmaster.pid").c_str())) : 0;
}

void PostgresServer::KillByPid() {
  // Ending the postmaster with SIGKILL leaves its children to notice and exit.
  const pid_t pid = Pid();
  // kill with 0 would signal the whole process group, the test included, so a missing or
  // unreadable pid file sends nothing.
  if (pid > 0) ::kill(pid, SIGKILL);
  running_ = false;
}

std::string PostgresServer::NewDatabase(std::string& error) {
  const std::string base = "postgresql://" + std::string(kSuperuser) + "@127.0.0.1:" + std::to_string(port_) + "/";
  // Names run test1, test2 and on; the counter moves even when creation fails, so no name is tried
  // twice.
  const std::string name = "test" + std::to_string(++databases_);
  PGconn* connection = PQconnectdb((base + "postgres").c_str());
  PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
  const bool made = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!made) error = std::string("CREATE DATABASE failed: ") + PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  return made ? base + name : "";
}

namespace {

std::string& TestServerStartError() {
  static std::string error;
  return error;
}

}  // namespace

bool TestsUsePostgres() {
  const char* engine = std::getenv("VESSA_TEST_DB");
  return engine && std::string(engine) == "postgresql";
}

PostgresServer& TestPostgres() {
  static PostgresServer server;
  // A function-local static runs Start exactly once, at the first call, even from several threads;
  // the server is destroyed at program exit.
  static const bool started = server.Start(TestServerStartError());
  (void)started;
  return server;
}

std::string NewTestDatabase(std::string& error) {
  PostgresServer& server = TestPostgres();
  if (!TestServerStartError().empty()) {
    error = "the test's PostgreSQL server did not start: " + TestServerStartError();
    return "";
  }
  return server.NewDatabase(error);
}
