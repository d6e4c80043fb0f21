// The engine behind a link that is slow or stops answering: a call whose
// answer stops half way ends as "no answer" after the stall time (not after
// the transport's long timeout), the run ends unfinished and the next one
// finishes; and the many calls of a run share kept connections instead of
// opening one each.
#include <chrono>
#include <filesystem>
#include <iostream>

#include "engine/Work.h"
#include "foundation/Config.h"
#include "foundation/Timing.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "tests/e2e/engine/TreeState.h"
#include "tests/support/LinkRelay.h"
#include "tests/support/ParamName.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kLogin = "/vorportal/LoginServlet";

// `count` small files of differing sizes in `folder` below the user folder,
// written aside and moved in whole, so that no run sees a file half written.
void MoveInSmallFiles(TestEngine& engine, const std::string& staging, const std::string& folder, int count,
                      unsigned seed) {
  fs::create_directories(staging + folder);
  for (int i = 0; i < count; ++i) {
    WriteFile(staging + folder + "/f" + std::to_string(i), TestBytes(1 + 97 * i % 8000, seed + i));
  }
  fs::rename(staging + folder, engine.Local(folder));
}

class SlowLinkTest : public EngineE2ETest {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    alice_ = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
    ASSERT_TRUE(alice_->Ready());
  }
  void TearDown() override {
    ProcessTiming().callStallMs = savedStallMs_;
    EngineE2ETest::TearDown();
  }

  std::unique_ptr<ServerUser> alice_;
  const int savedStallMs_ = ProcessTiming().callStallMs;
};

struct StalledDirection {
  const char* name;
  bool download;  // the files come from the service; else they go to it
};

void PrintTo(const StalledDirection& row, std::ostream* out) { *out << row.name; }

class StalledAnswerTest : public SlowLinkTest, public testing::WithParamInterface<StalledDirection> {};

// Files travel through a link that cuts every 25th answer half way and then
// holds the connection open without a byte more. The stall time (shortened
// here from its 30 s) ends each such call: the run ends unfinished within
// seconds rather than waiting on the connection, and once the link answers
// whole again the next run finishes and both sides agree.
TEST_P(StalledAnswerTest, AStalledAnswerEndsTheRunUnfinishedAndTheNextRunFinishes) {
  constexpr int kStallMs = 2000;
  constexpr int kFiles = 40;
  ProcessTiming().callStallMs = kStallMs;
  auto whole = std::make_unique<LinkRelay>(service_->Port(), LinkShape{});
  const int port = whole->Port();
  TestEngine engine(Root(), whole->Url(kLogin), "alice", "alice-pw");
  ASSERT_TRUE(engine.Started());
  ASSERT_EQ(engine.LogIn(), 1);

  // The same address from now on, so the engine keeps the service's
  // addresses it was given at the login.
  whole.reset();
  LinkShape cutting;
  cutting.stallEveryNthAnswer = 25;
  auto stalling = std::make_unique<LinkRelay>(service_->Port(), cutting, port);
  const std::size_t runs = engine.sink().RunsStarted();
  const auto started = Clock::now();
  if (GetParam().download) {
    ASSERT_TRUE(alice_->PutFolder("/in"));
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(alice_->PutFile("/in/f" + std::to_string(i), TestBytes(1 + 97 * i % 8000, 300 + i), ServerTime(i)));
    }
  } else {
    MoveInSmallFiles(engine, Root("staging"), "/out", kFiles, 400);
  }
  // The first run begun after the files arrived (the watcher's, or this one).
  ASSERT_EQ(engine.work().Request(WM_WORK_SYNC, 0), 1);
  EXPECT_EQ(engine.sink().WaitForRunEnd(runs + 1), 0) << "the run ended unfinished";
  const auto took = Clock::now() - started;
  EXPECT_GE(stalling->Stalled(), 1u);
  EXPECT_TRUE(log_.Contains("no answer")) << "a call ended by the stall time";
  EXPECT_LT(took, std::chrono::seconds(15)) << "the stall ended the calls, not the transport's timeout";
  std::cout << "[          ] the stalled run took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, " << stalling->Stalled() << " answers cut\n";

  stalling.reset();  // the held connections end with it
  LinkRelay again(service_->Port(), LinkShape{}, port);
  EXPECT_EQ(engine.Sync(), 2);
  EXPECT_EQ(LocalTree(engine.UserFolder()), ServiceTree(*alice_, *service_));
  EXPECT_EQ(LocalTree(engine.UserFolder()).size(), static_cast<std::size_t>(kFiles + 1));
}

INSTANTIATE_TEST_SUITE_P(Directions, StalledAnswerTest,
                         testing::Values(StalledDirection{"Upload", false}, StalledDirection{"Download", true}),
                         ByRowName());

// A run of many small files makes a thousand calls and more; the lanes keep
// their connections between calls, so the link sees at most two connections
// per lane (back server and transmitter) and a few of the worker's, however
// many calls there are, rather than one connection (and a handshake's round
// trip) per call. The lanes are held to the setting's most.
TEST_F(SlowLinkTest, ManyCallsShareKeptConnectionsOfAtMostTheSetLanes) {
  constexpr int kFiles = 500;
  constexpr int kLanes = 32;
  constexpr std::size_t kMostConnections = 2 * kLanes + 8;
  LinkShape shape;
  shape.oneWayDelayMs = 2;
  LinkRelay relay(service_->Port(), shape);
  TestEngine up(Root("up"), relay.Url(kLogin), "alice", "alice-pw");
  ASSERT_TRUE(up.Started());
  up.work().GetConfig().Set(CConfig::kTransferLanes, std::to_string(kLanes));
  ASSERT_EQ(up.LogIn(), 1);
  MoveInSmallFiles(up, Root("staging"), "/many", kFiles, 500);
  EXPECT_EQ(up.Sync(), 2);
  const std::size_t upRequests = relay.Requests();
  const std::size_t upConnections = relay.Connections();

  TestEngine down(Root("down"), relay.Url(kLogin), "alice", "alice-pw");
  ASSERT_TRUE(down.Started());
  down.work().GetConfig().Set(CConfig::kTransferLanes, std::to_string(kLanes));
  ASSERT_EQ(down.LogIn(), 1);  // the first run: every file comes down
  EXPECT_EQ(LocalTree(down.UserFolder()), LocalTree(up.UserFolder()));
  EXPECT_EQ(LocalTree(down.UserFolder()).size(), static_cast<std::size_t>(kFiles + 1));
  const std::size_t downRequests = relay.Requests() - upRequests;
  const std::size_t downConnections = relay.Connections() - upConnections;
  std::cout << "[          ] up: " << upRequests << " requests over " << upConnections << " connections; down: "
            << downRequests << " requests over " << downConnections << " connections\n";

  for (const auto& [name, requests, connections] :
       {std::tuple{"up", upRequests, upConnections}, std::tuple{"down", downRequests, downConnections}}) {
    SCOPED_TRACE(name);
    EXPECT_GE(requests, static_cast<std::size_t>(kFiles)) << "at least a call per file";
    EXPECT_LE(connections, kMostConnections);
    EXPECT_LT(connections * 4, requests);
  }
}

// The lanes follow the link: straight to a service that answers within a
// millisecond a few of them keep it busy, and the rest would only cost
// threads, connections and memory; behind 20 ms each way the calls waiting
// on the link need many more. The relay counts the connections the lanes
// keep (two a lane, and a few of the worker's).
TEST_F(SlowLinkTest, TheLanesGrowWithTheLinksRoundTrip) {
  constexpr int kFiles = 300;
  // Straight to the service, answers come within 5 ms even under a sanitizer.
  constexpr std::size_t kQuickMost = 2 * (CWork::kLanesOnAQuickLink + 5 * CWork::kLanesPerAnswerMs) + 8;
  for (const int oneWayDelayMs : {0, 20}) {
    SCOPED_TRACE(oneWayDelayMs);
    LinkShape shape;
    shape.oneWayDelayMs = oneWayDelayMs;
    LinkRelay relay(service_->Port(), shape);
    const std::string name = "delay" + std::to_string(oneWayDelayMs);
    TestEngine engine(Root(name), relay.Url(kLogin), "alice", "alice-pw");
    ASSERT_TRUE(engine.Started());
    ASSERT_EQ(engine.LogIn(), 1);
    MoveInSmallFiles(engine, Root("staging"), "/" + name, kFiles, 300);
    EXPECT_EQ(engine.Sync(), 2);
    std::cout << "[          ] " << oneWayDelayMs << " ms each way: " << relay.Connections() << " connections\n";
    if (oneWayDelayMs == 0) {
      EXPECT_LE(relay.Connections(), kQuickMost);
    } else {
      EXPECT_GT(relay.Connections(), 2 * kQuickMost);
    }
    EXPECT_TRUE(engine.LogOut());
  }
}

}  // namespace
