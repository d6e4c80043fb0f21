/*
 * Answers whether the local resolver knows a host name, keeping each answer per name for a minute
 * in a map behind one mutex. The resolver is asked outside the lock, so two threads may ask for
 * the same name at once, and the later answer is the one kept.
 */
#include "platform/HostNames.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>

namespace platform {
namespace {

bool AskResolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) freeaddrinfo(found);
  return status == 0;
}

}  // namespace

bool ResolvesHere(const std::string& host) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kKept = std::chrono::minutes(1);
  static std::mutex mutex;
  static std::map<std::string, std::pair<bool, Clock::time_point>> answers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = answers.find(host);
    if (found != answers.end() && Clock::now() - found->second.second < kKept) return found->second.first;
  }
  // An empty name never reaches getaddrinfo and is cached as false.
  const bool resolves = !host.empty() && AskResolver(host);
  std::lock_guard<std::mutex> lock(mutex);
  answers[host] = {resolves, Clock::now()};
  return resolves;
}

}  // namespace platform
