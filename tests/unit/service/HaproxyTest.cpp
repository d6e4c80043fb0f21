// HAProxy as the scaled service runs it, in front of two real HTTP servers
// that answer /healthz and name themselves in every answer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "tests/support/Haproxy.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<ScriptedServer> NamedServer(const std::string& name) {
  // The fallback reply answers every request, /healthz included, with the server's name as the
  // body, so a body tells which instance answered.
  auto server = std::make_unique<ScriptedServer>();
  ScriptedReply reply;
  reply.contentType = "text/plain";
  reply.body = name;
  server->SetFallback(reply);
  return server;
}

// GET through one kept connection; the status and the body.
class Caller {
 public:
  // One easy handle for all calls keeps the connection open between them; the empty proxy keeps
  // any proxy set in the environment out of the way. A failed transfer leaves the status at 0.
  Caller() : handle_(curl_easy_init()) {}
  ~Caller() { curl_easy_cleanup(handle_); }

  std::pair<long, std::string> Get(const std::string& url) {
    std::string body;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(handle_) == CURLE_OK) curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return {status, body};
  }

 private:
  // Returning fewer bytes than were given would make curl end the transfer with an error.
  static std::size_t Append(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }
  CURL* handle_;
};

// Polls every 50 ms until the status starts with the prefix (rfind at position 0), and gives up
// with false at the deadline.
bool WaitForStatus(const CHaproxy& haproxy, std::size_t index, const std::string& prefix, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (haproxy.BackendStatus(index).rfind(prefix, 0) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

TEST(HaproxyTest, SpreadsCallsAndRoutesAroundADeadInstance) {
  if (!CHaproxy::Available()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps scaled)";
  TempDir folder;
  std::unique_ptr<ScriptedServer> first = NamedServer("first");
  std::unique_ptr<ScriptedServer> second = NamedServer("second");
  CHaproxy haproxy;
  std::string error;
  ASSERT_TRUE(haproxy.Start(folder.path(), {first->Port(), second->Port()}, error)) << error;
  ASSERT_TRUE(WaitForStatus(haproxy, 0, "UP", 5000)) << haproxy.BackendStatus(0);
  ASSERT_TRUE(WaitForStatus(haproxy, 1, "UP", 5000)) << haproxy.BackendStatus(1);

  const std::string url = "http://127.0.0.1:" + std::to_string(haproxy.Port()) + "/files";
  Caller caller;
  std::map<std::string, int> answeredBy;
  // Ten calls through one connection must split exactly five and five between the two instances.
  for (int i = 0; i < 10; ++i) {
    const auto [status, body] = caller.Get(url);
    EXPECT_EQ(status, 200);
    ++answeredBy[body];
  }
  EXPECT_EQ(answeredBy["first"], 5);
  EXPECT_EQ(answeredBy["second"], 5);

  second.reset();  // its port closes, and so do haproxy's kept connections to it
  const Clock::time_point killed = Clock::now();
  // Calls made before the health check notices the dead instance must still all succeed and be
  // answered by the first; after that the second must be shown DOWN within 4 s.
  for (int i = 0; i < 10; ++i) {
    const auto [status, body] = caller.Get(url);
    EXPECT_EQ(status, 200) << "call " << i;
    EXPECT_EQ(body, "first") << "call " << i;
  }
  EXPECT_TRUE(WaitForStatus(haproxy, 1, "DOWN", 4000)) << haproxy.BackendStatus(1);
  std::printf("[ haproxy  ] the dead instance was marked down after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - killed).count());
  EXPECT_TRUE(haproxy.BackendStatus(0).rfind("UP", 0) == 0) << haproxy.BackendStatus(0);
}
