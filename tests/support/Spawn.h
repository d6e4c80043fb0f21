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
