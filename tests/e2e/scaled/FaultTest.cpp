// The scaled service under faults of its parts, each while computer A
// uploads a large file and small ones: an instance killed, PostgreSQL
// restarted as after a crash, radosgw killed, and two instances answering
// one account's changes at once. After each, the engines' next runs finish,
// both computers and the service hold the tree the changes made, and the
// bucket holds exactly the objects the database names, each with its bytes.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "foundation/Util.h"
#include "tests/e2e/engine/ScaledForm.h"
#include "tests/e2e/scenarios/ScenarioFixture.h"
#include "tests/support/CephGateway.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ServiceCalls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef VESSA_SANITIZED_BUILD
constexpr std::size_t kUploadMiB = 24;
#else
constexpr std::size_t kUploadMiB = 64;
#endif
constexpr std::size_t kUploadChunks = kUploadMiB * kMiB / kChunkSize;
constexpr std::size_t kSmallFiles = 12;
// Objects the upload adds to the bucket: no two of its chunks are alike.
constexpr std::size_t kUploadObjects = kUploadChunks + kSmallFiles;
constexpr int kRunAttempts = 6;  // runs an engine gets to catch up after a fault
constexpr auto kOutage = 500ms;  // how long a killed part stays away

class ScaledFaultTest : public ScenarioTest {
 protected:
  static void SetUpTestSuite() { setenv("VESSA_TEST_SERVICE", "scaled", 1); }

  void SetUp() override {
    ScenarioTest::SetUp();
    ASSERT_NE(service_->ScaledForm(), nullptr);
  }

  ScaledService& Scaled() { return *service_->ScaledForm(); }

  // Writes `files` outside, then moves their top folder into A's folder at
  // once (the watcher's run sends it); the bucket's count of objects just
  // before is where the upload starts from.
  void PlaceInA(const std::string& top, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, bytes] : files) WriteFileAt(Root("outside") + rel, bytes);
    storedBefore_ = StoredChunks();
    fs::rename(Root("outside") + top, a_->Local(top));
  }

  // The large file and the small ones under /upload, as bytes by path.
  static std::map<std::string, std::string> UploadFiles() {
    std::map<std::string, std::string> files = {{"/upload/large.bin", TestBytes(kUploadMiB * kMiB, 11)}};
    for (unsigned i = 0; i < kSmallFiles; ++i) {
      files["/upload/small-" + std::to_string(i) + ".txt"] = TestBytes(1000 + 997 * i, 100 + i);
    }
    return files;
  }

  static TreeState TreeOf(const std::map<std::string, std::string>& files) {
    TreeState tree;
    for (const auto& [rel, bytes] : files) {
      for (fs::path folder = fs::path(rel).parent_path(); folder != "/"; folder = folder.parent_path()) {
        tree[folder.string()] = kFolderState;
      }
      tree[rel] = FileState(bytes);
    }
    return tree;
  }

  // Waits until the upload stored `objects` objects, then runs `fault`
  // while the rest is still to come. A call an earlier fault cut ends A's
  // run unfinished, as it should: the next run, asked for as the user's
  // "sync now" would, goes on with the upload.
  void FaultMidUpload(std::size_t objects, const std::function<void()>& fault) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::size_t last = StoredChunks();
    auto progressed = std::chrono::steady_clock::now();
    while (StoredChunks() < storedBefore_ + objects && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      if (StoredChunks() != last) {
        last = StoredChunks();
        progressed = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - progressed > 5s) {
        a_->work().Request(WM_WORK_SYNC, TestEngine::kWindow);
        progressed = std::chrono::steady_clock::now();
      }
    }
    const std::size_t stored = StoredChunks() - storedBefore_;
    ASSERT_GE(stored, objects) << "the upload never got that far";
    EXPECT_LT(stored, kUploadObjects) << "the upload was over before the fault";
    fault();
  }

  // A run of the engine that finishes, within a few attempts.
  void Finish(TestEngine& engine) {
    Settle(engine);
    int state = -1;
    for (int attempt = 0; attempt < kRunAttempts && state != 2; ++attempt) state = engine.Sync();
    EXPECT_EQ(state, 2) << engine.UserFolder() << ": no run finished after the fault";
    Settle(engine);
  }

  // Each computer's changes reach the service and the other computer
  // (a loser of a conflict sends its copy in its next run).
  void CatchUp() {
    for (TestEngine* engine : {a_.get(), b_.get(), a_.get(), b_.get()}) Finish(*engine);
  }

  void ExpectTree(const TreeState& expected) {
    ExpectAgreement();
    EXPECT_EQ(LocalTree(a_->UserFolder()), expected);
  }

  // After a sweep without grace the bucket holds exactly the objects the
  // database names, and every object's bytes hash to its row's MD5.
  void ExpectStoresAgree() {
    const StoreAudit audit = Scaled().SweepAndCheck();
    EXPECT_TRUE(audit.Clean()) << audit.output;
    EXPECT_EQ(audit.Count("stored"), audit.Count("objects")) << audit.output;
    EXPECT_GE(audit.Count("stored"), static_cast<long>(kUploadObjects)) << audit.output;
  }

  std::size_t storedBefore_ = 0;
};

TEST_F(ScaledFaultTest, InstancesKilledWhileChunksFlowLeaveTheDialogueToTheOthers) {
  const auto files = UploadFiles();
  PlaceInA("/upload", files);
  // Each instance in turn, over the first half of the upload (its objects
  // come in bursts: a later kill could miss its end), started again on its
  // port at once; HAProxy sends it nothing until its health checks pass
  // again, so the others carry the requests meanwhile. The restarts go on
  // beside the upload: a slow start must not hold the next kill back.
  const int instances = Scaled().Instances();
  std::vector<std::future<bool>> restarts;
  for (int i = 0; i < instances; ++i) {
    FaultMidUpload((i + 1) * kUploadObjects / (2 * instances), [&] {
      Scaled().KillInstance(i);
      restarts.push_back(std::async(std::launch::async, [this, i] { return Scaled().RestartInstance(i); }));
    });
  }
  for (std::future<bool>& restart : restarts) EXPECT_TRUE(restart.get());
  CatchUp();
  ExpectTree(TreeOf(files));
  ExpectStoresAgree();
}

TEST_F(ScaledFaultTest, PostgresRestartedAsAfterACrashUnderTraffic) {
  const auto files = UploadFiles();
  PlaceInA("/upload", files);
  FaultMidUpload(kUploadObjects / 3, [] {
    ASSERT_TRUE(TestPostgres().Stop("immediate"));
    std::this_thread::sleep_for(kOutage);
    std::string error;
    ASSERT_TRUE(TestPostgres().Resume(error)) << error;
  });
  CatchUp();
  ExpectTree(TreeOf(files));
  ExpectStoresAgree();
}

TEST_F(ScaledFaultTest, RadosgwKilledAndRestartedUnderTraffic) {
  const auto files = UploadFiles();
  PlaceInA("/upload", files);
  FaultMidUpload(kUploadObjects / 3, [] {
    ScaledCeph().KillGateway();
    std::this_thread::sleep_for(kOutage);
    std::string error;
    ASSERT_TRUE(ScaledCeph().RestartGateway(error)) << error;
  });
  CatchUp();
  ExpectTree(TreeOf(files));
  ExpectStoresAgree();
}

// A and B change many files, in the same folders, at the same time, while
// A uploads; HAProxy hands their requests to the instances in turn. Every
// change arrives once, and only the files both changed become conflicts.
TEST_F(ScaledFaultTest, TwoComputersChangingOneAccountAtOnceLoseNothing) {
  constexpr int kCommon = 10;
  constexpr int kNewEach = 20;
  const auto common = [](int i) { return "/shared/common-" + std::to_string(i) + ".txt"; };
  std::map<std::string, std::string> files;
  for (int i = 0; i < kCommon; ++i) files[common(i)] = TestBytes(2000 + i, 200 + i);
  for (const auto& [rel, bytes] : files) WriteFileAt(a_->Local(rel), bytes);
  SyncBoth();

  // A changes common 0-5, B common 4-9: 4 and 5 are changed by both.
  const std::set<int> both = {4, 5};
  std::map<std::string, std::string> changesA, changesB;
  for (int i = 0; i < kCommon; ++i) {
    if (i <= 5) changesA[common(i)] = TestBytes(3000 + i, 300 + i);
    if (i >= 4) changesB[common(i)] = TestBytes(4000 + i, 400 + i);
  }
  for (int i = 0; i < kNewEach; ++i) {
    changesA["/shared/a-" + std::to_string(i) + ".txt"] = TestBytes(500 + i, 500 + i);
    changesB["/shared/b-" + std::to_string(i) + ".txt"] = TestBytes(600 + i, 600 + i);
  }
  // A folder both make at once, each with a file of its own in it.
  changesA["/fresh/from-a.txt"] = TestBytes(700, 700);
  changesB["/fresh/from-b.txt"] = TestBytes(800, 800);
  // The same bytes under two names: both send the same chunks at once.
  const std::string twin = TestBytes(2 * kChunkSize + 123, 900);
  changesA["/fresh/twin-a.bin"] = twin;
  changesB["/fresh/twin-b.bin"] = twin;

  const auto upload = UploadFiles();
  for (const auto& [rel, bytes] : changesB) WriteFileAt(b_->Local(rel), bytes);
  for (const auto& [rel, bytes] : changesA) WriteFileAt(a_->Local(rel), bytes);
  PlaceInA("/upload", upload);
  ASSERT_TRUE(b_->work().Request(WM_WORK_SYNC, 0));
  CatchUp();

  std::map<std::string, std::string> expected = files;
  for (const auto* changes : {&changesA, &changesB}) {
    for (const auto& [rel, bytes] : *changes) expected[rel] = bytes;
  }
  expected.insert(upload.begin(), upload.end());
  TreeState found = LocalTree(a_->UserFolder());
  for (const int i : both) {
    // Whichever reached the service first keeps the name; the other
    // version is the one conflict copy beside it.
    const std::string name = common(i);
    expected.erase(name);
    std::vector<std::string> copies;
    for (const auto& [path, state] : found) {
      if (path.rfind(name + ".conflict(", 0) == 0 && CUtil::IsConflictName(path)) copies.push_back(path);
    }
    ASSERT_EQ(copies.size(), 1u) << name;
    const std::multiset<std::string> versions = {found[name], found[copies[0]]};
    EXPECT_EQ(versions, (std::multiset<std::string>{FileState(changesA[name]), FileState(changesB[name])})) << name;
    found.erase(name);
    found.erase(copies[0]);
  }
  EXPECT_EQ(found, TreeOf(expected));
  ExpectAgreement();
  ExpectStoresAgree();
}

}  // namespace
