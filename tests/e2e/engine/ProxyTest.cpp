// Every call of a run goes through the proxy the options name, whatever its
// kind, with real proxy servers: tinyproxy (HTTP), microsocks (SOCKS5 with
// a user and password), dante (SOCKS4 and SOCKS5), and the system's proxy
// taken with its scheme. The service logs where each request came from; a
// proxy's connections leave from an address of their own.
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "foundation/Timing.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "tests/e2e/engine/ProxyServer.h"
#include "tests/support/ParamName.h"

namespace {

struct ProxyCase {
  const char* name;
  ProxyServer::Kind kind;
  const char* mode;  // proxy_type; "" for the browser-settings mode
  const char* user;  // of the proxy; empty: none
  const char* fragmentInProxyLog;
};

class ProxyTest : public EngineE2ETest, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    ProcessTiming().heartbeatIntervalMs = 100;  // the heartbeat's calls are among the run's
  }
  void TearDown() override {
    if (all_) unsetenv("all_proxy");
    EngineE2ETest::TearDown();
  }
  bool all_ = false;
};

// The request lines the service logged from `from` on.
std::vector<std::string> RequestLines(const std::string& log, std::size_t from) {
  std::vector<std::string> lines;
  for (std::size_t at = log.find("[CHttpFront::Request]", from); at != std::string::npos;
       at = log.find("[CHttpFront::Request]", at + 1)) {
    lines.push_back(log.substr(at, log.find('\n', at) - at));
  }
  return lines;
}

TEST_P(ProxyTest, EveryCallOfARunGoesThroughTheProxy) {
  const ProxyCase& c = GetParam();
  const std::string password = c.user[0] ? "proxy-pw" : "";
  ProxyServer proxy(c.kind, c.user, password);
  std::string why;
  ASSERT_TRUE(proxy.Start(why)) << why;

  ServerUser populator(service_->AuthUrl(), "alice", "alice-pw");
  ASSERT_TRUE(populator.Ready());
  ASSERT_TRUE(populator.PutFile("/from-service.txt", "made elsewhere", ServerTime(1)));
  const std::string serviceLog = service_->DataFolder() + "/service.log";
  const std::size_t before = ReadFile(serviceLog).size();

  auto engine = Engine("alice", "alice-pw");
  CConfig& config = engine->work().GetConfig();
  config.SetProxyFlag(1);
  if (c.mode[0]) {
    config.Set(CConfig::kProxyType, c.mode);
    config.Set(CConfig::kProxyAddr, proxy.Address());
    config.Set(CConfig::kProxyUser, c.user);
    config.Set(CConfig::kProxyPasswd, password);
  } else {
    config.Set(CConfig::kProxyType, Local("浏览器设置"));
    const std::string credentials = c.user[0] ? std::string(c.user) + ":" + password + "@" : "";
    setenv("all_proxy", ("socks5://" + credentials + proxy.Address()).c_str(), 1);
    all_ = true;
  }
  ASSERT_EQ(engine->LogIn(), 1);
  EXPECT_EQ(engine->sink().WaitForRunEnd(1), 2);
  EXPECT_EQ(ReadFile(engine->Local("/from-service.txt")), "made elsewhere");
  WriteFile(engine->Local("/from-here.txt"), "made here");
  EXPECT_EQ(engine->Sync(), 2);
  // The heartbeat calls on its own clock: its first call is waited for.
  for (int wait = 0; wait < 100 && ReadFile(serviceLog).find("op=heartbeat", before) == std::string::npos; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  engine->LogOut();

  const std::vector<std::string> lines = RequestLines(ReadFile(serviceLog), before);
  EXPECT_EQ(populator.Describe(populator.ServerPath("/from-here.txt")).size, 9);
  for (const char* op : {"op=login", "op=file_list", "op=upload_file", "op=upload_chunk", "op=download_chunk",
                         "op=heartbeat"}) {
    bool seen = false;
    for (const std::string& line : lines) seen = seen || line.find(op) != std::string::npos;
    EXPECT_TRUE(seen) << op;
  }
  for (const std::string& line : lines) {
    if (line.find(" user=alice ") == std::string::npos && line.find("LoginServlet") == std::string::npos) continue;
    EXPECT_NE(line.find(std::string("peer=") + kProxyOutAddress), std::string::npos) << line;
  }
  EXPECT_NE(proxy.Log().find(c.fragmentInProxyLog), std::string::npos) << proxy.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyTest,
    ::testing::Values(ProxyCase{"HttpTinyproxy", ProxyServer::Kind::kTinyproxy, "HTTP", "", "Established connection"},
                      ProxyCase{"Socks5MicrosocksWithPassword", ProxyServer::Kind::kMicrosocks, "SOCKS5", "puser",
                                "connected to"},
                      ProxyCase{"Socks5Dante", ProxyServer::Kind::kDante, "SOCKS5", "", "tcp/connect"},
                      ProxyCase{"Socks4Dante", ProxyServer::Kind::kDante, "SOCKS4", "", "tcp/connect"},
                      ProxyCase{"SystemSocks5WithPassword", ProxyServer::Kind::kMicrosocks, "", "puser",
                                "connected to"}),
    ByRowName());

}  // namespace
