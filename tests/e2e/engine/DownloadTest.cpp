// Server content arriving in the user folder: new files and folders, copies
// of content already on disk, updates, a chunk the transmitter lacks, and a
// logout in the middle of a download.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/Util.h"
#include "tests/e2e/engine/EngineFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Adds to the engine fixture a server-side client for alice, so content can be put on the service
// before or between the engine's passes.
class DownloadTest : public EngineE2ETest {
 protected:
  // Each call signs in a new client. A failed sign-in is only a non-fatal failure, so the test
  // goes on with a client whose later calls then fail their own asserts.
  std::unique_ptr<ServerUser> Alice() {
    auto user = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
    EXPECT_TRUE(user->Ready());
    return user;
  }
};

// The constructor sets the first-sync flag and a successful login clears it. The first pass
// records the server root, leaves only desktop.ini in the user folder and lists nothing as
// finished, so no balloon may appear.
TEST_F(DownloadTest, FirstPassOnAnEmptyAccountStoresTheRootAndFinishes) {
  auto engine = Engine("alice", "alice-pw");
  EXPECT_EQ(engine->work().IsFirstSync(), 1);
  ASSERT_EQ(engine->LogIn(), 1);
  EXPECT_EQ(engine->work().IsFirstSync(), 0);
  // 2 is what a finished run reports. The missing-chunk test expects 0 for a run left unfinished.
  EXPECT_EQ(engine->sink().WaitForRunEnd(1), 2);
  EXPECT_TRUE(log_.Contains("---- download all ----"));
  EXPECT_FALSE(engine->work().GetConfig().Get(CConfig::kServerRoot).empty());
  EXPECT_EQ(NamesStartingWith(engine->UserFolder(), ""), std::vector<std::string>{"desktop.ini"});
  EXPECT_EQ(engine->work().FinishedCount(), 0u);
  EXPECT_EQ(engine->sink().Count("status: " + Local("同步完成")), 1u);
  // rfind at position 0 tests for a prefix, so no sink line may begin with "balloon:".
  for (const std::string& line : engine->sink().Lines()) EXPECT_NE(line.rfind("balloon:", 0), 0u) << line;
  // The next pass lists the account the regular way.
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_TRUE(log_.Contains("---- get job ----"));
}

// With 4 MiB chunks (a 12 MiB file is described as three chunks below), exact.bin fills one chunk
// exactly and over.bin spills a single byte into a second one.
TEST_F(DownloadTest, NewFilesAndFoldersArriveByteIdentical) {
  struct Entry {
    std::string rel;
    std::size_t size;  // npos: a folder
  };
  const std::vector<Entry> first = {
      {"/docs", std::string::npos},          {"/docs/sub", std::string::npos},
      {"/docs/empty folder", std::string::npos}, {"/empty.bin", 0},
      {"/one.bin", 1},                       {"/docs/exact.bin", 4194304},
      {"/docs/over.bin", 4194305},           {"/docs/sub/big.bin", 20 * kMiB},
  };
  const std::vector<Entry> later = {{"/later", std::string::npos}, {"/later/note.txt", 7}};
  auto alice = Alice();
  std::map<std::string, std::string> contents;
  // Each file takes the next seed for both its bytes and its server time, and folders take none.
  // So in put order empty.bin gets 1, one.bin 2, exact.bin 3, over.bin 4, big.bin 5 and later
  // note.txt 6.
  unsigned seed = 1;
  // An ASSERT inside this void lambda ends only the lambda, not the test. The failure is still
  // recorded, and the test goes on to its own checks.
  const auto put = [&](const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      if (entry.size == std::string::npos) {
        ASSERT_TRUE(alice->PutFolder(entry.rel)) << entry.rel;
        continue;
      }
      contents[entry.rel] = TestBytes(entry.size, seed);
      ASSERT_TRUE(alice->PutFile(entry.rel, contents[entry.rel], ServerTime(seed))) << entry.rel;
      ++seed;
    }
  };
  // A folder is only checked for being a directory. A file must match both the recorded bytes and
  // the listed size, so a truncated or padded download fails either way.
  const auto check = [&](const TestEngine& engine, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      const std::string path = engine.Local(entry.rel);
      if (entry.size == std::string::npos) {
        EXPECT_TRUE(fs::is_directory(path)) << entry.rel;
        continue;
      }
      EXPECT_EQ(ReadFile(path), contents[entry.rel]) << entry.rel;
      EXPECT_EQ(fs::file_size(path), entry.size) << entry.rel;
    }
  };
  put(first);
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);  // the first pass: the whole account at once
  EXPECT_EQ(engine->sink().WaitForRunEnd(1), 2);
  check(*engine, first);
  EXPECT_EQ(LocalTime(engine->Local("/empty.bin")), ServerTime(1));
  EXPECT_EQ(LocalTime(engine->Local("/one.bin")), ServerTime(2));
  EXPECT_EQ(LocalTime(engine->Local("/docs/sub/big.bin")), ServerTime(5));
  EXPECT_TRUE(NamesStartingWith(engine->UserFolder(), ".vessatmp").empty());
  // Both a downloaded file and a downloaded folder are expected to carry mark 1 after the pass.
  EXPECT_EQ(engine->work().GetMark("/docs/sub/big.bin"), 1);
  EXPECT_EQ(engine->work().GetMark("/docs"), 1);

  // Every entry is listed as downloaded; the balloon names the last one.
  EXPECT_EQ(engine->work().FinishedCount(), first.size());
  std::string last;
  // Index 7 is the last one finished. It is expected to be one.bin, although one.bin is not last
  // in put order.
  ASSERT_TRUE(engine->work().GetFinished(first.size() - 1, last));
  EXPECT_EQ(last, Local("下载 ") + engine->Local("/one.bin"));
  EXPECT_EQ(engine->sink().Count("balloon: alice: " + Local("同步完成: ") + last + "..."), 1u);

  put(later);  // a regular pass: the listing names chunks, the details are asked for
  EXPECT_EQ(engine->Sync(), 2);
  // The earlier entries are checked again to show that the regular pass left them as they were.
  check(*engine, later);
  check(*engine, first);
}

TEST_F(DownloadTest, EachEntryIsLookedUpAloneInsteadOfScanningTheFolderPerEntry) {
  auto alice = Alice();
  ASSERT_TRUE(alice->PutFolder("/many"));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(alice->PutFile("/many/f" + std::to_string(i), TestBytes(100, i), ServerTime(i)));
  }
  auto engine = Engine("alice", "alice-pw");
  fs::create_directories(engine->Local("/many"));
  WriteFile(engine->Local("/many/f3"), TestBytes(100, 3));     // already there: kept
  WriteFile(engine->Local("/many/f4"), "a different local f4");  // differs: set aside
  log_.logger().SetLevel(CLogger::kDebug);                       // the scan's lines are debug lines
  ASSERT_EQ(engine->LogIn(), 1);
  const std::string log = log_.Text();
  // If the downloading marker is missing, phase is npos, the upload search from npos also gives
  // npos, and the ASSERT stops the test.
  const std::size_t phase = log.find("---- downloading  ----");
  const std::size_t end = log.find("---- upload ----", phase);
  ASSERT_NE(end, std::string::npos);
  std::size_t scans = 0;
  // Each search resumes one byte past the previous hit, and a first hit at or past the upload
  // marker ends the loop. One hit across 30 entries shows the folder was scanned once, not once
  // per entry.
  for (std::size_t at = log.find("local filesystem", phase); at < end; at = log.find("local filesystem", at + 1)) {
    ++scans;
  }
  EXPECT_EQ(scans, 1u);
  EXPECT_TRUE(log_.Contains("file {/many/f3} exisits on local"));
  // The differing local f4 is renamed aside under exactly one conflict name, and then the server's
  // f4 takes its place.
  EXPECT_EQ(NamesStartingWith(engine->Local("/many"), "f4.conflict(").size(), 1u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ReadFile(engine->Local("/many/f" + std::to_string(i))), TestBytes(100, i));
}

TEST_F(DownloadTest, ContentAlreadyOnDiskIsCopiedInsteadOfDownloaded) {
  auto alice = Alice();
  const std::string content = TestBytes(5 * kMiB, 7);
  ASSERT_TRUE(alice->PutFile("/original.bin", content, ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  const long long before = service_->Counter("transmitter_requests");
  ASSERT_TRUE(alice->PutFile("/copy.bin", content, ServerTime(2)));
  // Any transmitter requests made by putting the second file are subtracted, so the check below
  // counts only the engine's own.
  const long long uploaded = service_->Counter("transmitter_requests") - before;  // none: the service had the chunks
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(service_->Counter("transmitter_requests") - before - uploaded, 0);
  EXPECT_TRUE(log_.Contains("Get copy from local file:"));
  EXPECT_EQ(ReadFile(engine->Local("/copy.bin")), content);
  // The copy takes the server's time for /copy.bin, not the source file's time.
  EXPECT_EQ(LocalTime(engine->Local("/copy.bin")), ServerTime(2));

  // A source edited since it was recorded (same size) is no source: the
  // server's content is downloaded instead. The edit lands as the run
  // starts, before the upload phase could record it.
  std::string edited = content;
  // A single byte at offset 100 is flipped, so the size stays the same and only the content tells
  // the edit apart.
  edited[100] = static_cast<char>(edited[100] ^ 0x55);
  bool editedAtStart = false;
  // The hook runs on every notice the engine sends. The first tray-state notice with state 1 is
  // taken as the start of the run, and the flag makes the edit happen once. Both files holding the
  // content are edited, so neither can serve as a copy source.
  engine->sink().onSend = [&](const Notice& notice) {
    if (editedAtStart || notice.id != WM_SET_TRAY_STATE || notice.state != 1) return;
    editedAtStart = true;
    WriteFile(engine->Local("/original.bin"), edited);
    WriteFile(engine->Local("/copy.bin"), edited);
  };
  ASSERT_TRUE(alice->PutFile("/third.bin", content, ServerTime(3)));
  const long long beforeThird = service_->Counter("transmitter_requests");
  EXPECT_EQ(engine->Sync(), 2);
  // The hook is cleared so that no later notice runs it.
  engine->sink().onSend = nullptr;
  EXPECT_EQ(ReadFile(engine->Local("/third.bin")), content);
  // A rise in transmitter requests shows that the third file was fetched from the service.
  EXPECT_GT(service_->Counter("transmitter_requests"), beforeThird);
  EXPECT_TRUE(log_.Contains("Fail to get copy from local:"));
}

// The pass's own writes come back from the folder watcher: they must not
// make it repeat, while a change somebody else makes during the pass must,
// within the same run.
TEST_F(DownloadTest, OnlyAChangeFromElsewhereRepeatsAPassThatWroteFiles) {
  auto alice = Alice();
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  // A pass is counted by each "message: Sync..." line the sink records.
  const auto passes = [&] { return engine->sink().Count("message: Sync..."); };
  ASSERT_TRUE(alice->PutFolder("/in"));
  for (int i = 0; i < 5; ++i) {
    // The sizes run from 3000 to 283000 bytes in steps of 70000.
    ASSERT_TRUE(alice->PutFile("/in/f" + std::to_string(i), TestBytes(3000 + 70000 * i, i), ServerTime(i)));
  }
  std::size_t before = passes();
  EXPECT_EQ(engine->Sync(), 2);
  // The watcher reported the pass's own write of f4, yet exactly one pass ran.
  EXPECT_EQ(passes() - before, 1u);
  EXPECT_TRUE(log_.Contains("Changed here - in/f4"));
  EXPECT_EQ(ReadFile(engine->Local("/in/f4")), TestBytes(3000 + 70000 * 4, 4));

  // A file another program writes while the next download is written.
  ASSERT_TRUE(alice->PutFile("/in/g", TestBytes(5000, 9), ServerTime(9)));
  bool written = false;
  engine->sink().onSend = [&](const Notice& notice) {
    // Any notice whose text does not begin with the localized new-file prefix is skipped. The note
    // is written once, while g is being downloaded.
    if (written || notice.text.find(Local("下载新文件: ")) != 0) return;
    written = true;
    WriteFile(engine->Local("/in/note.txt"), "written meanwhile");
  };
  before = passes();
  EXPECT_EQ(engine->Sync(), 2);
  engine->sink().onSend = nullptr;
  ASSERT_TRUE(written);
  // The note written from elsewhere repeats the pass inside the same Sync call, so two passes are
  // counted.
  EXPECT_EQ(passes() - before, 2u);
  // 17 is the length of "written meanwhile". The repeated pass uploaded the note to the service.
  EXPECT_EQ(alice->Describe(alice->ServerPath("/in/note.txt")).size, 17);
}

// A folder that became a file on the service, while the user keeps a file
// of their own in it locally: the folder is set aside with that file, not
// deleted with it, and the service's file comes in.
TEST_F(DownloadTest, AFolderThatBecameAFileKeepsTheUsersEntriesAside) {
  auto alice = Alice();
  ASSERT_TRUE(alice->PutFolder("/x"));
  ASSERT_TRUE(alice->PutFile("/x/a.txt", "from the service", ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  ASSERT_EQ(ReadFile(engine->Local("/x/a.txt")), "from the service");

  // The folder is removed on the service and a file is put at the same path, so the listing now
  // shows /x as a file.
  ASSERT_TRUE(alice->Remove("/x"));
  ASSERT_TRUE(alice->PutFile("/x", "now a file", ServerTime(2)));
  WriteFile(engine->Local("/x/mine.txt"), "the user's own");
  // The run's result is not checked here. Only the folder's contents are.
  engine->Sync();
  EXPECT_EQ(ReadFile(engine->Local("/x")), "now a file");
  // Exactly one entry named with the "x.conflict(" prefix must hold the user's file.
  const std::vector<std::string> aside = NamesStartingWith(engine->UserFolder(), "x.conflict(");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(engine->UserFolder() + "/" + aside[0] + "/mine.txt"), "the user's own");
}

TEST_F(DownloadTest, AnUpdateFetchesOnlyTheChunksTheLocalFileLacks) {
  auto alice = Alice();
  std::string content = TestBytes(12 * kMiB, 3);
  ASSERT_TRUE(alice->PutFile("/large.bin", content, ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  // 5 MiB lies in the second 4 MiB chunk, which spans bytes 4 MiB to 8 MiB, so only that chunk's
  // storage id changes.
  content[5 * kMiB] = static_cast<char>(content[5 * kMiB] + 1);  // inside the second chunk
  ASSERT_TRUE(alice->ChangeFile("/large.bin", content, ServerTime(2)));
  const CFileInfo changed = alice->Describe(alice->ServerPath("/large.bin"));
  // 12 MiB in 4 MiB chunks gives three chunks.
  ASSERT_EQ(changed.chunks.size(), 3u);
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(ReadFile(engine->Local("/large.bin")), content);
  EXPECT_EQ(LocalTime(engine->Local("/large.bin")), ServerTime(2));
  const std::string log = log_.Text();
  EXPECT_EQ(ChunkRequests(log, changed.chunks[0].storageId), 1u);  // the first download only
  EXPECT_EQ(ChunkRequests(log, changed.chunks[1].storageId), 1u);  // the changed chunk
  // The third chunk is unchanged like the first, so its single request is also from the first
  // download.
  EXPECT_EQ(ChunkRequests(log, changed.chunks[2].storageId), 1u);
  EXPECT_TRUE(log_.Contains(Local("更新文件: ")));
  std::string last;
  ASSERT_TRUE(engine->work().GetFinished(engine->work().FinishedCount() - 1, last));
  // The last finished entry carries the localized modify prefix instead of the download one.
  EXPECT_EQ(last, Local("修改 ") + engine->Local("/large.bin"));
}

// A user folder kept on another file system (reached through a link): a
// file assembled in the cache folder cannot be renamed across, so it is
// copied in.
TEST_F(DownloadTest, AFileAssembledAheadReachesAUserFolderOnAnotherFileSystem) {
  // The process id keeps this folder apart from those of other test processes running at the same
  // time.
  const fs::path elsewhere = fs::path("/dev/shm") / ("vessa-test-" + std::to_string(::getpid()));
  std::error_code error;
  fs::create_directories(elsewhere / "alice", error);
  fs::create_directories(Root());
  struct stat cacheSide {};
  struct stat userSide {};
  // The test is skipped unless /dev/shm could be made and sits on another device than the root
  // folder, compared by st_dev.
  if (error || stat(Root().c_str(), &cacheSide) != 0 || stat(elsewhere.c_str(), &userSide) != 0 ||
      cacheSide.st_dev == userSide.st_dev) {
    fs::remove_all(elsewhere, error);
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // Alice's user folder under the root becomes a link into /dev/shm, while the cache stays on the
  // root's file system.
  fs::create_directory_symlink(elsewhere / "alice", Root() + "/alice");
  auto alice = Alice();
  const std::string content = TestBytes(9 * kMiB, 21);
  ASSERT_TRUE(alice->PutFile("/far.bin", content, ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  EXPECT_EQ(engine->LogIn(), 1);
  EXPECT_EQ(engine->sink().WaitForRunEnd(1), 2);
  EXPECT_EQ(ReadFile((elsewhere / "alice/far.bin").string()), content);
  EXPECT_EQ(LocalTime((elsewhere / "alice/far.bin").string()), ServerTime(1));
  EXPECT_TRUE(log_.Contains("the user folder lies on another file system"));
  EXPECT_FALSE(log_.Contains("Fail to rename"));
  // The engine is destroyed before its user folder is removed.
  engine.reset();
  fs::remove_all(elsewhere, error);
}

// A file below the memory threshold is fetched into memory, a larger one
// assembled as its chunks arrive; either way a missing chunk fails only its
// file, and what arrived is not fetched again.
class MissingChunkTest : public DownloadTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(MissingChunkTest, FailsOnlyThatFileUntilItIsBack) {
  auto alice = Alice();
  // With 4 MiB chunks, the two sizes give 3 and 18 chunks, so chunk index 1 always exists and has
  // a chunk after it.
  const std::string three = TestBytes(GetParam(), 11);
  const std::string other = TestBytes(1000, 12);
  ASSERT_TRUE(alice->PutFile("/three.bin", three, ServerTime(1)));
  ASSERT_TRUE(alice->PutFile("/other.bin", other, ServerTime(2)));
  const CFileInfo described = alice->Describe(alice->ServerPath("/three.bin"));
  ASSERT_GE(described.chunks.size(), 3u);
  // Renaming the stored chunk away makes the transmitter fail for chunk 1 until the file is
  // renamed back.
  const std::string missing = service_->ChunkFile(described.chunks[1].storageId);
  ASSERT_TRUE(Exists(missing));
  fs::rename(missing, missing + ".away");

  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  // 0 reports the run as unfinished, because three.bin could not be completed.
  EXPECT_EQ(engine->sink().WaitForRunEnd(1), 0);  // unfinished
  EXPECT_EQ(ReadFile(engine->Local("/other.bin")), other);
  EXPECT_FALSE(Exists(engine->Local("/three.bin")));
  EXPECT_TRUE(NamesStartingWith(engine->UserFolder(), ".vessatmp").empty());
  EXPECT_TRUE(log_.Contains("Fail to download a chunk {" + described.chunks[1].key + "} from transmitter"));

  fs::rename(missing + ".away", missing);
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(ReadFile(engine->Local("/three.bin")), three);
  const std::string log = log_.Text();
  for (std::size_t i = 0; i < described.chunks.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(ChunkRequests(log, described.chunks[i].storageId), 1u) << i;  // kept in the cache meanwhile
  }
  // Chunk 1 is requested at least twice, once for the failed attempt and once for the one that
  // succeeds.
  EXPECT_GE(ChunkRequests(log, described.chunks[1].storageId), 2u);
}

// The naming lambda gives "9MiB" for 9 MiB and "68MiBAnd5Bytes" for 68 MiB plus 5 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, MissingChunkTest, testing::Values(9 * kMiB, 68 * kMiB + 5),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           const std::size_t bytes = info.param % kMiB;
                           return std::to_string(info.param / kMiB) + "MiB" +
                                  (bytes ? "And" + std::to_string(bytes) + "Bytes" : "");
                         });

TEST_F(DownloadTest, LogoutDuringADownloadStopsBeforeTheNextChunk) {
  auto alice = Alice();
  ASSERT_TRUE(alice->PutFile("/huge.bin", TestBytes(40 * kMiB, 5), ServerTime(1)));
  const CFileInfo described = alice->Describe(alice->ServerPath("/huge.bin"));
  // 40 MiB in 4 MiB chunks gives ten chunks.
  ASSERT_EQ(described.chunks.size(), 10u);
  auto engine = Engine("alice", "alice-pw");
  // The logout is answered to a window id apart from TestEngine::kWindow, so its post is awaited
  // on its own.
  constexpr uintptr_t kLogoutWindow = 7;
  // As soon as the first chunk has been asked for, the user logs out.
  std::atomic<bool> asked{false};
  std::thread user([&] {
    // The loop polls the log about once per millisecond, up to 60000 times, for the first chunk's
    // request line.
    for (int i = 0; i < 60000 && !asked; ++i) {
      if (ChunkRequests(log_.Text(), described.chunks[0].storageId) > 0) {
        // asked is set only if the logout request was accepted, and the loop ends on the first
        // request either way.
        asked = engine->work().Request(WM_WORK_LOGOUT, kLogoutWindow) == 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The login is requested directly instead of through LogIn, which would block until the run
  // ends.
  ASSERT_EQ(engine->work().Request(WM_WORK_LOGIN, TestEngine::kWindow), 1);
  EXPECT_EQ(engine->sink().WaitForPost(kLogoutWindow, WM_WORK_LOGOUT_DONE, 60000), 0);
  user.join();
  ASSERT_TRUE(asked);

  EXPECT_TRUE(log_.Contains("User request logout"));
  EXPECT_FALSE(Exists(engine->Local("/huge.bin")));
  EXPECT_TRUE(NamesStartingWith(engine->UserFolder(), ".vessatmp").empty());
  std::size_t fetched = 0;
  const std::string log = log_.Text();
  for (const CChunkInfo& chunk : described.chunks) fetched += ChunkRequests(log, chunk.storageId);
  EXPECT_GE(fetched, 1u);
  // Fewer than ten chunk requests show that the download stopped before all of them were fetched.
  EXPECT_LT(fetched, described.chunks.size());
  // The run reports itself unfinished before the logout is answered.
  const std::vector<std::string> lines = engine->sink().Lines();
  // A line that is missing gets lines.size() as its position, which fails the ordering check
  // below.
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("status: " + Local("同步未完成")), at("tray: 0 Ordane Storage Service"));
  EXPECT_EQ(engine->work().IsLoggedIn(), 0);
}

TEST_F(DownloadTest, ASharedFolderRenamedOnTheServerMovesWithItsContent) {
  // A second account is added to receive the share from alice.
  ASSERT_EQ(service_->Admin({"adduser", "bob", "bob-pw"}), 0);
  auto alice = Alice();
  ASSERT_TRUE(alice->PutFolder("/project"));
  ASSERT_TRUE(alice->PutFile("/project/plan.txt", "the plan", ServerTime(1)));
  ASSERT_EQ(service_->Admin({"share", "alice", "/project", "bob"}), 0);

  auto engine = Engine("bob", "bob-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  EXPECT_EQ(engine->sink().WaitForRunEnd(1), 2);
  // The share marker written into the folder must move along with it, so its content is kept for
  // comparison.
  const std::string marker = ReadFile(engine->Local("/project/.vessashare"));
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(ReadFile(engine->Local("/project/plan.txt")), "the plan");

  // Bob renames the folder from a second client, so the engine learns of the rename only from the
  // service.
  ServerUser bob(service_->AuthUrl(), "bob", "bob-pw", "bobs-laptop");
  ASSERT_TRUE(bob.Ready());
  ASSERT_TRUE(bob.Rename("/project", "/alice's project"));
  const long long before = service_->Counter("transmitter_requests");
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_FALSE(Exists(engine->Local("/project")));
  EXPECT_EQ(ReadFile(engine->Local("/alice's project/plan.txt")), "the plan");
  EXPECT_EQ(ReadFile(engine->Local("/alice's project/.vessashare")), marker);
  // An unchanged counter shows the content was moved locally instead of downloaded again.
  EXPECT_EQ(service_->Counter("transmitter_requests"), before);  // moved, not fetched again
}

}  // namespace
