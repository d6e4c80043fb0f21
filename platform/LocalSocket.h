#pragma once
// A local line server: a Unix stream socket in a folder only its user may
// enter, serving lines ended by "\n" to many peers from one thread of its
// own. No peer can stall the server, or the program around it: a line too
// long is dropped whole (the peer stays), and a peer that stops reading is
// dropped once its unread lines pass a bound. Writes never block.
//
// One server per socket path: a lock file beside the socket tells a second
// server that the first still lives, and the second leaves it alone; a
// socket file whose server ended without removing it is replaced. The
// server removes its socket file when it stops.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// $XDG_RUNTIME_DIR/vessa/socket; without XDG_RUNTIME_DIR, "socket" in
// ConfigDir() (the fallback the single-instance lock takes).
std::string FileManagerSocketPath();

struct LineServerLimits {
  std::size_t longestLine = 8192;      // bytes before the "\n"; a longer line is dropped whole
  std::size_t mostPeers = 32;          // peers beyond are closed as soon as they connect
  std::size_t mostUnsent = 1 << 20;    // bytes waiting for one peer before it is dropped
  int tickMs = 1000;                   // between two ILineHandler::Tick calls
};

// What the server does with its peers. Every call comes on the server's
// thread, which is also the only one that may call CLineServer::Send.
class ILineHandler {
 public:
  virtual ~ILineHandler() = default;
  // One whole line, without its "\n".
  virtual void Line(uint64_t peer, std::string_view line) = 0;
  // The peer hung up or was dropped; its id is never used again.
  virtual void Closed(uint64_t peer) = 0;
  // After CLineServer::Wake (several wakes may make one call).
  virtual void Woken() = 0;
  // Every LineServerLimits::tickMs.
  virtual void Tick() = 0;
};

class CLineServer {
 public:
  enum class Start {
    kServing,          // the thread runs
    kServedElsewhere,  // another server holds the path
    kFailed,           // the folder, lock or socket could not be made
  };

  explicit CLineServer(LineServerLimits limits = {});
  ~CLineServer();  // Stop
  CLineServer(const CLineServer&) = delete;
  CLineServer& operator=(const CLineServer&) = delete;

  // Makes the socket's folder (owner-only, mode 0700), takes the lock
  // "<path>.lock", binds the socket (mode 0600) and starts the thread.
  Start Serve(const std::string& path, ILineHandler& handler);
  // Queues `line` and a "\n" for `peer`, writing what the peer takes now.
  // False when the peer is gone, or is dropped now because it left more
  // than mostUnsent bytes unread. Server thread only.
  bool Send(uint64_t peer, std::string_view line);
  // Has the thread call ILineHandler::Woken soon. Any thread.
  void Wake();
  // Ends the thread (no handler call after it returns), closes every peer,
  // removes the socket file and releases the lock.
  void Stop();

 private:
  struct Peer {
    int fd = -1;
    std::string in;         // the line begun
    bool skipping = false;  // inside a line too long: bytes up to its "\n" go
    std::string out;        // bytes not yet taken by the peer
    bool dropped = false;
  };

  Start Bind(const std::string& path);
  void Loop();
  void Accept();
  void Receive(uint64_t id, Peer& peer);
  void TakeBytes(uint64_t id, Peer& peer, std::string_view bytes);
  void Flush(Peer& peer);
  void CloseDropped();
  void Release();

  LineServerLimits limits_;
  ILineHandler* handler_ = nullptr;
  std::string path_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int> stopping_{0};
  std::map<uint64_t, Peer> peers_;  // server thread only
  uint64_t nextPeer_ = 1;
  std::thread thread_;
};

}  // namespace platform
