#pragma once
// Whether this machine can resolve a host name itself (a SOCKS4 proxy can
// only be given addresses; a name only the proxy can resolve needs SOCKS4a).
#include <string>

namespace platform {

// True for an address literal and for a name the resolver knows; answers
// are kept a minute, so a client asking call after call asks once.
bool ResolvesHere(const std::string& host);

}  // namespace platform
