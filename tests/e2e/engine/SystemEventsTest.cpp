// The engine following sleep and the network through the system-bus
// listener, with logind and NetworkManager stand-ins on a private bus and the
// real service: a sleep stops the run before the lock goes and the wake-up
// runs at once; no link reads "离线" without error balloons and its return
// runs at once; a metered link holds large files until it is no longer
// metered; without the services the engine syncs as it always did.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Config.h"
#include "foundation/Timing.h"
#include "platform/SystemEvents.h"
#include "store/FileJournal.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "tests/support/SystemServices.h"

namespace {

constexpr uint32_t kFull = 4;
constexpr uint32_t kNone = 1;
constexpr uint32_t kGlobal = 70;
constexpr uint32_t kDisconnected = 20;
constexpr uint32_t kMeteredYes = 1;
constexpr uint32_t kMeteredNo = 2;

class SystemEventsTest : public EngineE2ETest {
 protected:
  // The engine follows the bus; `settings` go to its configuration before the login.
  void StartEngine(const std::vector<std::pair<const char*, std::string>>& settings = {},
                   const std::string& root = "root") {
    events_ = platform::FollowSystemBus([](const std::string& line) { LogText(CLogger::kInfo, "bus", line); });
    engine_ = Engine("alice", "alice-pw", root);
    for (const auto& [key, value] : settings) engine_->work().GetConfig().Set(key, value);
    engine_->work().FollowSystem(*events_);
    ASSERT_EQ(engine_->LogIn(), 1);
    alice_ = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
    ASSERT_TRUE(alice_->Ready());
  }

  // Waits until the listener reads the link the services now give.
  void WaitForLink(const platform::NetworkLink& link) {
    for (int i = 0; i < 1000 && !(events_->Link() == link); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(events_->Link() == link);
  }

  // Puts a new file into the user folder at once (written beside it, then
  // moved in): the watcher reports it once, so one run follows it and no
  // late report of the writing starts another.
  void Place(const std::string& rel, const std::string& content) {
    const std::string staged = dir_ / "staged";
    WriteFile(staged, content);
    std::filesystem::rename(staged, engine_->Local(rel));
  }

  bool OnService(const std::string& rel) {
    const CBack::FileMap listed = alice_->List();
    return listed.count(CFileJournal::ToKey(alice_->ServerPath(rel))) > 0;
  }

  std::size_t Balloons() const {
    std::size_t count = 0;
    for (const std::string& line : engine_->sink().Lines()) count += line.rfind("balloon: ", 0) == 0;
    return count;
  }

  void TearDown() override {
    engine_.reset();  // before the listener it follows and the services its notices look at
    events_.reset();
    services_.reset();
    EngineE2ETest::TearDown();
  }

  // The services on their bus, which the listener made next follows.
  bool StartServices(SystemServices::Which which = {}) {
    services_ = std::make_unique<SystemServices>(which);
    return services_->Started();
  }

  std::unique_ptr<SystemServices> services_;
  std::unique_ptr<platform::ISystemEvents> events_;
  std::atomic<int> heldAtRunEnd_{-1};
  std::unique_ptr<TestEngine> engine_;
  std::unique_ptr<ServerUser> alice_;
};

TEST_F(SystemEventsTest, SleepStopsTheTransferFirstAndTheWakeUpRunsAtOnce) {
  ASSERT_TRUE(StartServices());
  SystemServices& services = *services_;
  // Slow enough for the sleep to come in the middle of the upload.
  ASSERT_NO_FATAL_FAILURE(StartEngine({{CConfig::kUploadLimit, "256"}}));
  ASSERT_TRUE(services.WaitForLocksHeld(1));
  RecordingSink& sink = engine_->sink();
  // Whether the lock was still held when the run stopped by the sleep ended.
  sink.onSend = [this](const Notice& notice) {
    int unknown = -1;
    if (notice.id != WM_SET_TRAY_STATE || notice.state != 0) return;
    heldAtRunEnd_.compare_exchange_strong(unknown, services_->LocksHeld());
  };
  const std::size_t runs = sink.RunsStarted();
  Place("/big.bin", TestBytes(1536 << 10, 7));
  ASSERT_TRUE(sink.WaitForLine("status: " + Local("上载文件: ") + engine_->Local("/big.bin")));

  services.Sleep(true);
  ASSERT_TRUE(services.WaitForLocksHeld(0));
  // The lock went only once the run had ended, unfinished and nothing taken as done.
  EXPECT_EQ(sink.WaitForRunEnd(runs + 1, 0), 0);
  EXPECT_EQ(heldAtRunEnd_, 1);
  EXPECT_FALSE(OnService("/big.bin"));

  services.Sleep(false);
  EXPECT_EQ(sink.WaitForRunEnd(runs + 2), 2);
  EXPECT_TRUE(OnService("/big.bin"));
  EXPECT_TRUE(services.WaitForLocksHeld(1));  // ready for the next sleep
}

TEST_F(SystemEventsTest, NoLinkReadsOfflineWithoutBalloonsAndItsReturnRunsAtOnce) {
  ASSERT_TRUE(StartServices());
  SystemServices& services = *services_;
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  RecordingSink& sink = engine_->sink();
  const std::string offline = "status: " + Local("离线");

  services.SetLink(kNone, kDisconnected, kMeteredNo);
  ASSERT_TRUE(sink.WaitForLine(offline));
  // The link is truly gone: a run meanwhile fails, and still reads "离线".
  const int port = service_->Port();
  service_->Stop();
  const std::size_t runs = sink.RunsStarted();
  Place("/while-away.txt", "written offline");
  ASSERT_EQ(sink.WaitForRunEnd(runs + 1), 0);
  EXPECT_TRUE(sink.WaitForLine(offline, 2));
  EXPECT_EQ(sink.Count("status: " + Local("同步未完成")), 0u);
  EXPECT_EQ(Balloons(), 0u);

  ASSERT_TRUE(service_->Start({}, port));
  services.SetLink(kFull, kGlobal, kMeteredNo);
  EXPECT_EQ(sink.WaitForRunEnd(runs + 2), 2);  // no heartbeat runs here: the link's return asked
  EXPECT_TRUE(OnService("/while-away.txt"));
  EXPECT_EQ(Balloons(), 0u);
}

// A login whose service does not answer waits before it tries again; the
// link's return ends the wait.
TEST_F(SystemEventsTest, ALoginWaitingToRetryTriesAgainWhenTheLinkComesBack) {
  ASSERT_TRUE(StartServices());
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  RecordingSink& sink = engine_->sink();
  ASSERT_TRUE(engine_->LogOut());
  services_->SetLink(kNone, kDisconnected, kMeteredNo);
  ASSERT_NO_FATAL_FAILURE(WaitForLink({kNone, kDisconnected, kMeteredNo}));
  const int port = service_->Port();
  service_->Stop();
  ProcessTiming().authRetryMs = 3600000;  // only the link's return can end the wait in time

  const std::size_t answers = sink.CountPosts(TestEngine::kWindow, WM_WORK_LOGIN_DONE);
  ASSERT_TRUE(engine_->work().Request(WM_WORK_LOGIN, TestEngine::kWindow));
  ASSERT_TRUE(sink.WaitForLine("status: " + Local("离线")));
  EXPECT_EQ(sink.Count("status: " + Local("认证服务器没有响应,重新连接...")), 0u);
  ASSERT_TRUE(service_->Start({}, port));
  services_->SetLink(kFull, kGlobal, kMeteredNo);
  EXPECT_EQ(sink.WaitForPost(TestEngine::kWindow, WM_WORK_LOGIN_DONE, 30000, answers), 1);
}

TEST_F(SystemEventsTest, AMeteredLinkHoldsLargeFilesUntilItIsNoLongerMetered) {
  ASSERT_TRUE(StartServices());
  SystemServices& services = *services_;
  ASSERT_NO_FATAL_FAILURE(StartEngine({{CConfig::kMeteredLimit, "64"}}));  // files below 64 kB still travel
  RecordingSink& sink = engine_->sink();
  ASSERT_TRUE(alice_->PutFile("/from-elsewhere.bin", TestBytes(200 << 10, 3), ServerTime(5)));

  // One run sees both new files: the watcher's runs wait while paused.
  engine_->work().SetPaused(true);
  services.SetLink(kFull, kGlobal, kMeteredYes);
  ASSERT_NO_FATAL_FAILURE(WaitForLink({kFull, kGlobal, kMeteredYes}));
  WriteFile(engine_->Local("/small.txt"), TestBytes(1000, 1));
  WriteFile(engine_->Local("/large.bin"), TestBytes(300 << 10, 2));
  const std::size_t runs = sink.RunsStarted();
  engine_->work().SetPaused(false);
  ASSERT_EQ(sink.WaitForRunEnd(runs + 1), 0);
  EXPECT_TRUE(sink.WaitForLine("status: " + Local("按流量计费的网络：同步已暂停")));
  EXPECT_TRUE(OnService("/small.txt"));
  EXPECT_FALSE(OnService("/large.bin"));
  EXPECT_FALSE(Exists(engine_->Local("/from-elsewhere.bin")));
  EXPECT_EQ(sink.Count("status: " + Local("同步未完成")), 0u);

  const std::size_t before = sink.RunsStarted();
  services.SetLink(kFull, kGlobal, kMeteredNo);
  EXPECT_EQ(sink.WaitForRunEnd(before + 1), 2);
  EXPECT_TRUE(OnService("/large.bin"));
  EXPECT_TRUE(Exists(engine_->Local("/from-elsewhere.bin")));
}

TEST_F(SystemEventsTest, TurnedOffTheMeteredPauseLetsEverythingTravel) {
  ASSERT_TRUE(StartServices());
  SystemServices& services = *services_;
  services.SetLink(kFull, kGlobal, kMeteredYes);
  ASSERT_NO_FATAL_FAILURE(StartEngine({{CConfig::kPauseOnMetered, "0"}}));
  ASSERT_NO_FATAL_FAILURE(WaitForLink({kFull, kGlobal, kMeteredYes}));
  WriteFile(engine_->Local("/large.bin"), TestBytes(300 << 10, 2));
  EXPECT_EQ(engine_->Sync(), 2);
  EXPECT_TRUE(OnService("/large.bin"));
}

// vessa-sync follows the bus too: on a metered link its run holds the large
// file and ends unfinished with the reason, unless told to ignore the meter.
TEST_F(SystemEventsTest, VessaSyncHoldsLargeFilesOnAMeteredLinkUnlessToldToIgnoreIt) {
  ASSERT_TRUE(StartServices());
  services_->SetLink(kFull, kGlobal, kMeteredYes);
  ServerUser alice(service_->AuthUrl(), "alice", "alice-pw");
  ASSERT_TRUE(alice.Ready());
  ASSERT_TRUE(alice.PutFile("/large.bin", TestBytes(300 << 10, 4), ServerTime(1)));
  const std::vector<std::string> args = {"--root", Root("cli"), "--user", "alice", "--host-name", "cli-pc",
                                         "--auth-server", service_->AuthUrl(), "--once"};
  const std::string large = Root("cli") + "/alice/large.bin";
  std::string output;
  EXPECT_EQ(RunProgram(VESSA_SYNC_PROGRAM, args, &output, {"VESSA_PASSWORD=alice-pw"}), 1) << output;
  const std::string paused = "status: " + Local("按流量计费的网络：同步已暂停") + "\n";
  EXPECT_NE(output.find(paused), std::string::npos) << output;
  EXPECT_FALSE(Exists(large));

  std::vector<std::string> ignoring = args;
  ignoring.push_back("--metered=ignore");
  EXPECT_EQ(RunProgram(VESSA_SYNC_PROGRAM, ignoring, &output), 0) << output;
  EXPECT_TRUE(Exists(large));
}

// Without logind and NetworkManager on the bus, or without a bus, the
// engine syncs as it always did and says nothing of a link.
TEST_F(SystemEventsTest, WithoutTheServicesNothingChanges) {
  for (const bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "a bus without the services" : "no bus");
    ASSERT_TRUE(StartServices({false, false, true}));
    if (!bus) setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vessa-test-bus", 1);
    ASSERT_NO_FATAL_FAILURE(StartEngine({}, bus ? "with-bus" : "without-bus"));
    const std::string rel = bus ? "/with-bus.txt" : "/without-bus.txt";
    WriteFile(engine_->Local(rel), "plain");
    EXPECT_EQ(engine_->Sync(), 2);
    EXPECT_TRUE(OnService(rel));
    EXPECT_EQ(engine_->sink().Count("status: " + Local("离线")), 0u);
    EXPECT_FALSE(log_.Contains("The network is"));
    engine_.reset();
    events_.reset();
  }
}

}  // namespace
