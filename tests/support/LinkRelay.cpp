#include "tests/support/LinkRelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// One read is one piece on the line (2.6 ms at 200 Mbit/s), fine enough for
// pacing to look smooth to the receiver.
constexpr std::size_t kReadSize = 64 * 1024;
// Work done per wake-up for one socket, so that no connection starves others.
constexpr int kReadsPerWake = 16;
constexpr int kWritesPerWake = 64;
constexpr int kAcceptsPerWake = 32;
// A head longer than this is taken for no HTTP.
constexpr std::size_t kMaxHead = 64 * 1024;

// ---------------------------------------------------------------------------
// HTTP/1.1 framing

// The value of header `name` (lower case) in a lower-cased head; "" when absent.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ":";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  std::size_t begin = at + key.size();
  const std::size_t stop = head.find("\r\n", begin);
  while (begin < stop && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
  return head.substr(begin, stop - begin);
}

// Whether the first bytes of a message can begin a request (a method and a
// space) or an answer (a status line).
bool PlausibleStart(std::string_view start, bool answers) {
  static constexpr std::string_view kRequests[] = {"GET ",    "POST ",     "PUT ",  "HEAD ",
                                                   "DELETE ", "OPTIONS ", "PATCH "};
  static constexpr std::string_view kAnswers[] = {"HTTP/1."};
  const auto fits = [&](std::string_view known) {
    const std::size_t n = std::min(known.size(), start.size());
    return start.substr(0, n) == known.substr(0, n);
  };
  return answers ? std::any_of(std::begin(kAnswers), std::end(kAnswers), fits)
                 : std::any_of(std::begin(kRequests), std::end(kRequests), fits);
}

// Follows the message boundaries of one direction of an HTTP/1.1 stream and
// reports each message head. Gives up (Lost) on bytes that are no HTTP and
// after a head whose body end it does not follow (chunked, or until close).
class HttpFraming {
 public:
  struct Head {
    uint64_t end;         // stream offset just past the head
    int64_t bodyLength;   // -1: not known
  };

  explicit HttpFraming(bool answers) : answers_(answers) {}
  bool Lost() const { return lost_; }
  // `offset` is the stream offset of data[0].
  std::vector<Head> Feed(std::string_view data, uint64_t offset) {
    std::vector<Head> heads;
    for (std::size_t at = 0; at < data.size() && !lost_;) {
      if (bodyLeft_ > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(bodyLeft_, data.size() - at));
        bodyLeft_ -= take;
        at += take;
        continue;
      }
      head_.push_back(data[at++]);
      if (!PlausibleStart(head_, answers_) || head_.size() > kMaxHead) {
        lost_ = true;
      } else if (head_.ends_with("\r\n\r\n")) {
        EndOfHead(offset + at, heads);
      }
    }
    return heads;
  }

 private:
  void EndOfHead(uint64_t end, std::vector<Head>& heads) {
    std::string head;
    head.swap(head_);
    std::transform(head.begin(), head.end(), head.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    const bool chunked = HeaderValue(head, "transfer-encoding").find("chunked") != std::string_view::npos;
    const std::string_view lengthText = HeaderValue(head, "content-length");
    int64_t length = -1;
    if (!chunked && std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length).ec != std::errc{})
      length = -1;
    if (answers_) {
      const int status = std::atoi(head.c_str() + 9);  // "http/1.1 200 ..."
      if (status >= 100 && status < 200) return;       // interim; the answer itself follows
      if (status == 204 || status == 304) length = 0;
    } else if (!chunked && length < 0) {
      length = 0;  // a request without a body
    }
    heads.push_back({end, length});
    if (length < 0) lost_ = true;
    bodyLeft_ = static_cast<uint64_t>(std::max<int64_t>(length, 0));
  }

  bool answers_;
  bool lost_ = false;
  std::string head_;
  uint64_t bodyLeft_ = 0;
};

// ---------------------------------------------------------------------------
// Connections

enum class End { None, Eof, Reset };

struct Piece {
  Time due;
  std::string bytes;
  std::size_t sent = 0;
};

// One direction of a connection: what was read from its source and waits to
// be written to its sink.
struct Flow {
  explicit Flow(bool answers) : framing(answers) {}
  std::deque<Piece> pieces;
  std::size_t held = 0;     // bytes of `pieces` not written yet
  uint64_t offset = 0;      // bytes read from the source so far
  bool reading = true;      // the source may give more
  bool sinkFull = false;    // the last write met a full sink: wait until it is writable
  End end = End::None;      // what follows the last piece
  Time endDue;
  bool done = false;        // its end went out, or it was given up
  HttpFraming framing;
};

struct Connection {
  int client = -1;
  int upstream = -1;
  Time opensAt;      // the client's bytes are taken from then on
  Time connectsAt;   // upstream is connected then
  bool connecting = false;
  bool connected = false;
  Flow up{false};    // client to upstream
  Flow down{true};   // upstream to client
  bool sawRequest = false;
  bool plain = false;               // not HTTP: bytes pass without being followed
  std::optional<uint64_t> cutAt;    // offset in `down` where the stall begins
  bool stalled = false;
  bool resetClient = false;         // closed with a reset rather than a FIN
  bool resetUpstream = false;

  bool IsUp(const Flow& flow) const { return &flow == &up; }
  Flow& Other(const Flow& flow) { return IsUp(flow) ? down : up; }
  int Source(const Flow& flow) const { return IsUp(flow) ? client : upstream; }
  int Sink(const Flow& flow) const { return IsUp(flow) ? upstream : client; }
  // A stalled connection never gives its client anything past the cut.
  bool Holds(const Flow& flow) const { return stalled && !IsUp(flow); }
  bool Finished() const { return up.done && down.done; }
};

void Abandon(Flow& flow) {
  flow.pieces.clear();
  flow.held = 0;
  flow.reading = false;
  flow.done = true;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

void Close(int fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// The relay's thread

struct LinkRelay::State {
  LinkShape shape;
  int upstreamPort = 0;
  Clock::duration delay;
  int listener = -1;
  int wake = -1;
  int port = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> cuts{0};
  std::atomic<bool> stopping{false};
  std::size_t answers = 0;
  Time lineFree[2] = {};  // up, down
  std::list<Connection> live;
  std::vector<char> buffer = std::vector<char>(kReadSize);
  std::thread thread;

  void Loop() {
    while (!stopping) {
      const Time now = Clock::now();
      for (Connection& c : live) Advance(c, now);
      live.remove_if([](const Connection& c) {
        if (!c.Finished()) return false;
        Close(c.client, c.resetClient);
        Close(c.upstream, c.resetUpstream);
        return true;
      });
      Wait(now);
    }
    for (Connection& c : live) {
      Close(c.client, false);
      Close(c.upstream, false);
    }
  }

  // Sleeps until a socket is ready or the next piece, end or connection is
  // due, then serves the sockets that are ready.
  void Wait(Time now) {
    std::vector<pollfd> polled = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
    std::vector<Connection*> owners = {nullptr, nullptr};
    std::optional<Time> next;
    for (Connection& c : live) {
      polled.push_back({c.client, ClientEvents(c, now), 0});
      polled.push_back({c.upstream, UpstreamEvents(c), 0});
      owners.insert(owners.end(), {&c, &c});
      for (const std::optional<Time> due : {NextDue(c, c.up), NextDue(c, c.down), Timer(c, now)}) {
        if (due && (!next || *due < *next)) next = due;
      }
    }
    for (pollfd& entry : polled) {
      if (entry.events == 0) entry.fd = -1;  // else a hung-up socket would wake us for nothing
    }
    timespec timeout{};
    if (next && *next > now) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count();
      timeout = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    }
    if (ppoll(polled.data(), polled.size(), next ? &timeout : nullptr, nullptr) <= 0) return;
    if (polled[1].revents & POLLIN) Accept(Clock::now());
    for (std::size_t i = 2; i < polled.size(); ++i) {
      if (polled[i].revents != 0) Serve(*owners[i], polled[i], i % 2 == 0);
    }
  }

  short ClientEvents(const Connection& c, Time now) const {
    short events = 0;
    if (c.up.reading && now >= c.opensAt && (c.stalled || c.up.held < shape.windowBytes)) events |= POLLIN;
    if (c.down.sinkFull && !c.down.done) events |= POLLOUT;
    return events;
  }

  short UpstreamEvents(const Connection& c) const {
    short events = 0;
    if (c.connected && c.down.reading && (c.stalled || c.down.held < shape.windowBytes)) events |= POLLIN;
    if (c.connecting || (c.up.sinkFull && !c.up.done)) events |= POLLOUT;
    return events;
  }

  // When `flow` next has something to write, if it waits for time only.
  static std::optional<Time> NextDue(const Connection& c, const Flow& flow) {
    if (flow.done || flow.sinkFull || (c.IsUp(flow) && !c.connected)) return std::nullopt;
    if (!flow.pieces.empty()) return flow.pieces.front().due;
    if (flow.end != End::None) return flow.endDue;
    return std::nullopt;
  }

  // The handshake's timers: the client's first bytes, the upstream connection.
  static std::optional<Time> Timer(const Connection& c, Time now) {
    if (c.up.reading && c.opensAt > now) return c.opensAt;
    if (!c.connected && !c.connecting && !c.Finished()) return c.connectsAt;
    return std::nullopt;
  }

  void Serve(Connection& c, const pollfd& entry, bool client) {
    const bool ready = entry.revents & (POLLIN | POLLHUP | POLLERR);
    const bool writable = entry.revents & (POLLOUT | POLLHUP | POLLERR);
    if (client) {
      if ((entry.events & POLLIN) && ready) Read(c, c.up);
      if ((entry.events & POLLOUT) && writable) c.down.sinkFull = false;
      return;
    }
    if (c.connecting && writable) {
      Connected(c);
      return;
    }
    if ((entry.events & POLLIN) && ready) Read(c, c.down);
    if ((entry.events & POLLOUT) && writable) c.up.sinkFull = false;
  }

  void Accept(Time now) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      NoDelay(fd);
      Connection& c = live.emplace_back();
      c.client = fd;
      c.opensAt = now + 2 * delay;
      c.connectsAt = now + 3 * delay;
      ++connections;
    }
  }

  void Connect(Connection& c) {
    c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.upstream < 0) return Refused(c);
    NoDelay(c.upstream);
    const sockaddr_in address = Loopback(upstreamPort);
    if (connect(c.upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      c.connected = true;
    } else if (errno == EINPROGRESS) {
      c.connecting = true;
    } else {
      Refused(c);
    }
  }

  void Connected(Connection& c) {
    int error = 0;
    socklen_t length = sizeof error;
    c.connecting = false;
    if (getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Refused(c);
    c.connected = true;
  }

  // Upstream would not take the connection: the client is reset at once.
  static void Refused(Connection& c) {
    c.resetClient = true;
    Abandon(c.up);
    Abandon(c.down);
  }

  void Read(Connection& c, Flow& flow) {
    const int source = c.Source(flow);
    for (int i = 0; i < kReadsPerWake && flow.reading && (c.stalled || flow.held < shape.windowBytes); ++i) {
      const ssize_t n = recv(source, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        Arrive(c, flow, std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        SourceEnded(c, flow, n == 0 ? End::Eof : End::Reset, Clock::now());
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  void Arrive(Connection& c, Flow& flow, std::string_view bytes, Time now) {
    if (c.stalled) return;  // a held connection's bytes are dropped
    const uint64_t offset = flow.offset;
    flow.offset += bytes.size();
    Follow(c, flow, bytes, offset);
    if (!c.IsUp(flow) && c.cutAt && *c.cutAt <= flow.offset) {
      bytes = bytes.substr(0, static_cast<std::size_t>(*c.cutAt - offset));
      c.stalled = true;
      ++cuts;
    }
    if (bytes.empty()) return;
    flow.pieces.push_back({Due(c.IsUp(flow) ? 0 : 1, bytes.size(), now), std::string(bytes)});
    flow.held += bytes.size();
  }

  // Counts requests and answers, and marks where an answer to stall is cut.
  void Follow(Connection& c, Flow& flow, std::string_view bytes, uint64_t offset) {
    if (c.plain) return;
    if (!c.IsUp(flow) && !c.sawRequest) {
      c.plain = true;  // upstream spoke first: no HTTP server
      return;
    }
    if (flow.framing.Lost()) return;
    for (const HttpFraming::Head& head : flow.framing.Feed(bytes, offset)) {
      if (c.IsUp(flow)) {
        c.sawRequest = true;
        ++requests;
        continue;
      }
      const auto every = static_cast<std::size_t>(shape.stallEveryNthAnswer);
      ++answers;
      if (every > 0 && answers % every == 0 && !c.cutAt) {
        c.cutAt = head.end + static_cast<uint64_t>(std::max<int64_t>(head.bodyLength, 0) / 2);
      }
    }
    if (flow.framing.Lost() && !c.sawRequest) c.plain = true;
  }

  // When a piece read now reaches the far side: after the line is free and
  // has carried it, plus the delay.
  Time Due(int direction, std::size_t size, Time now) {
    Time sent = now;
    if (shape.rateMbit > 0) {
      const std::chrono::duration<double> carried(static_cast<double>(size) * 8 / (shape.rateMbit * 1e6));
      sent = std::max(now, lineFree[direction]) + std::chrono::duration_cast<Clock::duration>(carried);
      lineFree[direction] = sent;
    }
    return sent + delay;
  }

  // The source of `flow` gave its last byte (`end`), or failed.
  void SourceEnded(Connection& c, Flow& flow, End end, Time now) {
    flow.reading = false;
    if (c.stalled && c.IsUp(flow)) {  // the held client went away
      Abandon(c.up);
      Abandon(c.down);
      return;
    }
    if (!flow.done && !c.Holds(flow)) {
      flow.end = end;
      flow.endDue = now + delay;
    }
    if (end == End::Reset) Abandon(c.Other(flow));  // nothing more can reach that socket
  }

  void Advance(Connection& c, Time now) {
    if (!c.connected && !c.connecting && !c.Finished() && now >= c.connectsAt) Connect(c);
    Deliver(c, c.up, now);
    Deliver(c, c.down, now);
  }

  void Deliver(Connection& c, Flow& flow, Time now) {
    if (flow.done || flow.sinkFull || (c.IsUp(flow) && !c.connected)) return;
    const int sink = c.Sink(flow);
    for (int i = 0; i < kWritesPerWake && !flow.pieces.empty() && flow.pieces.front().due <= now; ++i) {
      Piece& piece = flow.pieces.front();
      const ssize_t n = send(sink, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return SourceEnded(c, c.Other(flow), End::Reset, now);  // the sink's peer is gone
      }
      const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
      piece.sent += written;
      flow.held -= written;
      if (piece.sent < piece.bytes.size()) {
        flow.sinkFull = true;
        return;
      }
      flow.pieces.pop_front();
    }
    if (!flow.pieces.empty() || flow.end == End::None || flow.endDue > now) return;
    if (flow.end == End::Eof) {
      shutdown(sink, SHUT_WR);
    } else {
      (c.IsUp(flow) ? c.resetUpstream : c.resetClient) = true;
      Abandon(c.Other(flow));
    }
    flow.done = true;
  }
};

LinkRelay::LinkRelay(int upstreamPort, LinkShape shape, int listenPort) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.shape = shape;
  s.upstreamPort = upstreamPort;
  s.delay = std::chrono::milliseconds(std::max(shape.oneWayDelayMs, 0));
  s.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(listenPort);
  socklen_t length = sizeof address;
  s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.listener < 0 || s.wake < 0 || bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s.listener, 128) != 0 || getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Close(s.listener, false);
    Close(s.wake, false);
    throw std::runtime_error("the link relay cannot listen on 127.0.0.1:" + std::to_string(listenPort));
  }
  s.port = ntohs(address.sin_port);
  s.thread = std::thread([&s] { s.Loop(); });
}

LinkRelay::~LinkRelay() {
  state_->stopping = true;
  const uint64_t one = 1;
  const ssize_t woken = write(state_->wake, &one, sizeof one);  // cannot fail: one add to a fresh counter
  (void)woken;
  state_->thread.join();
  close(state_->wake);
  close(state_->listener);
}

int LinkRelay::Port() const { return state_->port; }
std::string LinkRelay::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}
std::size_t LinkRelay::Connections() const { return state_->connections; }
std::size_t LinkRelay::Requests() const { return state_->requests; }
std::size_t LinkRelay::Stalled() const { return state_->cuts; }
