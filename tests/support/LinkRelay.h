#pragma once
// A TCP relay on 127.0.0.1 that makes loopback behave like a real network
// link: each client connection it accepts gets a connection of its own to the
// upstream port, and the bytes between them travel with a delay, at a rate,
// and through a window, as over a line between two hosts. Bytes pass
// unchanged; HTTP/1.1 messages are followed only to count calls and, on
// demand, to cut an answer off midway. A connection whose client does not
// open with an HTTP request (an rsync daemon's protocol) is passed on plainly.
//
// A new connection costs one round trip before the client's first byte goes
// out and upstream sees the connection only a one-way delay after that, as
// TCP's handshake would; so a client that opens many connections pays for
// them as it would on a real network.
#include <cstddef>
#include <memory>
#include <string>

struct LinkShape {
  // Every byte is held this long in each direction.
  int oneWayDelayMs = 0;
  // 0: unlimited; else each direction is one line of this rate shared by all
  // connections: a piece leaves when the line is free, occupies it for its
  // size / rate, and arrives the delay later.
  double rateMbit = 0;
  // 0: never; else the Nth, 2Nth, ... HTTP answer (counted over all
  // connections) is cut: its head and about half its body pass, then nothing
  // more reaches that client, whose connection stays open (its bytes are read
  // and dropped) until the client closes it.
  int stallEveryNthAnswer = 0;
  // Bytes held per connection and direction before the relay stops reading
  // that side (the sender then blocks, as against a full TCP window).
  std::size_t windowBytes = std::size_t{4} << 20;
};

class LinkRelay {
 public:
  // Listens on 127.0.0.1:`listenPort` (0: a free port) and runs on a thread
  // of its own; throws std::runtime_error when it cannot listen.
  LinkRelay(int upstreamPort, LinkShape shape, int listenPort = 0);
  // Stops the thread and closes every connection.
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  // Client connections accepted so far (each has one upstream connection).
  std::size_t Connections() const;
  // HTTP request heads read from clients so far.
  std::size_t Requests() const;
  // Answers cut so far.
  std::size_t Stalled() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};
