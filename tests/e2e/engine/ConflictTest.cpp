// The download side of the decision tables: what happens to a local entry
// that meets a new, changed or removed server entry. A local version that
// differs from what the journal last recorded is never lost: it moves aside
// under its conflict name.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>

#include "tests/e2e/engine/EngineFixture.h"
#include "tests/e2e/engine/TreeState.h"
#include "tests/support/MutatingProxy.h"

namespace {

namespace fs = std::filesystem;

const std::string kConflict = ".conflict(";

class ConflictTest : public EngineE2ETest {
 protected:
  void SetUp() override {
    EngineE2ETest::SetUp();
    alice_ = std::make_unique<ServerUser>(service_->AuthUrl(), "alice", "alice-pw");
    ASSERT_TRUE(alice_->Ready());
  }

  // The conflict copies of `rel` in its folder.
  std::vector<std::string> ConflictCopies(const TestEngine& engine, const std::string& rel) {
    const fs::path path(engine.Local(rel));
    return NamesStartingWith(path.parent_path().string(), path.filename().string() + kConflict);
  }
  std::string OnlyConflictCopy(const TestEngine& engine, const std::string& rel) {
    const std::vector<std::string> copies = ConflictCopies(engine, rel);
    EXPECT_EQ(copies.size(), 1u) << rel;
    if (copies.size() != 1) return "<none>";
    return ReadFile((fs::path(engine.Local(rel)).parent_path() / copies[0]).string());
  }

  std::unique_ptr<ServerUser> alice_;
};

TEST_F(ConflictTest, ANewServerEntryMeetingALocalOne) {
  struct Row {
    const char* name;
    std::string rel;
    std::string server;  // content; "<folder>" for a folder
    std::string local;   // content; "<folder>" for a folder
    bool setAside;       // the local entry moves to its conflict name
  };
  const std::string folder = "<folder>";
  const Row rows[] = {
      {"identical file kept", "/same.txt", "same bytes", "same bytes", false},
      {"differing file set aside", "/differ.txt", "server bytes", "local bytes", true},
      {"local folder where the server has a file", "/was-folder", "server file", folder, true},
      {"local file where the server has a folder", "/was-file", folder, "local file", true},
      {"folders meet", "/both-folders", folder, folder, false},
  };
  for (const Row& row : rows) {
    if (row.server == folder) {
      ASSERT_TRUE(alice_->PutFolder(row.rel));
    } else {
      ASSERT_TRUE(alice_->PutFile(row.rel, row.server, ServerTime(1)));
    }
  }
  auto engine = Engine("alice", "alice-pw");
  for (const Row& row : rows) {
    fs::create_directories(engine->UserFolder());
    if (row.local == folder) {
      fs::create_directories(engine->Local(row.rel));
    } else {
      WriteFile(engine->Local(row.rel), row.local);
    }
  }
  engine->sink().answerOk = true;  // the user folder exists: synchronise it anyway
  ASSERT_EQ(engine->LogIn(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = engine->Local(row.rel);
    if (row.server == folder) {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      EXPECT_EQ(ReadFile(path), row.server);
    }
    // The user interface is told of each copy, once, where it lies.
    const std::vector<std::string> lines = engine->sink().Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind("conflict: " + path + ".conflict(", 0) == 0; }),
              row.setAside ? 1 : 0);
    if (!row.setAside) {
      EXPECT_TRUE(ConflictCopies(*engine, row.rel).empty());
    } else if (row.local == folder) {
      ASSERT_EQ(ConflictCopies(*engine, row.rel).size(), 1u);
    } else {
      EXPECT_EQ(OnlyConflictCopy(*engine, row.rel), row.local);
    }
  }
  EXPECT_TRUE(log_.Contains("file {/same.txt} exisits on local"));
  // The two differing files came over the network; the identical one did not.
  EXPECT_EQ(LoggedRequests(log_.Text(), {"name=\"download_chunk\""}), 2u);
}

TEST_F(ConflictTest, ServerRemovalsDeleteOnlyWhatIsUnchangedLocally) {
  ASSERT_TRUE(alice_->PutFile("/stays.txt", "an empty listing is never applied", ServerTime(1)));
  ASSERT_TRUE(alice_->PutFile("/unchanged.txt", "unchanged", ServerTime(1)));
  ASSERT_TRUE(alice_->PutFile("/longer.txt", "original", ServerTime(1)));
  ASSERT_TRUE(alice_->PutFile("/same-size.txt", "original", ServerTime(1)));
  ASSERT_TRUE(alice_->PutFolder("/gone"));
  ASSERT_TRUE(alice_->PutFile("/gone/inner.txt", "inner", ServerTime(1)));
  ASSERT_TRUE(alice_->PutFolder("/kept"));
  ASSERT_TRUE(alice_->PutFile("/kept/inner.txt", "inner", ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);

  // Both sides change as the run begins, before it lists the service: a run
  // the watcher started earlier would send the local changes first.
  bool changed = false;
  engine->sink().onSend = [&](const Notice& notice) {
    if (changed || notice.id != WM_SET_TRAY_STATE || notice.state != 1) return;
    changed = true;
    WriteFile(engine->Local("/longer.txt"), "changed locally");
    WriteFile(engine->Local("/same-size.txt"), "ORIGINAL");  // the same size, other bytes
    WriteFile(engine->Local("/kept/mine.txt"), "never synchronised");
    for (const char* rel : {"/unchanged.txt", "/longer.txt", "/same-size.txt", "/gone", "/kept"}) {
      EXPECT_TRUE(alice_->Remove(rel)) << rel;
    }
  };
  engine->Sync();
  engine->sink().onSend = nullptr;
  ASSERT_TRUE(changed);

  EXPECT_FALSE(Exists(engine->Local("/unchanged.txt")));
  EXPECT_FALSE(Exists(engine->Local("/longer.txt")));
  EXPECT_EQ(OnlyConflictCopy(*engine, "/longer.txt"), "changed locally");
  EXPECT_FALSE(Exists(engine->Local("/same-size.txt")));
  EXPECT_EQ(OnlyConflictCopy(*engine, "/same-size.txt"), "ORIGINAL");
  EXPECT_FALSE(Exists(engine->Local("/gone")));
  EXPECT_TRUE(Exists(engine->Local("/stays.txt")));
  // A folder holding the user's own file stays with it; what was synchronised goes.
  EXPECT_EQ(ReadFile(engine->Local("/kept/mine.txt")), "never synchronised");
  EXPECT_FALSE(Exists(engine->Local("/kept/inner.txt")));

  std::vector<std::string> finished;
  for (std::size_t i = 0; i < engine->work().FinishedCount(); ++i) {
    std::string entry;
    engine->work().GetFinished(i, entry);
    finished.push_back(entry);
  }
  EXPECT_NE(std::find(finished.begin(), finished.end(), Local("删除 ") + engine->Local("/unchanged.txt")),
            finished.end());
}

TEST_F(ConflictTest, AChangeOnBothSidesKeepsTheLocalVersionAsTheConflictCopy) {
  ASSERT_TRUE(alice_->PutFile("/both.txt", "first", ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  // The server change comes first: a local edit alone is sent to the
  // service by the run the watcher starts.
  ASSERT_TRUE(alice_->ChangeFile("/both.txt", "server edit!", ServerTime(2)));
  WriteFile(engine->Local("/both.txt"), "local edit");
  engine->Sync();
  EXPECT_EQ(ReadFile(engine->Local("/both.txt")), "server edit!");
  EXPECT_EQ(LocalTime(engine->Local("/both.txt")), ServerTime(2));
  EXPECT_EQ(OnlyConflictCopy(*engine, "/both.txt"), "local edit");
}

// Killed while the service's version comes in, after the local one was set
// aside: the next run must not take the missing file for a removal here.
TEST_F(ConflictTest, AKillWhileTheServiceVersionComesInLeavesOneConflictCopyAndTheName) {
  ASSERT_TRUE(alice_->PutFile("/both.txt", "first", ServerTime(1)));
  MutatingProxy proxy(service_->Port());
  const auto runSync = [&](ChildProgram& sync, const std::string& authUrl) {
    const std::vector<std::string> args = {"--root", Root(), "--user", "alice", "--host-name", "killed-pc",
                                           "--auth-server", authUrl, "--once"};
    return sync.StartToFile(VESSA_SYNC_PROGRAM, args,
                            {"VESSA_PASSWORD=alice-pw", "HOME=" + Root("home"), "XDG_CONFIG_HOME=" + Root("home")},
                            Root("sync.out"));
  };
  const auto finish = [](ChildProgram& sync) {
    int code = -3;
    if (!sync.WaitFor(120000, code)) sync.Signal(SIGKILL);
    return code;
  };
  {
    ChildProgram first;
    ASSERT_TRUE(runSync(first, service_->AuthUrl()));
    ASSERT_EQ(finish(first), 0);
  }
  const std::string local = Root() + "/alice/both.txt";
  ASSERT_EQ(ReadFile(local), "first");
  ASSERT_TRUE(alice_->ChangeFile("/both.txt", "server edit!", ServerTime(2)));
  WriteFile(local, "local edit");
  {
    ChildProgram killed;
    std::atomic<bool> cut{false};
    proxy.SetMutation([&](ProxiedExchange& exchange) {
      if (exchange.payload != "download_chunk_rsp" || cut.exchange(true)) return false;
      killed.Signal(SIGKILL);
      return false;
    });
    ASSERT_TRUE(runSync(killed, proxy.Url("/vorportal/LoginServlet")));
    EXPECT_EQ(finish(killed), -1);
    ASSERT_TRUE(cut);
    proxy.SetMutation(nullptr);
  }
  ChildProgram again;
  ASSERT_TRUE(runSync(again, service_->AuthUrl()));
  EXPECT_EQ(finish(again), 0);
  EXPECT_EQ(ReadFile(local), "server edit!");
  const std::vector<std::string> copies = NamesStartingWith(Root() + "/alice", "both.txt" + kConflict);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadFile(Root() + "/alice/" + copies[0]), "local edit");
  const TreeState service = ServiceTree(*alice_, *service_);
  EXPECT_TRUE(service.count("/both.txt")) << "the name stays on the service";
  EXPECT_TRUE(service.count("/" + copies[0]));
}

TEST_F(ConflictTest, AFileDeletedLocallyButChangedOnTheServerComesBackAsTheConflictCopy) {
  ASSERT_TRUE(alice_->PutFile("/deleted.txt", "first", ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  // The server change comes first: a local removal alone is reported to the
  // service by the run the watcher starts.
  ASSERT_TRUE(alice_->ChangeFile("/deleted.txt", "changed on the server", ServerTime(2)));
  fs::remove(engine->Local("/deleted.txt"));
  engine->Sync();
  EXPECT_FALSE(Exists(engine->Local("/deleted.txt")));
  EXPECT_EQ(OnlyConflictCopy(*engine, "/deleted.txt"), "changed on the server");
}

TEST_F(ConflictTest, AServerChangeOfAnUnchangedFileReplacesIt) {
  ASSERT_TRUE(alice_->PutFile("/plain.txt", "first", ServerTime(1)));
  auto engine = Engine("alice", "alice-pw");
  ASSERT_EQ(engine->LogIn(), 1);
  ASSERT_TRUE(alice_->ChangeFile("/plain.txt", "second version", ServerTime(2)));
  EXPECT_EQ(engine->Sync(), 2);
  EXPECT_EQ(ReadFile(engine->Local("/plain.txt")), "second version");
  EXPECT_TRUE(ConflictCopies(*engine, "/plain.txt").empty());
}

// The service stored a version but its answer never came back (a cut link):
// the client still holds the older version as the one it last sent. When the
// file changes again before the next run, the service's version is still
// this computer's own: the change goes on top of it, with no conflict copy.
TEST_F(ConflictTest, AStoredUploadWhoseAnswerWasLostIsNoConflict) {
  struct Row {
    const char* name;
    std::string rel;
    const char* lostAnswer;  // the payload of the answer cut
    std::string before;      // synchronised first; empty: a new file
    std::string sent;        // the version whose answer is cut
    std::string after;       // the change made before the next run; empty: removed
  };
  const Row rows[] = {
      {"new file, last chunk's answer", "/new.txt", "chunk_uploaded_rsp", "", "sent bytes", "changed after"},
      {"new file removed, last chunk's answer", "/removed.txt", "chunk_uploaded_rsp", "", "sent bytes", ""},
      {"changed file, last chunk's answer", "/changed.txt", "chunk_uploaded_rsp", "first", "second", "third!"},
      {"all chunks stored at once, announcement's answer", "/again.txt", "upload_file_rsp", "first", "first",
       "different"},
  };
  MutatingProxy proxy(service_->Port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.rel.substr(1, row.rel.find('.') - 1);
    TestEngine engine(Root(name), proxy.Url("/vorportal/LoginServlet"), "alice", "alice-pw");
    ASSERT_TRUE(engine.Started());
    ASSERT_EQ(engine.LogIn(), 1);
    if (!row.before.empty()) {
      WriteFile(engine.Local(row.rel), row.before);
      ASSERT_EQ(engine.Sync(), 2);
    }
    // "first" again finds its chunk stored (another file holds it): the
    // announcement's answer says "all_chunk_exist" and stores the file.
    if (row.before == row.sent) {
      ASSERT_TRUE(alice_->PutFile(row.rel + ".held", row.sent, ServerTime(4)));
      ASSERT_TRUE(alice_->ChangeFile(row.rel, "elsewhere", ServerTime(5)));
      ASSERT_EQ(engine.Sync(), 2);
    }
    // The file changes again while the answer is on its way: no run can
    // list the service in between.
    std::atomic<bool> cut{false};
    proxy.SetMutation([&](ProxiedExchange& exchange) {
      if (cut || exchange.payload != row.lostAnswer ||
          exchange.requestBody.find(row.rel.substr(1)) == std::string::npos) {
        return false;
      }
      cut = true;
      if (row.after.empty()) {
        fs::remove(engine.Local(row.rel));
      } else {
        WriteFile(engine.Local(row.rel), row.after);
      }
      exchange.status = 502;
      exchange.body.clear();
      return true;
    });
    WriteFile(engine.Local(row.rel), row.sent);
    engine.Sync();
    ASSERT_EQ(proxy.Mutated(), 1u);
    proxy.SetMutation(nullptr);
    EXPECT_EQ(engine.Sync(), 2);
    EXPECT_TRUE(log_.Contains("The server version of {" + row.rel + "} is the one sent from here"));
    EXPECT_EQ(Exists(engine.Local(row.rel)), !row.after.empty());
    EXPECT_EQ(ReadFile(engine.Local(row.rel)), row.after);
    EXPECT_TRUE(ConflictCopies(engine, row.rel).empty());
    auto second = Engine("alice", "alice-pw", name + "-second");
    ASSERT_EQ(second->LogIn(), 1);
    EXPECT_EQ(Exists(second->Local(row.rel)), !row.after.empty());
    EXPECT_EQ(ReadFile(second->Local(row.rel)), row.after);
    EXPECT_TRUE(ConflictCopies(*second, row.rel).empty());
  }
}

}  // namespace
