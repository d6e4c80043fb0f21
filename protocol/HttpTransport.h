#pragma once
// One HTTP POST at a time over libcurl: a time-out for the whole call, an
// optional proxy (HTTP or SOCKS), and an abort that another thread may raise to end a
// call in flight at once (the heartbeat's Stop at logout). The connection is
// kept for the next call, with TCP keep-alive probes on it, and a call that
// moves no byte either way for the stall time (Timing.h) fails as one that
// got no answer: a half-open connection is found in seconds, not at the end
// of the whole-call time-out.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ProxySetting.h"
#include "protocol/RateGate.h"

// libcurl's process-wide set-up, done once; false when it failed.
bool CurlReady();

struct HttpReply {
  long status = 0;          // HTTP status of the final answer
  std::string contentType;  // its Content-Type header ("" when none)
  std::string body;
};

class CHttpTransport {
 public:
  CHttpTransport() = default;
  ~CHttpTransport();
  CHttpTransport(const CHttpTransport&) = delete;
  CHttpTransport& operator=(const CHttpTransport&) = delete;

  // Makes the libcurl handles. False, with the reason in `error`, when they
  // cannot be made.
  bool Open(std::string& error);

  void SetTimeout(int milliseconds);
  // The proxy of every later call (ProxySetting.h); none means a direct
  // connection, whatever the proxy variables of the environment say.
  void SetProxy(const ProxySetting& proxy);
  // The gates every later call sends and receives through (none: no limit);
  // one gate may be shared by many transports. A limited call's time-out
  // grows by the time its body and a chunk-sized answer need at the rate,
  // after what the gate has already let in.
  void SetRateGates(std::shared_ptr<CRateGate> send, std::shared_ptr<CRateGate> receive);

  // Sends `body`, the pieces one after another, and waits for the answer.
  // The pieces are sent from where they lie (a 4 MiB chunk is never copied
  // into a request of its own) and must stay until Post returns. 0 when an
  // answer came (whatever its status); otherwise the libcurl error code,
  // with `error` describing it (connection refused, time-out, stalled, no
  // answer, stopped).
  int Post(const std::string& url, const std::string& contentType, const std::vector<std::string_view>& body,
           HttpReply& reply, std::string& error);

  // Safe from any thread: ends the call in flight and makes every later
  // call fail at once.
  void Abort();

  // The quickest of the last few calls: microseconds from the request's
  // first byte to the answer's last, so about the link's round trip and the
  // service's shortest work; -1 before the first answer.
  int64_t QuickestAnswerMicros() const;

 private:
  void Close();
  void NoteAnswerTime(void* easy);  // CURL*

  std::mutex handlesMutex_;  // Abort may run while another thread closes
  void* easy_ = nullptr;     // CURL*
  void* multi_ = nullptr;    // CURLM*, so that Abort can wake the wait
  std::atomic<bool> aborted_{false};
  int timeoutMs_ = 0;
  ProxySetting proxy_;
  std::shared_ptr<CRateGate> sendGate_;
  std::shared_ptr<CRateGate> receiveGate_;
  static constexpr std::size_t kAnswersKept = 8;
  std::array<int64_t, kAnswersKept> answerMicros_{};
  std::size_t answers_ = 0;  // answers timed so far
};
