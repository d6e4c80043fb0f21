/*
 * Runs a Unix stream socket server on a thread of its own. Serve binds under a lock file and
 * starts Loop, which polls an eventfd, the listening socket and every peer. TakeBytes splits the
 * bytes read into lines for the handler. Send writes a reply at once when it can, and Loop writes
 * the rest when poll reports the peer writable. A read or write error, or a limit, only marks a
 * peer dropped; CloseDropped closes it at the end of the turn. Stop sets a flag, wakes the loop
 * and joins it, then Release closes everything.
 */
#include "platform/LocalSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/Paths.h"

namespace platform {

namespace {

constexpr std::size_t kReadPiece = 65536;
// Reads of one peer per turn of the loop, so that a peer that writes without
// pause cannot starve the others.
constexpr int kReadsPerTurn = 4;

// The folder exists, is this user's own and only this user may enter it.
bool OwnPrivateFolder(const std::string& folder) {
  if (!MakeDirs(folder)) return false;
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return false;
  return (status.st_mode & 07777) == 0700 || chmod(folder.c_str(), 0700) == 0;
}

bool TakeLock(int fd, bool& heldElsewhere) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // EWOULDBLOCK from a nonblocking flock means another open file holds the lock; any other error
  // is a plain failure.
  heldElsewhere = rc != 0 && errno == EWOULDBLOCK;
  return rc == 0;
}

}  // namespace

std::string FileManagerSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset.
  if (runtime && *runtime) return std::string(runtime) + "/vessa/socket";
  return ConfigDir() + "/socket";
}

CLineServer::CLineServer(LineServerLimits limits) : limits_(limits) {}

CLineServer::~CLineServer() { Stop(); }

CLineServer::Start CLineServer::Serve(const std::string& path, ILineHandler& handler) {
  // A joinable thread means an earlier Serve succeeded, so a second call is refused without
  // touching the running server.
  if (thread_.joinable()) return Start::kFailed;
  const Start bound = Bind(path);
  if (bound != Start::kServing) {
    // Bind may fail after opening the lock, socket or eventfd; Release closes whichever of them it
    // made.
    Release();
    return bound;
  }
  handler_ = &handler;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    Release();
    return Start::kFailed;
  }
  return Start::kServing;
}

CLineServer::Start CLineServer::Bind(const std::string& path) {
  sockaddr_un address{};
  const std::size_t slash = path.rfind('/');
  // The path must fit sun_path with room for its terminating zero (the zeroed address keeps the
  // copy terminated), and it must name a file in a folder other than the root.
  if (path.size() >= sizeof address.sun_path || slash == std::string::npos || slash == 0) return Start::kFailed;
  if (!OwnPrivateFolder(path.substr(0, slash))) return Start::kFailed;
  path_ = path;
  // O_NOFOLLOW refuses a symbolic link put in place of the lock file.
  lockFd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool heldElsewhere = false;
  if (lockFd_ < 0 || !TakeLock(lockFd_, heldElsewhere)) return heldElsewhere ? Start::kServedElsewhere : Start::kFailed;
  // Holding the lock, any socket file there is one its server left behind.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Start::kFailed;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Start::kFailed;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return Start::kFailed;
  }
  listenFd_ = fd;  // bound: Release removes the file
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) return Start::kFailed;
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wakeFd_ < 0 ? Start::kFailed : Start::kServing;
}

void CLineServer::Stop() {
  if (thread_.joinable()) {
    // Loop checks stopping_ right after poll returns, so it leaves on this wake without calling
    // Woken.
    stopping_ = 1;
    Wake();
    thread_.join();
  }
  Release();
  // Cleared so the same object can Serve again after Stop.
  stopping_ = 0;
}

void CLineServer::Release() {
  for (auto& [id, peer] : peers_) close(peer.fd);
  peers_.clear();
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(path_.c_str());  // before the lock goes: a new server may bind at once
    listenFd_ = -1;
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
  handler_ = nullptr;
}

void CLineServer::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is full: a wake is pending anyway.
  }
}

bool CLineServer::Send(uint64_t peer, std::string_view line) {
  const auto found = peers_.find(peer);
  if (found == peers_.end() || found->second.dropped) return false;
  Peer& to = found->second;
  const bool idle = to.out.empty();
  to.out.append(line);
  to.out += '\n';
  // With bytes already waiting, the loop writes when the peer takes them.
  if (idle) Flush(to);
  // Only bytes still unsent after the flush count. With mostUnsent at 1 MiB, a peer that leaves 1
  // MiB plus one byte queued is dropped and its queue emptied.
  if (to.out.size() > limits_.mostUnsent) {
    to.dropped = true;
    to.out.clear();
  }
  return !to.dropped;
}

void CLineServer::Loop() {
  using Clock = std::chrono::steady_clock;
  // A tickMs of zero or less is taken as 1 ms.
  const auto tick = std::chrono::milliseconds(std::max(1, limits_.tickMs));
  auto nextTick = Clock::now() + tick;
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stopping_) {
    // Slots 0 and 1 always hold the eventfd and the listener. Peers follow from slot 2 in the
    // order of ids, which the loop below uses to match revents to peers.
    fds.assign({pollfd{wakeFd_, POLLIN, 0}, pollfd{listenFd_, POLLIN, 0}});
    ids.clear();
    for (const auto& [id, peer] : peers_) {
      // POLLOUT is asked for only while bytes wait, since a writable peer would otherwise make
      // poll return at once on every turn.
      fds.push_back(pollfd{peer.fd, static_cast<short>(peer.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
      ids.push_back(id);
    }
    // The wait turns negative once the tick is overdue, and the clamp below makes it 0 so poll
    // returns at once.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    // An interrupted poll runs the turn with no events. Any other poll failure ends the thread.
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait))) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      // Reading the counter resets it, so several Wake calls since the last turn give one Woken.
      if (read(wakeFd_, &count, sizeof count) == sizeof count) handler_->Woken();
    }
    if (fds[1].revents & POLLIN) Accept();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Accept may have added peers, but peers are erased only in CloseDropped, after this loop.
      const auto found = peers_.find(ids[i]);
      const short events = fds[i + 2].revents;
      if (found == peers_.end() || events == 0) continue;
      Peer& peer = found->second;
      if (!peer.dropped && (events & POLLOUT)) Flush(peer);
      if (!peer.dropped && (events & (POLLIN | POLLHUP | POLLERR))) Receive(ids[i], peer);
    }
    if (Clock::now() >= nextTick) {
      // The next tick is counted from after Tick returns, so a slow handler delays later ticks
      // rather than bunching them.
      handler_->Tick();
      nextTick = Clock::now() + tick;
    }
    CloseDropped();
  }
}

void CLineServer::Accept() {
  for (;;) {
    // One POLLIN may stand for several waiting connections, so accepting goes on until the
    // nonblocking listener has none left.
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // none waiting, or none can be taken now (the next turn tries again)
    }
    if (peers_.size() >= limits_.mostPeers) {
      close(fd);  // the peer sees the end at once instead of waiting unanswered
      continue;
    }
    // Ids start at 1 and only grow, so no id is reused within one server.
    peers_[nextPeer_++].fd = fd;
  }
}

void CLineServer::Receive(uint64_t id, Peer& peer) {
  char buffer[kReadPiece];
  // At most kReadsPerTurn reads of 64 KiB, 256 KiB a turn. Anything left is reported again by the
  // next poll. An EINTR uses up one of the turns.
  for (int turn = 0; turn < kReadsPerTurn && !peer.dropped; ++turn) {
    const ssize_t got = read(peer.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A read of 0 bytes is end of file.
    if (got <= 0) {
      peer.dropped = true;  // hung up (a line without its "\n" goes with it), or failed
      return;
    }
    TakeBytes(id, peer, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

void CLineServer::TakeBytes(uint64_t id, Peer& peer, std::string_view bytes) {
  while (!bytes.empty() && !peer.dropped) {
    // Each pass takes one piece ended by "\n". The bytes after the last "\n" are kept in in until
    // a later read ends them.
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (end == std::string_view::npos) {
      if (peer.skipping) return;
      peer.in.append(piece);
      // With longestLine 8192, a 5000-byte read without a "\n" is kept. A second read of 4000
      // bytes makes 9000, so the part is thrown away and skipping starts. The next "\n" ends the
      // skip, and the bytes after it begin a fresh line.
      if (peer.in.size() > limits_.longestLine) {
        peer.in = std::string();
        peer.skipping = true;
      }
      return;
    }
    bytes.remove_prefix(end + 1);
    if (peer.skipping) {
      peer.skipping = false;
      continue;
    }
    // A line lying wholly inside this read goes to the handler as a view into the read buffer,
    // with no copy.
    if (peer.in.empty()) {
      if (piece.size() <= limits_.longestLine) handler_->Line(id, piece);
      continue;
    }
    peer.in.append(piece);
    // The joined line is checked again, since its tail can push it past the limit: 8000 bytes kept
    // plus 500 before the "\n" make 8500, and the whole line is dropped.
    if (peer.in.size() <= limits_.longestLine) handler_->Line(id, peer.in);
    peer.in.clear();
  }
}

void CLineServer::Flush(Peer& peer) {
  std::size_t sent = 0;
  while (sent < peer.out.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails instead and the peer
    // is dropped.
    const ssize_t wrote = send(peer.fd, peer.out.data() + sent, peer.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    peer.dropped = true;
    peer.out.clear();
    return;
  }
  // One erase after the loop leaves the unsent tail at the front of out.
  peer.out.erase(0, sent);
}

void CLineServer::CloseDropped() {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (!it->second.dropped) {
      ++it;
      continue;
    }
    const uint64_t id = it->first;
    close(it->second.fd);
    it = peers_.erase(it);
    // Closed comes after the erase, so a Send from the handler to this id returns false.
    handler_->Closed(id);
  }
}

}  // namespace platform
