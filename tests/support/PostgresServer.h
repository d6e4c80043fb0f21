#pragma once
// A real PostgreSQL server for the tests: a cluster of its own in a
// temporary folder, listening on a free loopback port, with trust
// authentication for the superuser "vessa". PostgreSQL refuses to run as
// root, so under root its programs run as the "postgres" user. Each test
// takes a fresh database of its own.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

class PostgresServer {
 public:
  PostgresServer() = default;
  ~PostgresServer();  // stops it (fast), killing it as a last resort
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Makes the cluster and starts it. False with `error`.
  bool Start(std::string& error);
  // Stops it: "fast" ends the sessions cleanly, "immediate" as a crash would.
  bool Stop(const char* mode = "fast");
  // Starts it again after Stop, on the same port.
  bool Resume(std::string& error);

  // A new empty database: its URL (postgresql://vessa@127.0.0.1:PORT/NAME),
  // "" with `error` on failure.
  std::string NewDatabase(std::string& error);
  int Port() const { return port_; }
  // The postmaster's process id (its sessions are its children); 0 when stopped.
  pid_t Pid() const;

 private:
  // Runs one of PostgreSQL's programs to its end; its output goes to the
  // cluster's log. True when it exits with 0.
  bool Tool(const std::string& name, const std::vector<std::string>& args);
  bool StartOnPort(std::string& error);
  void KillByPid();
  // Starts a shell that waits for this program's end, however it ends,
  // and then stops the server and removes its folder: a test program that
  // crashes leaves no server behind.
  void WatchForOurEnd();
  std::string DataFolder() const { return dir_ / "data"; }

  TempDir dir_{"vessa-pg"};
  std::string binaries_;
  int port_ = 0;
  bool running_ = false;
  int databases_ = 0;
  int watchFd_ = -1;  // the watcher's pipe: it reads EOF when this process ends
};

// With VESSA_TEST_DB=postgresql the service's tests keep its metadata in
// PostgreSQL (a fresh database per test) instead of service.db.
bool TestsUsePostgres();
// The test program's own server, started at the first call and stopped at
// the program's end.
PostgresServer& TestPostgres();
// A fresh database of that server: its URL, or "" with `error`.
std::string NewTestDatabase(std::string& error);
