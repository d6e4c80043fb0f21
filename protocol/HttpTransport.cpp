#include "protocol/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "foundation/Timing.h"

namespace {

// Where a call's bytes pass a gate; no gate, no limit.
struct GateUse {
  CRateGate* gate;
  const std::atomic<bool>* aborted;
  void Pass(std::size_t bytes) const {
    if (gate) gate->Pass(bytes, *aborted);
  }
};

struct BodyTarget {
  CURL* easy;
  std::string* body;
  GateUse gate;
};

// A 4 MiB chunk answer grown by appends would reallocate and copy it
// several times and hold up to twice its size: the room its announced
// length asks for is taken at once (within a bound, whatever it announces).
size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  constexpr curl_off_t kMostReserved = 8 << 20;
  auto* into = static_cast<BodyTarget*>(target);
  if (into->body->empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(into->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      into->body->reserve(static_cast<std::size_t>(std::min(length, kMostReserved)));
    }
  }
  into->body->append(data, size * count);
  into->gate.Pass(size * count);
  return size * count;
}

// The request body, handed to libcurl piece by piece as it asks.
struct BodySource {
  const std::vector<std::string_view>* pieces;
  GateUse gate;
  std::size_t piece = 0;
  std::size_t offset = 0;  // into pieces[piece]
};

size_t FeedBody(char* into, size_t size, size_t count, void* source) {
  auto* from = static_cast<BodySource*>(source);
  const std::size_t room = size * count;
  std::size_t given = 0;
  while (given < room && from->piece < from->pieces->size()) {
    const std::string_view piece = (*from->pieces)[from->piece];
    const std::size_t step = std::min(room - given, piece.size() - from->offset);
    std::copy_n(piece.data() + from->offset, step, into + given);
    given += step;
    from->offset += step;
    if (from->offset == piece.size()) {
      ++from->piece;
      from->offset = 0;
    }
  }
  from->gate.Pass(given);
  return given;
}

// libcurl sends a request again on a new connection when a kept one proved
// closed: it goes back to the start (or any offset) of the body first.
int SeekBody(void* source, curl_off_t offset, int origin) {
  auto* from = static_cast<BodySource*>(source);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  from->piece = 0;
  from->offset = 0;
  auto left = static_cast<std::size_t>(offset);
  while (from->piece < from->pieces->size() && left >= (*from->pieces)[from->piece].size()) {
    left -= (*from->pieces)[from->piece].size();
    ++from->piece;
  }
  if (left > 0 && from->piece == from->pieces->size()) return CURL_SEEKFUNC_FAIL;
  from->offset = left;
  return CURL_SEEKFUNC_OK;
}

// What libcurl's progress calls watch during one call: a raised abort, and
// the last time a byte moved either way.
struct CallWatch {
  using Clock = std::chrono::steady_clock;
  const std::atomic<bool>* aborted;
  Clock::duration stallAfter;
  Clock::time_point lastMoved = Clock::now();
  curl_off_t received = 0;
  curl_off_t sent = 0;
  bool stalled = false;
};

// libcurl asks between reads, and at least once a second while it waits; a
// raised abort, or no byte moved for the stall time, ends the transfer.
int CheckCall(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<CallWatch*>(data);
  if (watch->aborted->load()) return 1;
  const CallWatch::Clock::time_point now = CallWatch::Clock::now();
  if (received != watch->received || sent != watch->sent) {
    watch->received = received;
    watch->sent = sent;
    watch->lastMoved = now;
    return 0;
  }
  watch->stalled = now - watch->lastMoved >= watch->stallAfter;
  return watch->stalled ? 1 : 0;
}

constexpr const char* kStopped = "call stopped";
constexpr const char* kStalled = "no byte moved for the stall time: no answer";
// What libcurl takes from the body per send: fewer, larger sends for chunks.
// Smaller bodies keep libcurl's own buffer: one this large, made and freed
// for every call, would cost a small file's upload a mapping of its own.
constexpr long kUploadPiece = 256 * 1024;

}  // namespace

bool CurlReady() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  return global == CURLE_OK;
}

CHttpTransport::~CHttpTransport() { Close(); }

bool CHttpTransport::Open(std::string& error) {
  Close();
  if (!CurlReady()) {
    error = "libcurl cannot be initialised";
    return false;
  }
  std::lock_guard<std::mutex> lock(handlesMutex_);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    error = "libcurl handles cannot be created";
    return false;
  }
  aborted_ = false;
  return true;
}

void CHttpTransport::Close() {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  multi_ = nullptr;
  easy_ = nullptr;
}

void CHttpTransport::SetTimeout(int milliseconds) { timeoutMs_ = milliseconds; }

void CHttpTransport::SetProxy(const ProxySetting& proxy) { proxy_ = proxy; }

void CHttpTransport::Abort() {
  aborted_ = true;
  std::lock_guard<std::mutex> lock(handlesMutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CHttpTransport::SetRateGates(std::shared_ptr<CRateGate> send, std::shared_ptr<CRateGate> receive) {
  sendGate_ = std::move(send);
  receiveGate_ = std::move(receive);
}

namespace {

// The time-out of a call sending `length` bytes under the limits: a limited
// transfer is slow on purpose and must not count as a dead connection, and
// it may wait behind every other call that shares its gates.
long LimitedTimeoutMs(int timeoutMs, curl_off_t length, const CRateGate* send, const CRateGate* receive) {
  constexpr int64_t kLargestAnswer = int64_t{5} << 20;  // a chunk and its envelope
  int64_t ms = timeoutMs;
  if (send) ms += send->LongestWaitMs(static_cast<int64_t>(length));
  if (receive) ms += receive->LongestWaitMs(kLargestAnswer);
  return static_cast<long>(std::min<int64_t>(ms, INT32_MAX));
}

// Probes a connection idle this long, then every kKeepAliveProbeSeconds: a
// kept connection whose peer is gone is found before a call waits on it.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveProbeSeconds = 10;

}  // namespace

int CHttpTransport::Post(const std::string& url, const std::string& contentType,
                         const std::vector<std::string_view>& body, HttpReply& reply, std::string& error) {
  reply = HttpReply();
  if (!easy_ || !multi_) {
    error = "no connection handle";
    return CURLE_FAILED_INIT;
  }
  if (aborted_) {
    error = kStopped;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  CURL* easy = static_cast<CURL*>(easy_);
  CURLM* multi = static_cast<CURLM*>(multi_);

  curl_easy_reset(easy);  // the connection stays cached for the next call
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  const std::string typeHeader = "Content-Type: " + contentType;
  curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
  headers = curl_slist_append(headers, "Expect:");  // send the body at once, as SOAP engines do
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_off_t length = 0;
  for (const std::string_view piece : body) length += static_cast<curl_off_t>(piece.size());
  BodySource source{&body, {sendGate_.get(), &aborted_}};
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, FeedBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, &source);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, SeekBody);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &source);
  if (length >= kUploadPiece) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPiece);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  BodyTarget target{easy, &reply.body, {receiveGate_.get(), &aborted_}};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   LimitedTimeoutMs(timeoutMs_, length, sendGate_.get(), receiveGate_.get()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveProbeSeconds);
  CallWatch watch{&aborted_, std::chrono::milliseconds(ProcessTiming().callStallMs.load())};
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CheckCall);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
  ApplyCurlProxy(easy, proxy_, url);

  CURLcode code = CURLE_OK;
  curl_multi_add_handle(multi, easy);
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    if (aborted_) break;
    // Abort wakes this wait through curl_multi_wakeup.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
  }
  if (running > 0) code = aborted_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_RECV_ERROR;
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (code == CURLE_ABORTED_BY_CALLBACK && watch.stalled && !aborted_) {
    error = kStalled;
    return CURLE_OPERATION_TIMEDOUT;
  }
  if (code != CURLE_OK) {
    error = code == CURLE_ABORTED_BY_CALLBACK ? kStopped : detail[0] ? detail : curl_easy_strerror(code);
    return code;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.contentType = type;
  NoteAnswerTime(easy);
  return CURLE_OK;
}

void CHttpTransport::NoteAnswerTime(void* handle) {
  CURL* easy = static_cast<CURL*>(handle);
  // From the request's first byte to the answer's last: libcurl marks the
  // start of a POST's transfer when the body starts, not when the answer does.
  curl_off_t sent = 0;
  curl_off_t answered = 0;
  if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &answered) != CURLE_OK || answered < sent) {
    return;
  }
  answerMicros_[answers_++ % kAnswersKept] = answered - sent;
}

int64_t CHttpTransport::QuickestAnswerMicros() const {
  if (answers_ == 0) return -1;
  const auto kept = answerMicros_.begin() + static_cast<std::ptrdiff_t>(std::min(answers_, kAnswersKept));
  return *std::min_element(answerMicros_.begin(), kept);
}
