// Local content reaching the service: what an upload announces, which chunks
// travel, and how a changed chunk travels (a delta, or the whole chunk when
// the delta cannot be used).
#include <filesystem>
#include <fstream>

#include <chrono>
#include <thread>

#include "foundation/Config.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "store/FileJournal.h"
#include "tests/e2e/engine/TreeState.h"
#include "tests/support/LinkRelay.h"
#include "tests/support/MutatingProxy.h"
#include "tests/support/ParamName.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

class UploadTest : public EngineE2ETest {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    alice_ = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
    ASSERT_TRUE(alice_->Ready());
  }

  std::size_t Requests(std::size_t from, const std::vector<std::string>& fragments) const {
    const std::string text = log_.Text();
    return LoggedRequests(from < text.size() ? text.substr(from) : "", fragments);
  }

  std::unique_ptr<ServerUser> alice_;
};

void Overwrite(const std::string& path, std::size_t offset, char value) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&value, 1);
}

TEST_F(UploadTest, NewEntriesReachTheServiceAndOnlyMissingChunksTravel) {
  const std::string known = TestBytes(3000, 40);
  ASSERT_TRUE(alice_->PutFile("/elsewhere.bin", known, ServerTime(1)));
  struct Entry {
    std::string rel;
    std::string content;  // "<folder>": a folder
    std::size_t chunksSent;
  };
  const std::vector<Entry> entries = {
      {"/empty folder", kFolderState, 0},
      {"/docs", kFolderState, 0},
      {"/docs/empty.txt", "", 0},
      {"/docs/one.bin", "x", 1},
      {"/docs/exact.bin", TestBytes(4 * kMiB, 41), 1},
      {"/docs/over.bin", TestBytes(4 * kMiB + 1, 42), 2},
      {"/docs/known.bin", known, 0},  // the service holds its chunk already
      {Local("/文件夹/名字.txt"), Local("内容"), 1},
  };
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  const long long before = service_->Counter("transmitter_requests");
  // Made aside and moved in whole: a run the watcher starts meanwhile must
  // not see (and send) a file half written.
  const std::string staging = Root("staging");
  for (const Entry& entry : entries) {
    if (entry.content == kFolderState) {
      fs::create_directories(staging + entry.rel);
    } else {
      fs::create_directories(fs::path(staging + entry.rel).parent_path());
      WriteFile(staging + entry.rel, entry.content);
    }
  }
  for (const auto& top : fs::directory_iterator(staging)) {
    fs::rename(top.path(), engine->Local("/" + top.path().filename().string()));
  }
  EXPECT_EQ(engine->Sync(), 2);

  std::size_t chunks = 0;
  for (const Entry& entry : entries) chunks += entry.chunksSent;
  EXPECT_EQ(static_cast<std::size_t>(service_->Counter("transmitter_requests") - before), chunks);
  EXPECT_EQ(LocalTree(engine->UserFolder()), ServiceTree(*alice_, *service_));
  EXPECT_TRUE(log_.Contains("Create a folder {/empty folder} on Server"));
  EXPECT_TRUE(log_.Contains("Upload a file {/docs/over.bin)"));
  EXPECT_TRUE(log_.Contains(Local("上载文件: ") + "/docs/one.bin(1, "));

  // Everything is recorded as synchronised: the next run sends nothing.
  const std::size_t from = log_.Text().size();
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(Requests(from, {"name=\"upload_file\""}), 0u);
}

TEST_F(UploadTest, AChangedChunkTravelsAsADeltaOrWholeWhenTheDeltaFails) {
  const std::size_t size = 12 * kMiB;  // three chunks
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  WriteFile(engine->Local("/three.bin"), TestBytes(size, 43));
  EXPECT_EQ(engine->Sync(), 2);

  struct Change {
    const char* name;
    std::size_t offset;
    bool oldChunkLost;  // the service lost the old chunk the delta builds on
    std::size_t deltas;
    std::size_t whole;
  };
  for (const Change& change : {Change{"a delta", 5 * kMiB, false, 1, 0},
                               Change{"the whole chunk after a failed delta", 9 * kMiB, true, 1, 1}}) {
    SCOPED_TRACE(change.name);
    if (change.oldChunkLost) {
      const CFileInfo stored = alice_->Describe(alice_->ServerPath("/three.bin"));
      ASSERT_EQ(stored.chunks.size(), 3u);
      fs::remove(service_->ChunkFile(stored.chunks[2].storageId));
    }
    const std::size_t from = log_.Text().size();
    Overwrite(engine->Local("/three.bin"), change.offset, 'Q');
    EXPECT_EQ(engine->Sync(), 2);
    EXPECT_EQ(Requests(from, {"name=\"upload_chunk\"", "delta_flag=\"yes\""}), change.deltas);
    EXPECT_EQ(Requests(from, {"name=\"upload_chunk\"", "delta_flag=\"no\""}), change.whole);
    EXPECT_EQ(log_.Text().find("Fail to upload a chunk to transmiter", from) != std::string::npos,
              change.oldChunkLost);
    EXPECT_EQ(LocalTree(engine->UserFolder()), ServiceTree(*alice_, *service_));
  }
}

}  // namespace

namespace {

// An entry the service refuses is tried by every run, but named once: the
// runs end "synced except 1 entries" rather than unfinished.
TEST_F(UploadTest, AnEntryTheServiceRefusesIsTriedAgainButNamedOnce) {
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  WriteFile(engine->Local("/tab\there.txt"), "t");
  WriteFile(engine->Local("/fine.txt"), "f");
  const std::size_t from = log_.Text().size();
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(engine->Sync(), 2);
  const std::string named = "balloon: alice: " + Local("无法同步: ") + "/tab?here.txt" + Local("（名称中含有控制字符（如换行））");
  EXPECT_EQ(engine->sink().Count(named), 1u);
  EXPECT_GE(engine->sink().Count("tray: 2 alice - " + Local("已同步，1 个项目除外")), 2u);
  EXPECT_GE(Requests(from, {"name=\"upload_file\"", "tab&#9;here.txt"}), 2u);
  EXPECT_TRUE(alice_->List().count(CFileJournal::ToKey(alice_->ServerPath("/fine.txt"))));
}

// ---------------------------------------------------------------------------
// Several files in flight

// The service's answer to the announcement of `name`, made a refusal.
MutatingProxy::Mutation RefuseAnnouncementOf(const std::string& name, std::function<void()> alsoDo = nullptr) {
  return [name, alsoDo](ProxiedExchange& exchange) {
    if (exchange.payload != "upload_file_rsp" || exchange.requestBody.find(name) == std::string::npos) return false;
    if (alsoDo) {
      alsoDo();
      return false;
    }
    const std::size_t at = exchange.body.find("result=\"OK\"");
    if (at == std::string::npos) return false;
    exchange.body.replace(at, 11, "result=\"FAIL\"");
    return true;
  };
}

// Each of the tests below runs twice: with the few large files the memory
// budget holds to a few lanes, straight to the service; and with many small
// files behind a link of 20 ms each way, where the lanes grow until about as
// many calls are in flight as there are lanes.
struct Traffic {
  const char* name;
  int oneWayDelayMs;  // 0: the engine talks to the service straight
  int smallFiles;     // 0: each test's own few large files
  int stopWithinMs;   // a logout or a pause ends the run within this
};

void PrintTo(const Traffic& traffic, std::ostream* out) { *out << traffic.name; }

class UploadLanesTest : public UploadTest, public testing::WithParamInterface<Traffic> {
 protected:
  struct Batch {
    int count;
    std::size_t size;
    std::size_t Chunks() const { return static_cast<std::size_t>(count) * ((size + 4 * kMiB - 1) / (4 * kMiB)); }
  };

  // What a test sends: its own large files, or the row's many small ones.
  Batch Files(Batch large, std::size_t smallSize = 3000) const {
    return GetParam().smallFiles > 0 ? Batch{GetParam().smallFiles, smallSize} : large;
  }

  // The port the engine's calls go to: the service's, or a relay's in front
  // of it that gives the link its delay (one relay per test).
  int LinkPort() {
    if (GetParam().oneWayDelayMs == 0) return service_->Port();
    if (!relay_) {
      LinkShape shape;
      shape.oneWayDelayMs = GetParam().oneWayDelayMs;
      relay_ = std::make_unique<LinkRelay>(service_->Port(), shape);
    }
    return relay_->Port();
  }
  std::unique_ptr<TestEngine> LinkedEngine(const std::string& name = "root") {
    LinkPort();  // makes the row's relay, when it has a link
    const std::string login = relay_ ? relay_->Url("/vorportal/LoginServlet") : service_->AuthUrl();
    auto engine = std::make_unique<TestEngine>(Root(name), login, "alice", "alice-pw");
    EXPECT_TRUE(engine->Started());
    return engine;
  }

  // The batch as <folder>/f0, f1, ... (bytes by seed + i) in a staging
  // folder, moved into the user folder whole by MoveIn: a run the watcher
  // starts meanwhile must not see (and send) a file half written.
  std::string Stage(const std::string& folder, Batch batch, unsigned seed) {
    const std::string staged = Root("staging") + folder;
    fs::create_directories(staged);
    for (int i = 0; i < batch.count; ++i) WriteFile(staged + "/f" + std::to_string(i), TestBytes(batch.size, seed + i));
    return staged;
  }
  static void MoveIn(TestEngine& engine, const std::string& staged, const std::string& folder) {
    fs::rename(staged, engine.Local(folder));
  }

  // On the slow link, the lanes grew with the calls waiting on it: each
  // lane's clients hold a connection or two, kept while the run lasts.
  void ExpectManyInFlight() const {
    if (relay_) {
      EXPECT_GE(relay_->Connections(), 32u) << "the calls of many lanes were under way at once";
    }
  }

  std::unique_ptr<LinkRelay> relay_;
};

// One file refused on its lane fails alone: the files on the other lanes are
// stored and recorded, and the run ends unfinished; the next one sends it.
TEST_P(UploadLanesTest, AFileTheServiceRefusesFailsAloneWhileTheOtherLanesGoOn) {
  // The proxy in front of the link: the service hands out the proxy's
  // address, so every call passes both.
  MutatingProxy proxy(LinkPort());
  TestEngine engine(Root(), proxy.Url("/vorportal/LoginServlet"), "alice", "alice-pw");
  ASSERT_TRUE(engine.Started());
  ASSERT_EQ(engine.LogIn(), 1);
  const Batch batch = Files({6, 5 * kMiB});
  const std::string staged = Stage("/lanes", batch, 60);
  // Content of its own (no other file's seed): the service must lack its
  // chunk, or the announcement alone would store it.
  WriteFile(staged + "/refused.bin", TestBytes(Files({1, 5 * kMiB}).size, 9000));
  proxy.SetMutation(RefuseAnnouncementOf("refused.bin"));
  MoveIn(engine, staged, "/lanes");
  EXPECT_EQ(engine.Sync(), 0);
  EXPECT_GE(proxy.Mutated(), 1u);
  const CBack::FileMap listed = alice_->List();
  for (int i = 0; i < batch.count; ++i) {
    EXPECT_TRUE(listed.count(CFileJournal::ToKey(alice_->ServerPath("/lanes/f" + std::to_string(i))))) << i;
  }
  EXPECT_FALSE(listed.count(CFileJournal::ToKey(alice_->ServerPath("/lanes/refused.bin"))));
  proxy.SetMutation(nullptr);
  EXPECT_EQ(engine.Sync(), 2);
  EXPECT_EQ(LocalTree(engine.UserFolder()), ServiceTree(*alice_, *service_));
}

// A logout while several files travel ends every lane promptly; nothing is
// recorded as stored that is not, and the next login finishes the upload.
TEST_P(UploadLanesTest, ALogoutWhileSeveralFilesTravelStopsEveryLane) {
  auto engine = LinkedEngine();
  ASSERT_EQ(engine->LogIn(), 1);
  const Batch batch = Files({4, 16 * kMiB});
  const std::string staged = Stage("/many", batch, 80);
  const std::size_t from = log_.Text().size();
  MoveIn(*engine, staged, "/many");
  ASSERT_EQ(engine->work().Request(WM_WORK_SYNC, 0), 1);
  for (int i = 0; i < 20000 && Requests(from, {"name=\"upload_chunk\""}) < batch.Chunks() / 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(Requests(from, {"name=\"upload_chunk\""}), batch.Chunks() / 8);
  ExpectManyInFlight();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine->LogOut());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(GetParam().stopWithinMs));
  EXPECT_TRUE(log_.Contains("User request logout"));
  EXPECT_LT(Requests(from, {"name=\"upload_chunk\""}), batch.Chunks());  // far from all of them
  ASSERT_EQ(engine->LogIn(), 1);
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(LocalTree(engine->UserFolder()), ServiceTree(*alice_, *service_));
}

// Paused, the engine starts no run, whoever asks; a pause in the middle of a
// run stops it like a logout, and the resume finishes what it left.
TEST_P(UploadLanesTest, APauseStopsTheRunAndTheResumeFinishesIt) {
  auto engine = LinkedEngine();
  ASSERT_EQ(engine->LogIn(), 1);
  const Batch batch = Files({4, 16 * kMiB});
  const std::string staged = Stage("/many", batch, 70);
  const std::size_t from = log_.Text().size();
  MoveIn(*engine, staged, "/many");
  ASSERT_EQ(engine->work().Request(WM_WORK_SYNC, 0), 1);
  for (int i = 0; i < 20000 && Requests(from, {"name=\"upload_chunk\""}) < batch.Chunks() / 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(Requests(from, {"name=\"upload_chunk\""}), batch.Chunks() / 8);
  ExpectManyInFlight();
  const std::size_t runs = engine->sink().RunsStarted() - 1;  // the one under way is the last begun
  const auto asked = std::chrono::steady_clock::now();
  engine->work().SetPaused(true);
  EXPECT_EQ(engine->sink().WaitForRunEnd(runs + 1), 0) << "the run stopped unfinished";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(GetParam().stopWithinMs));
  EXPECT_TRUE(engine->work().IsPaused());
  const std::size_t sent = Requests(from, {"name=\"upload_chunk\""});
  EXPECT_LT(sent, batch.Chunks());

  WriteFile(engine->Local("/later.txt"), "later");
  ASSERT_EQ(engine->work().Request(WM_WORK_SYNC, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(engine->sink().RunsStarted(), runs + 1) << "no run while paused";
  EXPECT_EQ(Requests(from, {"name=\"upload_chunk\""}), sent);

  engine->work().SetPaused(false);
  EXPECT_EQ(engine->sink().WaitForRunEnd(runs + 2), 2) << "the resume asked for a run";
  EXPECT_EQ(LocalTree(engine->UserFolder()), ServiceTree(*alice_, *service_));
  EXPECT_TRUE(log_.Contains("Synchronisation paused"));
}

// The rate limits hold for every lane together, both ways: however many
// files are in flight, the run takes at least about as long as its bytes
// take at the rate (a little less: credit the gate saved while idle).
TEST_P(UploadLanesTest, TheRateLimitsSlowTransfersBothWays) {
  constexpr int64_t kRate = 1024 * 1024;  // 1024 KiB/s
  const Batch batch = Files({3, kMiB}, 20 * 1024);
  const auto least = std::chrono::milliseconds(static_cast<int64_t>(batch.count) * batch.size * 1000 / kRate * 8 / 10);
  auto up = LinkedEngine();
  up->work().GetConfig().Set(CConfig::kUploadLimit, "1024");
  ASSERT_EQ(up->LogIn(), 1);
  const std::string staged = Stage("/rate", batch, 60);
  auto started = std::chrono::steady_clock::now();
  MoveIn(*up, staged, "/rate");
  ASSERT_EQ(up->Sync(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - started, least) << batch.count << " files of " << batch.size;
  EXPECT_EQ(LocalTree(up->UserFolder()), ServiceTree(*alice_, *service_));

  auto down = LinkedEngine("second");
  down->work().GetConfig().Set(CConfig::kDownloadLimit, "1024");
  started = std::chrono::steady_clock::now();
  ASSERT_EQ(down->LogIn(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, least) << batch.count << " files of " << batch.size;
  EXPECT_EQ(LocalTree(down->UserFolder()), ServiceTree(*alice_, *service_));
}

INSTANTIATE_TEST_SUITE_P(Traffic, UploadLanesTest,
                         testing::Values(Traffic{"FewLargeFiles", 0, 0, 5000},
                                         Traffic{"ManySmallFilesOnASlowLink", 20, 200, 2000}),
                         ByRowName());

// A large file changed after it was cut and announced: no chunk leaves under
// a key its bytes do not have; the file fails, and the repeated pass sends
// the new content.
TEST_F(UploadTest, AFileChangedBetweenCuttingAndSendingIsSentAgainWithItsNewContent) {
  MutatingProxy proxy(service_->Port());
  TestEngine engine(Root(), proxy.Url("/vorportal/LoginServlet"), "alice", "alice-pw");
  ASSERT_TRUE(engine.Started());
  ASSERT_EQ(engine.LogIn(), 1);
  const std::string path = engine.Local("/large.bin");
  WriteFile(Root("staging.bin"), TestBytes(64 * kMiB, 90));
  fs::rename(Root("staging.bin"), path);  // whole: no run sees it half written
  bool changed = false;
  proxy.SetMutation(RefuseAnnouncementOf("large.bin", [&] {
    if (changed) return;
    changed = true;
    Overwrite(path, 40 * kMiB + 5, '!');  // chunk 10, before the service asks for it
  }));
  EXPECT_EQ(engine.Sync(), 2);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(log_.Contains("no longer holds chunk 10"));
  EXPECT_EQ(LocalTree(engine.UserFolder()), ServiceTree(*alice_, *service_));
}

}  // namespace
