#pragma once
// How many files and sockets the process may hold open at once.

namespace platform {

// The limit on open descriptors in force, first raised as far as the system
// allows (the soft limit up to the hard one): many transfers in flight each
// hold a few sockets, and the usual soft limit of 1024 would end them.
// Raised once per process; later calls only report it.
int OpenFileLimit();

}  // namespace platform
