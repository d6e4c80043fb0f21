#include "tests/support/LinePeer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

LinePeer::~LinePeer() { Close(); }

void LinePeer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
  ended_ = false;
}

bool LinePeer::Connect(const std::string& path) {
  Close();
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  Close();
  return false;
}

bool LinePeer::ConnectWithin(const std::string& path, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Connect(path)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool LinePeer::Write(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t wrote = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return fd_ >= 0;
}

bool LinePeer::Fill(int timeoutMs) {
  if (fd_ < 0 || ended_) return false;
  pollfd wait{fd_, POLLIN, 0};
  if (poll(&wait, 1, timeoutMs) <= 0) return false;
  char piece[65536];
  const ssize_t got = recv(fd_, piece, sizeof piece, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(piece, static_cast<std::size_t>(got));
  return true;
}

bool LinePeer::Next(std::string& line, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::size_t at = buffer_.find('\n');
    if (at != std::string::npos) {
      line = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
      return true;
    }
    if (!Fill(MsLeft(end)) && (ended_ || Clock::now() >= end)) return false;
  }
}

std::vector<std::string> LinePeer::Until(const std::string& prefix, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> lines;
  std::string line;
  while (Next(line, MsLeft(end))) {
    lines.push_back(line);
    if (line.rfind(prefix, 0) == 0) return lines;
  }
  return {};
}

std::string LinePeer::Ask(const std::string& line, int timeoutMs) {
  std::string answer;
  if (!Send(line) || !Next(answer, timeoutMs)) return "(no answer to " + line.substr(0, 80) + ")";
  return answer;
}

bool LinePeer::ClosedWithin(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_ && Clock::now() < end) {
    Fill(MsLeft(end));
    buffer_.clear();
  }
  return ended_;
}

bool LinePeer::FloodUntilDropped(const std::string& line, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string lines;
  while (lines.size() < 65536) lines += line + "\n";
  std::size_t at = 0;  // the lines stay whole from one write to the next
  while (fd_ >= 0 && Clock::now() < end) {
    const ssize_t wrote = send(fd_, lines.data() + at, lines.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote >= 0) {
      at = (at + static_cast<std::size_t>(wrote)) % lines.size();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // EPIPE, ECONNRESET: dropped
    pollfd wait{fd_, POLLOUT, 0};
    poll(&wait, 1, std::min(50, MsLeft(end)));
  }
  return false;
}
