#include "tests/support/LinkRelay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads on the test's sockets give up after this, so that a fault ends a
// test instead of hanging it.
constexpr timeval kReadLimit{5, 0};

void LimitReads(int fd, timeval limit = kReadLimit) { setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit); }

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  LimitReads(fd);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Up to `size` bytes; fewer when the peer ends or the read limit passes.
std::string Receive(int fd, std::size_t size) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < size) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A server on a free loopback port that runs `serve` on every connection, on
// a thread of its own, and closes the connection after it.
class Upstream {
 public:
  explicit Upstream(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptUntilStopped(); });
  }
  ~Upstream() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& server : servers_) server.join();
    close(listener_);
  }
  int Port() const { return port_; }

 private:
  void AcceptUntilStopped() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (poll(&entry, 1, 20) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      LimitReads(fd);
      servers_.emplace_back([this, fd] {
        serve_(fd);
        close(fd);
      });
    }
  }

  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};

// Sends back what it reads; ends its side when the client ends its own.
void Echo(int fd) {
  char buffer[16384];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (!SendAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) return;
  }
  shutdown(fd, SHUT_WR);
}

TEST(LinkRelay, PassesBytesInOrderAfterTheHandshakeAndTheDelay) {
  constexpr int kDelayMs = 25;
  Upstream upstream(Echo);
  LinkRelay relay(upstream.Port(), {.oneWayDelayMs = kDelayMs});
  const int client = Connect(relay.Port());

  // The first exchange pays for the handshake, a round trip, as well.
  auto start = Clock::now();
  ASSERT_TRUE(SendAll(client, "ping"));
  EXPECT_EQ(Receive(client, 4), "ping");
  EXPECT_GE(SecondsSince(start), 4 * kDelayMs / 1000.0);

  // More than one read's worth, then the end of the client's side, which
  // reaches the echo, whose own end comes back.
  const std::string bytes = Pattern(300 * 1024 + 17);
  start = Clock::now();
  ASSERT_TRUE(SendAll(client, bytes));
  shutdown(client, SHUT_WR);
  const std::string back = Receive(client, bytes.size());
  EXPECT_GE(SecondsSince(start), 2 * kDelayMs / 1000.0);
  EXPECT_TRUE(back == bytes) << "received " << back.size() << " of " << bytes.size() << " bytes, or out of order";
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the end did not come back";
  close(client);

  EXPECT_EQ(relay.Connections(), 1u);
  EXPECT_EQ(relay.Requests(), 0u);  // no HTTP: passed on, not followed
}

// Reads everything, then answers with one byte.
void Swallow(int fd) {
  char buffer[16384];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  SendAll(fd, "k");
}

TEST(LinkRelay, PacesEachDirectionAsOneLineForAllConnections) {
  constexpr double kRateMbit = 20;
  constexpr std::size_t kSize = 192 * 1024;
  Upstream upstream(Swallow);
  LinkRelay relay(upstream.Port(), {.rateMbit = kRateMbit});
  for (const int connections : {1, 2}) {
    SCOPED_TRACE(connections);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back([&] {
        const int fd = Connect(relay.Port());
        EXPECT_TRUE(SendAll(fd, Pattern(kSize)));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(Receive(fd, 2), "k");
        close(fd);
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_GE(SecondsSince(start), connections * kSize * 8 / (kRateMbit * 1e6));
  }
}

// Answers each request (head and Content-Length body) with a 1000-byte body;
// counts the requests it saw.
class HttpUpstream {
 public:
  static constexpr std::size_t kBody = 1000;
  static inline const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";

  void Serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        const std::size_t field = pending.find("Content-Length: ");
        const std::size_t length = field < end ? std::stoul(pending.substr(field + 16, 8)) : 0;
        if (pending.size() < end + 4 + length) break;
        pending.erase(0, end + 4 + length);
        ++served;
        if (!SendAll(fd, kHead + std::string(kBody, 'x'))) return;
      }
    }
  }
  std::atomic<int> served{0};
};

TEST(LinkRelay, StallsTheNthAnswerAndHoldsItsConnection) {
  constexpr int kDelayMs = 20;
  HttpUpstream http;
  Upstream upstream([&](int fd) { http.Serve(fd); });
  LinkRelay relay(upstream.Port(), {.oneWayDelayMs = kDelayMs, .stallEveryNthAnswer = 3});
  // Requests with a body: were it taken for the next head, the counts below
  // would go wrong.
  const std::string request = "POST /call HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\nhello";
  const std::string answer = HttpUpstream::kHead + std::string(HttpUpstream::kBody, 'x');

  const int first = Connect(relay.Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SendAll(first, request));
    EXPECT_EQ(Receive(first, answer.size()), answer);
  }
  const int second = Connect(relay.Port());
  LimitReads(second, {0, 20 * kDelayMs * 1000});  // the cut answer arrives well within this
  ASSERT_TRUE(SendAll(second, request));
  EXPECT_EQ(Receive(second, answer.size()), answer.substr(0, HttpUpstream::kHead.size() + HttpUpstream::kBody / 2));

  // Held: nothing more and no end, whatever the client sends.
  ASSERT_TRUE(SendAll(second, request));
  char byte;
  EXPECT_EQ(recv(second, &byte, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(http.served, 3);

  // The other connection goes on.
  ASSERT_TRUE(SendAll(first, request));
  EXPECT_EQ(Receive(first, answer.size()), answer);

  EXPECT_EQ(relay.Stalled(), 1u);
  EXPECT_EQ(relay.Requests(), 4u);
  EXPECT_EQ(relay.Connections(), 2u);
  close(first);
  close(second);
}

}  // namespace
