#pragma once
// The signals that ask a program to end (SIGINT, SIGTERM, SIGHUP at the end
// of a session) as a file descriptor an event loop can watch, so the end
// runs on the program's own thread like any other command.
namespace platform {

// Blocks the stop signals for the calling thread and every thread it starts
// later, and returns a descriptor that becomes readable when one arrives;
// -1 when none could be made. Call it before any thread starts.
int TakeStopSignals();

// Reads the signal that arrived on `fd`: its number, 0 when none was there.
int ReadStopSignal(int fd);

}  // namespace platform
