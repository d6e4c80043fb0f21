/*
 * Helpers shared by the end-to-end scenarios: log clients in to one service, wait for an engine to
 * go quiet or for a log fragment, and check that a user folder matches the service. ScenarioTest
 * logs two clients in as alice under different computer names and adds a direct service user;
 * SyncBoth settles and syncs A before B, and ExpectAgreement compares both folders with alice's
 * view.
 */
#include "tests/e2e/scenarios/ScenarioFixture.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

std::unique_ptr<TestEngine> ScenarioBase::Client(const std::string& user, const std::string& password,
                                                 const std::string& name, const std::string& computer) {
  auto engine = Engine(user, password, name);
  engine->work().GetConfig().Set(CConfig::kHostName, computer);
  EXPECT_EQ(engine->LogIn(), 1);
  return engine;
}

void ScenarioBase::Settle(TestEngine& engine) {
  constexpr auto kQuiet = std::chrono::milliseconds(500);  // above the pause between passes
  // Polls up to 120 rounds of 500 ms, about a minute, and returns once no new run started during
  // one quiet interval and sync is enabled.
  for (int round = 0; round < 120; ++round) {
    const std::size_t runs = engine.sink().RunsStarted();
    std::this_thread::sleep_for(kQuiet);
    if (engine.sink().RunsStarted() == runs && engine.work().IsSyncEnabled()) return;
  }
  ADD_FAILURE() << "the engine kept running";
}

void ScenarioBase::ExpectSame(const TestEngine& engine, ServerUser& user) {
  EXPECT_EQ(LocalTree(engine.UserFolder()), ServiceTree(user, *service_)) << engine.UserFolder();
  // The cache folder sits beside the user folder, so a user folder /x/a is checked against
  // /x/.cache, which must be empty.
  const std::string cache = fs::path(engine.UserFolder()).parent_path().string() + "/.cache";
  EXPECT_TRUE(FilesBelow(cache).empty()) << cache;
}

std::size_t ScenarioBase::RequestsSince(std::size_t from, const std::string& operation) const {
  const std::string text = log_.Text();
  // An offset at or past the log's end counts nothing.
  return LoggedRequests(from < text.size() ? text.substr(from) : "", {"name=\"" + operation + "\""});
}

bool ScenarioBase::WaitForLog(const std::string& fragment, std::size_t from, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A do-while, so a zero timeout still checks the log once.
  do {
    const std::string text = log_.Text();
    // Searching from `from` keeps earlier log lines from matching.
    if (text.size() > from && text.find(fragment, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::size_t ScenarioBase::StoredChunks() const { return service_->StoredChunks(); }

void ScenarioTest::SetUp() {
  EngineE2ETest::SetUp();
  a_ = Client("alice", "alice-pw", "a", "pc-a");
  b_ = Client("alice", "alice-pw", "b", "pc-b");
  alice_ = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
  ASSERT_TRUE(alice_->Ready());
}

void ScenarioTest::TearDown() {
  a_.reset();
  b_.reset();
  EngineE2ETest::TearDown();
}

void ScenarioTest::SyncBoth() {
  Settle(*a_);
  EXPECT_EQ(a_->Sync(), 2);
  Settle(*b_);
  EXPECT_EQ(b_->Sync(), 2);
}

void ScenarioTest::ExpectAgreement() {
  ExpectSame(*a_, *alice_);
  ExpectSame(*b_, *alice_);
}

void WriteFileAt(const std::string& path, const std::string& content) {
  // Creates missing parent folders so nested paths can be written.
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, content);
}
