// The service with as many upload dialogues in flight as a client's transfer
// lanes keep: each lane a connection of its own, the same computer's host
// and passport, many lanes of one user or of several users at once. Nothing
// may fail or be lost on the way: every file is listed as announced, every
// stored chunk holds the bytes its key names, and the database stays whole.

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine/Work.h"
#include "foundation/Util.h"
#include "store/FileJournal.h"
#include "tests/e2e/engine/EngineFixture.h"
#include "tests/e2e/engine/ServiceData.h"
#include "tests/e2e/engine/TreeState.h"
#include "tests/support/ParamName.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kLanes = CWork::kDefaultTransferLanes;  // as many as a client keeps in flight

struct Load {
  const char* name;
  int users;  // the lanes are spread evenly over them
};

void PrintTo(const Load& load, std::ostream* out) { *out << load.name; }

// A file one lane sends, by its path below the lane's folder.
struct LaneFile {
  std::string name;
  std::size_t size;
  unsigned seed;  // 0: the same bytes on every lane (dialogues that meet on one chunk)
};

// Every lane's files: a shared content, small files of a round trip or two,
// and on some lanes a file of two chunks.
std::vector<LaneFile> FilesOf(int lane) {
  std::vector<LaneFile> files = {
      {"empty", 0, 1},
      {"one", 1, 1000u + lane},
      {"small", 3000, 2000u + lane},
      {"medium", 200 * 1024, 3000u + lane},
      {"shared", 100 * 1024, 0},
  };
  if (lane % 16 == 0) files.push_back({"two chunks", 4 * kMiB + 1000, 4000u + lane});
  return files;
}

std::string Content(const LaneFile& file) { return TestBytes(file.size, file.seed == 0 ? 77 : file.seed); }

// The changed content of a lane's "small" file, sent once every lane is done.
std::string Changed(int lane) { return TestBytes(5000, 5000u + lane); }

// What is wrong with the service's data folder: a failed integrity check,
// a file version naming a chunk the service does not hold, a stored chunk
// whose bytes are not the ones its key names, an upload left over.
std::vector<std::string> DataFaults(const std::string& dataFolder) {
  std::vector<std::string> faults;
  const std::string db = dataFolder + "/service.db";
  const std::string integrity = IntegrityOf(db);
  if (integrity != "ok") faults.push_back("integrity_check: " + integrity);
  const std::string unheld = QueryText(db,
                                       "SELECT ec.key_text FROM entry_chunks ec LEFT JOIN chunks c ON c.md5 = ec.md5 "
                                       "WHERE c.md5 IS NULL OR c.stored = 0 LIMIT 1");
  if (!unheld.empty()) faults.push_back("a file names chunk " + unheld + " the service does not hold");
  const std::string uploads = QueryText(db, "SELECT COUNT(*) FROM uploads", "0");
  if (uploads != "0") faults.push_back(uploads + " uploads left unfinished");
  for (const std::string& chunk : BadChunks(dataFolder)) faults.push_back(chunk);
  return faults;
}

class ManyDialoguesTest : public EngineE2ETest, public testing::WithParamInterface<Load> {};

TEST_P(ManyDialoguesTest, EveryDialogueSucceedsAndEveryChunkIsStored) {
  const Load& load = GetParam();
  std::vector<std::unique_ptr<ServerUser>> users;
  for (int u = 0; u < load.users; ++u) {
    const std::string name = u == 0 ? "alice" : "user" + std::to_string(u);
    if (u > 0) {
      ASSERT_EQ(service_->Admin({"adduser", name, name + "-pw"}), 0);
    }
    users.push_back(std::make_unique<ServerUser>(service_->AuthUrl(), name, name + "-pw", "computer"));
    ASSERT_TRUE(users.back()->Ready()) << name;
  }
  std::vector<std::unique_ptr<ServerUser>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.push_back(users[lane % load.users]->Lane());
    ASSERT_TRUE(lanes.back()->Ready()) << lane;
  }

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  // Each call counted while it is under way: proof that the dialogues did
  // meet at the service rather than pass one after another.
  const auto call = [&](int lane, const std::string& what, const std::function<bool()>& run) {
    int now = ++inFlight;
    for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {
    }
    const bool ok = run();
    --inFlight;
    if (!ok) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back("lane " + std::to_string(lane) + ": " + what);
    }
  };
  std::vector<std::thread> threads;
  for (int lane = 0; lane < kLanes; ++lane) {
    threads.emplace_back([&, lane] {
      for (int i = 0; i < 10000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ServerUser& client = *lanes[lane];
      const std::string folder = "/lane" + std::to_string(lane);
      call(lane, "folder", [&] { return client.PutFolder(folder); });
      for (const LaneFile& file : FilesOf(lane)) {
        call(lane, file.name, [&] { return client.PutFile(folder + "/" + file.name, Content(file), ServerTime(lane)); });
      }
      // A second version while the other lanes still send their first.
      call(lane, "changed small", [&] { return client.ChangeFile(folder + "/small", Changed(lane), ServerTime(99)); });
      ++finished;
    });
  }
  const auto started = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(finished, kLanes);
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first: " << failures.front();
  EXPECT_GE(mostInFlight, kLanes / 2) << "the dialogues hardly overlapped";
  std::cout << "[          ] " << kLanes << " lanes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, at most " << mostInFlight
            << " calls at once\n";

  for (int u = 0; u < load.users; ++u) {
    SCOPED_TRACE("user " + std::to_string(u));
    ServerUser& user = *users[u];
    TreeState expected;
    const CBack::FileMap listed = user.List();
    for (int lane = u; lane < kLanes; lane += load.users) {
      const std::string folder = "/lane" + std::to_string(lane);
      expected[folder] = kFolderState;
      for (const LaneFile& file : FilesOf(lane)) {
        const std::string rel = folder + "/" + file.name;
        const std::string content = file.name == "small" ? Changed(lane) : Content(file);
        expected[rel] = FileState(content);
        const auto entry = listed.find(CFileJournal::ToKey(user.ServerPath(rel)));
        if (entry == listed.end()) {
          ADD_FAILURE() << rel << " is not listed";
          continue;
        }
        EXPECT_EQ(entry->second.size, static_cast<int64_t>(content.size())) << rel;
        EXPECT_EQ(entry->second.chunkCount, static_cast<int32_t>((content.size() + 4 * kMiB - 1) / (4 * kMiB))) << rel;
      }
    }
    // The bytes of every file as the service's stored chunks hold them.
    EXPECT_EQ(ServiceTree(user, *service_), expected);
  }
  service_->Stop();  // the database as it stays, every write done
  const std::vector<std::string> faults = DataFaults(service_->DataFolder());
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

INSTANTIATE_TEST_SUITE_P(Lanes, ManyDialoguesTest, testing::Values(Load{"OneUser", 1}, Load{"FourUsers", 4}),
                         ByRowName());

}  // namespace
