#pragma once
// Starts a helper program (a bus, an X server) that announces itself with
// one line on a descriptor it is given.
#include <sys/types.h>

#include <string>
#include <vector>

// Runs `args` (looked up in PATH) with the write end of a pipe as its
// descriptor `lineFd` and its standard error silenced, and reads the first
// line it writes there (without the line break) into `line`, waiting up to
// `timeoutMs`. The child's pid, or -1 when it could not start; `line` stays
// empty when no whole line came.
pid_t SpawnAnnouncing(const std::vector<std::string>& args, int lineFd, int timeoutMs, std::string& line);

// Ends a helper started so (SIGTERM) and waits for it.
void StopHelper(pid_t pid);

// Runs `args` (looked up in PATH) with its standard output and error appended
// to `logPath` and nothing on its standard input. The pid, or -1.
pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& logPath);
// Runs `args` so and waits up to `timeoutMs`: its exit code, or -1 when it
// could not start, died of a signal or ran out of time (then it is killed).
int RunLogged(const std::vector<std::string>& args, const std::string& logPath, int timeoutMs);
// SIGTERM, then SIGKILL when the helper has not ended after `graceMs`; waits for it.
void StopHelperWithin(pid_t pid, int graceMs);

// A loopback TCP port nothing listens on at the moment.
int FreeLoopbackPort();
// True once 127.0.0.1:`port` accepts a connection; false after `timeoutMs`.
bool WaitForLoopbackPort(int port, int timeoutMs);
// The full path of `program` in PATH, or else in /usr/sbin or /sbin (where
// daemons live, often outside a user's PATH); "" when it is nowhere.
std::string FindProgram(const std::string& program);
