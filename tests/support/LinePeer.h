#pragma once
// A peer of a local line server, as a file manager's extension is one: it
// connects to a Unix stream socket, writes lines and reads the lines that
// come. Every wait is bounded.
#include <string>
#include <vector>

class LinePeer {
 public:
  LinePeer() = default;
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // One attempt; false when nothing listens at `path`.
  bool Connect(const std::string& path);
  // Attempts every 20 ms until one succeeds or `timeoutMs` passed, as an
  // extension started before its client does.
  bool ConnectWithin(const std::string& path, int timeoutMs);
  void Close();

  // Writes all of `bytes`; false once the server has closed the connection.
  bool Write(const std::string& bytes);
  bool Send(const std::string& line) { return Write(line + "\n"); }
  // The next line, without its "\n"; false when none came within `timeoutMs`
  // or the server closed the connection.
  bool Next(std::string& line, int timeoutMs = 10000);
  // Lines up to and with the first that begins with `prefix`; empty when
  // none came within `timeoutMs`.
  std::vector<std::string> Until(const std::string& prefix, int timeoutMs = 10000);
  // Sends `line` and returns the answer line.
  std::string Ask(const std::string& line, int timeoutMs = 10000);
  // Whether the server closes the connection within `timeoutMs` (lines
  // that still come are read and dropped).
  bool ClosedWithin(int timeoutMs);
  // Writes `line` again and again without reading any answer, until a
  // write is refused because the server dropped this peer (true) or
  // `timeoutMs` passed (false).
  bool FloodUntilDropped(const std::string& line, int timeoutMs);

 private:
  // Reads what arrives within `timeoutMs`; false at the end or on a failure.
  bool Fill(int timeoutMs);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};
