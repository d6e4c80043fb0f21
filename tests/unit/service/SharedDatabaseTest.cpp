// What only the PostgreSQL form has: several service instances on one
// database at once, and a database server that goes away and comes back.
// These run in the PostgreSQL registration of the service tests.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "service/Tree.h"
#include "service/Uploads.h"
#include "tests/unit/service/ServiceFixture.h"

namespace {

// What one client saw while it raced another on the same file.
struct RaceLog {
  std::vector<std::string> baseOfEachNewVersion;  // the chunk list each accepted version replaced
  int conflicts = 0;
  std::vector<std::string> failures;
};

class ServiceSharedDatabaseTest : public ServiceFixture {
 protected:
  void SetUp() override {
    if (!TestsUsePostgres()) GTEST_SKIP() << "needs VESSA_TEST_DB=postgresql";
    ServiceFixture::SetUp();
    AddUser("ann", "s3cret");
  }

  // Round after round the client reads the file, writes a new version of
  // what it read, and makes a folder of its own and one both make.
  void Race(ServiceClient& client, const std::string& name, int rounds, RaceLog& log) {
    for (int round = 0; round < rounds; ++round) {
      const CFileInfo current = Describe(client, "ann/f");
      const std::string step =
          Upload(client, DescribeFile("ann/f", name + " round " + std::to_string(round)), &current);
      if (step == CUploads::kAllChunkExist) {
        log.baseOfEachNewVersion.push_back(current.chunkList);
      } else if (step == CUploads::kConflict) {
        ++log.conflicts;
      } else {
        log.failures.push_back("file: " + step);
      }
      for (const std::string& folder :
           {"ann/" + name + "-" + std::to_string(round), "ann/both-" + std::to_string(round)}) {
        const std::string made = Upload(client, DescribeFolder(folder));
        if (made != CUploads::kAllChunkExist) log.failures.push_back(folder + ": " + made);
      }
    }
  }
};

TEST_F(ServiceSharedDatabaseTest, TwoInstancesChangingOneAccountLoseNothing) {
  CService other(Options());
  std::string error;
  ASSERT_TRUE(other.Start(error)) << error;
  auto a = Connect("ann", "s3cret");
  auto b = Connect("ann", "s3cret", other.Port());
  ASSERT_EQ(Upload(*a, DescribeFile("ann/f", "first")), CUploads::kAllChunkExist);

  constexpr int kRounds = 12;
  RaceLog logA, logB;
  std::thread second([&] { Race(*b, "b", kRounds, logB); });
  Race(*a, "a", kRounds, logA);
  second.join();

  EXPECT_EQ(logA.failures, std::vector<std::string>()) << "races are absorbed, never answered with an error";
  EXPECT_EQ(logB.failures, std::vector<std::string>());
  std::vector<std::string> bases = logA.baseOfEachNewVersion;
  bases.insert(bases.end(), logB.baseOfEachNewVersion.begin(), logB.baseOfEachNewVersion.end());
  const std::set<std::string> distinct(bases.begin(), bases.end());
  EXPECT_EQ(distinct.size(), bases.size()) << "two versions accepted over the same one: a lost update";
  EXPECT_EQ(static_cast<int>(bases.size()) + logA.conflicts + logB.conflicts, 2 * kRounds);

  const CBack::FileMap listed = List(*a, "ann");
  EXPECT_EQ(listed.size(), 1u + 3u * kRounds) << "the file, each writer's folders and the shared ones, once each";
  EXPECT_EQ(List(*b, "ann").size(), listed.size()) << "both instances see the same tree";
}

TEST_F(ServiceSharedDatabaseTest, RacingCommitsOfOneFileEachReplaceADifferentVersion) {
  // Commits straight on the stores, back to back, so that the time between
  // reading the current version and writing the next is a large share of
  // the whole: without the account's lock two of them meet there.
  ServiceStores one(Options()), two(Options());
  UserRecord ann;
  ASSERT_TRUE(one.accounts.FindUser("ann", ann));
  const Location file{ann.id, "/f"};
  ASSERT_TRUE(one.tree.CommitFile(file, 0, 0, 1, {}, ""));

  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::vector<int64_t>> replaced(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CTree& tree = (t % 2 ? two : one).tree;
      for (int round = 0; round < kRounds; ++round) {
        WithDbRetries([&] {
          EntryRecord current;
          tree.FindEntry(ann.id, "/f", current);
          if (tree.CommitFile(file, current.version, round, round, {}, "")) replaced[t].push_back(current.version);
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<int64_t> all;
  for (const auto& versions : replaced) all.insert(all.end(), versions.begin(), versions.end());
  const std::set<int64_t> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size()) << "two commits replaced the same version: a lost update";
  EntryRecord last;
  ASSERT_TRUE(one.tree.FindEntry(ann.id, "/f", last));
  EXPECT_EQ(last.version, 1 + static_cast<int64_t>(all.size()));
}

TEST_F(ServiceSharedDatabaseTest, CallsFailWithReason8WhileTheDatabaseIsDownAndPassOnNewConnectionsAfter) {
  auto a = Connect("ann", "s3cret");
  auto traffic = Connect("ann", "s3cret");
  ASSERT_EQ(Upload(*a, DescribeFolder("ann/docs")), CUploads::kAllChunkExist);

  // A second client keeps calling throughout: each call passes or fails
  // with reason 8, never with anything else.
  std::atomic<bool> done{false};
  std::set<std::string> trafficReasons;
  std::atomic<int> trafficPassed{0};
  std::thread caller([&] {
    while (!done) {
      CBack::FileMap files;
      std::string result;
      if (traffic->back.GetList("ann", result, files) == 1) {
        ++trafficPassed;
      } else {
        trafficReasons.insert(traffic->back.GetLastReason());
      }
    }
  });

  ASSERT_TRUE(TestPostgres().Stop("immediate"));
  CBack::FileMap files;
  std::string result;
  EXPECT_EQ(a->back.GetList("ann", result, files), 0);
  EXPECT_EQ(a->back.GetLastReason(), "8");
  EXPECT_EQ(Upload(*a, DescribeFolder("ann/while-down")), "failed");

  std::string error;
  ASSERT_TRUE(TestPostgres().Resume(error)) << error;
  EXPECT_EQ(Upload(*a, DescribeFolder("ann/after")), CUploads::kAllChunkExist);
  const int passedBefore = trafficPassed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trafficPassed < passedBefore + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(trafficPassed, passedBefore + 3) << "the other client's calls pass again";
  done = true;
  caller.join();

  EXPECT_TRUE(trafficReasons.empty() || trafficReasons == std::set<std::string>{"8"});
  const CBack::FileMap after = List(*a, "ann");
  EXPECT_EQ(after.count("ann/docs"), 1u);
  EXPECT_EQ(after.count("ann/after"), 1u);
  EXPECT_EQ(after.count("ann/while-down"), 0u);
}

}  // namespace
