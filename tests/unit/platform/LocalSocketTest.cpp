// The local line server over real Unix sockets: its bounds (line length,
// peers, unread bytes), one server per path, its wake-up and its end.
#include "platform/LocalSocket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/LinePeer.h"
#include "tests/support/TempDir.h"

namespace {

using platform::CLineServer;
using platform::LineServerLimits;

// Answers "ECHO:<line>"; "FLOOD:<n>" gets n lines of a kilobyte (until the
// server refuses them); a wake greets every peer that spoke.
class EchoHandler : public platform::ILineHandler {
 public:
  explicit EchoHandler(CLineServer& server) : server_(server) {}

  // Runs on the server thread and records the peer so Woken can greet it later. "FLOOD:10240" asks
  // for 10240 lines of 1024 bytes, ten megabytes, and stops at the first Send that returns false.
  void Line(uint64_t peer, std::string_view line) override {
    peers_.insert(peer);
    if (line.rfind("FLOOD:", 0) == 0) {
      // substr(6) skips the six characters of "FLOOD:"; stoi throws on anything but a number.
      const int count = std::stoi(std::string(line.substr(6)));
      for (int i = 0; i < count && server_.Send(peer, std::string(1024, 'f')); ++i) {
      }
      return;
    }
    server_.Send(peer, "ECHO:" + std::string(line));
  }
  // Takes the mutex because the test thread reads closed_ through ClosedCount while the server
  // thread writes it.
  void Closed(uint64_t peer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.insert(peer);
    peers_.erase(peer);
  }
  // The id is stored so the test thread can check, after Wake returns, which thread ran this.
  void Woken() override {
    wokenOn_ = std::this_thread::get_id();
    for (uint64_t peer : peers_) server_.Send(peer, "WOKEN");
  }
  void Tick() override { ++ticks_; }

  std::size_t ClosedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_.size();
  }
  std::thread::id WokenOn() const { return wokenOn_; }
  int Ticks() const { return ticks_; }

 private:
  CLineServer& server_;
  std::set<uint64_t> peers_;  // server thread only
  std::mutex mutex_;
  std::set<uint64_t> closed_;
  // Atomics let the test thread read these two while the server thread writes them, without the
  // mutex.
  std::atomic<std::thread::id> wokenOn_{};
  std::atomic<int> ticks_{0};
};

class LocalSocketTest : public testing::Test {
 protected:
  // A server with `limits` on a fresh path.
  void Serve(LineServerLimits limits = {}) {
    // The handler keeps a reference to the server, so the server is made first. Declaring handler_
    // after server_ destroys the handler first, and TearDown stops the server before either goes.
    server_ = std::make_unique<CLineServer>(limits);
    handler_ = std::make_unique<EchoHandler>(*server_);
    ASSERT_EQ(server_->Serve(path_, *handler_), CLineServer::Start::kServing);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  TempDir dir_;
  // dir_ is declared before path_, so the folder exists before the path is built from it. The two
  // folders above the socket do not exist until Serve makes them.
  const std::string path_ = dir_ / "run/vessa/socket";
  std::unique_ptr<CLineServer> server_;
  std::unique_ptr<EchoHandler> handler_;
};

struct CutCase {
  const char* name;
  std::vector<std::string> writes;  // written one after another, each in one piece
  std::vector<std::string> echoed;  // the lines the server read, in order
};

TEST_F(LocalSocketTest, LinesAreCutAtTheirEndAndOneTooLongIsDroppedWhole) {
  Serve();
  // With the default limits, 8192 bytes is the longest line accepted. 8193 is one over, and the
  // whole line up to its newline is dropped.
  const std::string longest(8192, 'x');
  const std::string tooLong(8193, 'y');
  const CutCase cases[] = {
      {"one line", {"a\n"}, {"a"}},
      {"a line in two writes", {"b", "c\n"}, {"bc"}},
      {"two lines in one write", {"d\ne\n"}, {"d", "e"}},
      {"an empty line", {"\n"}, {""}},
      {"the longest line", {longest + "\n"}, {longest}},
      {"one byte more", {tooLong + "\nafter\n"}, {"after"}},
      {"one byte more, in pieces", {tooLong.substr(0, 5000), tooLong.substr(5000), "\nnext\n"}, {"next"}},
      {"the longest line, in pieces", {longest.substr(0, 8000), longest.substr(8000) + "\n"}, {longest}},
      {"a megabyte", {std::string(1 << 20, 'z') + "\nlast\n"}, {"last"}},
      {"a path with colons", {"STATUS:/a:b:c\n"}, {"STATUS:/a:b:c"}},
  };
  for (const CutCase& test : cases) {
    LinePeer peer;
    ASSERT_TRUE(peer.Connect(path_)) << test.name;
    for (const std::string& piece : test.writes) {
      ASSERT_TRUE(peer.Write(piece)) << test.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate reads on the server's side
    }
    // Every case ends with END, so Until gathers all echoes up to it; a dropped line shows as a
    // missing echo before ECHO:END.
    ASSERT_TRUE(peer.Send("END")) << test.name;
    std::vector<std::string> expected;
    for (const std::string& line : test.echoed) expected.push_back("ECHO:" + line);
    expected.push_back("ECHO:END");
    EXPECT_EQ(peer.Until("ECHO:END"), expected) << test.name;
  }
}

TEST_F(LocalSocketTest, PeersBeyondTheBoundAreClosedAndTheOthersServed) {
  LineServerLimits limits;
  limits.mostPeers = 3;
  Serve(limits);
  LinePeer peers[3];
  for (LinePeer& peer : peers) {
    ASSERT_TRUE(peer.Connect(path_));
    // Waiting for each echo ensures the server has accepted and counted this peer before the next
    // one connects.
    ASSERT_EQ(peer.Ask("hello"), "ECHO:hello");  // accepted and counted
  }
  LinePeer extra;
  ASSERT_TRUE(extra.Connect(path_));  // the kernel takes it; the server closes it
  EXPECT_TRUE(extra.ClosedWithin(5000));
  for (LinePeer& peer : peers) EXPECT_EQ(peer.Ask("still"), "ECHO:still");

  // Closing one peer frees a slot. The server may not have seen the close yet, so the loop
  // reconnects and asks again for up to five seconds.
  peers[0].Close();
  LinePeer later;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string answer;
  do {  // the server sees the first one's end on its next turn
    ASSERT_TRUE(later.Connect(path_));
    answer = later.Ask("in", 1000);
  } while (answer != "ECHO:in" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer, "ECHO:in");
}

TEST_F(LocalSocketTest, APeerThatStopsReadingIsDroppedAndTheOthersKeepTheirAnswers) {
  LineServerLimits limits;
  // 64 << 10 is 65536 bytes of unsent answers allowed per peer.
  limits.mostUnsent = 64 << 10;
  Serve(limits);
  LinePeer reader;
  ASSERT_TRUE(reader.Connect(path_));
  ASSERT_EQ(reader.Ask("first"), "ECHO:first");

  // Ten megabytes asked for at once: far beyond the socket's buffers and the bound.
  LinePeer sleeper;
  ASSERT_TRUE(sleeper.Connect(path_));
  // 10240 lines of 1 KiB is 10 MiB, far past 64 KiB, so a Send is refused and the server drops
  // this peer.
  ASSERT_TRUE(sleeper.Send("FLOOD:10240"));
  // Polls every 20 ms, at most 50 times: about one second.
  for (int i = 0; i < 50 && handler_->ClosedCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handler_->ClosedCount(), 1u);
  // The reader keeps reading, so it still gets its answer after the other peer is dropped.
  EXPECT_EQ(reader.Ask("second", 2000), "ECHO:second");
  EXPECT_TRUE(sleeper.ClosedWithin(5000));

  // One that asks without pause and never reads is dropped the same way.
  LinePeer flooder;
  ASSERT_TRUE(flooder.Connect(path_));
  EXPECT_TRUE(flooder.FloodUntilDropped("a question whose answer is never read", 20000));
  EXPECT_EQ(reader.Ask("third", 2000), "ECHO:third");
  // closed_ is a set of peer ids, so the count is that of distinct peers dropped: the sleeper,
  // then the flooder.
  EXPECT_EQ(handler_->ClosedCount(), 2u);
}

// Binding creates the socket file. Closing without listening leaves a file that refuses
// connections, which a new server must replace.
bool BindStaleSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);  // its file stays: nothing listens there any more
  return bound;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  // Masking with 07777 keeps the permission and special bits and drops the file type. A failed
  // lstat gives 0, which never matches 0700 or 0600.
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

TEST_F(LocalSocketTest, ASecondServerLeavesALiveOneAloneAndAStaleSocketIsReplaced) {
  Serve();
  EXPECT_EQ(ModeOf(dir_ / "run/vessa"), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  {
    CLineServer second;
    EchoHandler handler(second);
    // The second server finds a live socket on the path and reports kServedElsewhere without
    // taking it over.
    EXPECT_EQ(second.Serve(path_, handler), CLineServer::Start::kServedElsewhere);
  }
  LinePeer peer;
  ASSERT_TRUE(peer.Connect(path_));  // the second one left the first's socket alone
  EXPECT_EQ(peer.Ask("first"), "ECHO:first");
  server_->Stop();
  EXPECT_TRUE(peer.ClosedWithin(2000));
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket file stays after the end";

  ASSERT_TRUE(BindStaleSocket(path_));
  // The stale file exists but nothing listens there, so connecting fails.
  ASSERT_FALSE(peer.Connect(path_));
  // Widening the folder to 0755 checks that Serve tightens an existing folder back to 0700, not
  // only a new one.
  chmod((dir_ / "run/vessa").c_str(), 0755);
  Serve();
  EXPECT_EQ(ModeOf(dir_ / "run/vessa"), 0700u);
  ASSERT_TRUE(peer.Connect(path_));
  EXPECT_EQ(peer.Ask("again"), "ECHO:again");
}

TEST_F(LocalSocketTest, AWakeAndTheTicksComeOnTheServersThreadAndStopEndsItWithPeersConnected) {
  LineServerLimits limits;
  // With 10 ms ticks, three come quickly; the loop below waits at most 200 × 10 ms, two seconds.
  limits.tickMs = 10;
  Serve(limits);
  LinePeer peer;
  ASSERT_TRUE(peer.Connect(path_));
  ASSERT_EQ(peer.Ask("hi"), "ECHO:hi");
  // Wake is called from another thread and joined. Woken must still run on the server's own
  // thread, as the id check shows.
  std::thread([this] { server_->Wake(); }).join();
  std::string line;
  ASSERT_TRUE(peer.Next(line));
  EXPECT_EQ(line, "WOKEN");
  EXPECT_NE(handler_->WokenOn(), std::this_thread::get_id());
  for (int i = 0; i < 200 && handler_->Ticks() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(handler_->Ticks(), 3);

  // A peer that never speaks checks that Stop does not wait on any peer to send something.
  LinePeer silent;  // connected, never speaks
  ASSERT_TRUE(silent.Connect(path_));
  server_->Stop();
  EXPECT_TRUE(peer.ClosedWithin(2000));
  EXPECT_TRUE(silent.ClosedWithin(2000));
}

TEST(FileManagerSocketPathTest, TheRuntimeFolderOrElseTheConfigFolder) {
  // XDG_RUNTIME_DIR must be set here; it is restored after unsetting so later tests see it again.
  const std::string runtime = getenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::FileManagerSocketPath(), runtime + "/vessa/socket");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::FileManagerSocketPath(), platform::ConfigDir() + "/socket");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
