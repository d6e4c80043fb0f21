#include "protocol/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

// Keeps one direction of a call at `bytesPerSecond` on average (0: no
// limit). libcurl's own limits let a whole answer through in one read on a
// fast link; this gate makes the callback that got ahead of the rate sleep
// until it is back on it, in slices short enough for an abort to be seen.
class CRateGate {
 public:
  CRateGate(int64_t bytesPerSecond, const std::atomic<bool>& aborted)
      : rate_(bytesPerSecond), aborted_(aborted), start_(Clock::now()) {}

  void Pass(std::size_t bytes) {
    if (rate_ <= 0) return;
    passed_ += static_cast<int64_t>(bytes);
    const Clock::time_point due = start_ + std::chrono::microseconds(passed_ * 1000000 / rate_);
    for (Clock::time_point now = Clock::now(); !aborted_ && now < due; now = Clock::now()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  const int64_t rate_;
  const std::atomic<bool>& aborted_;
  const Clock::time_point start_;
  int64_t passed_ = 0;
};

struct BodyTarget {
  CURL* easy;
  std::string* body;
  CRateGate* gate;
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
  into->gate->Pass(size * count);
  return size * count;
}

// The request body, handed to libcurl piece by piece as it asks.
struct BodySource {
  const std::vector<std::string_view>* pieces;
  CRateGate* gate;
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
  from->gate->Pass(given);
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

// libcurl asks between reads; a raised abort ends the transfer.
int CheckAbort(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

constexpr const char* kStopped = "call stopped";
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

void CHttpTransport::SetRateLimits(int64_t sendBytesPerSecond, int64_t receiveBytesPerSecond) {
  sendLimit_ = sendBytesPerSecond > 0 ? sendBytesPerSecond : 0;
  receiveLimit_ = receiveBytesPerSecond > 0 ? receiveBytesPerSecond : 0;
}

namespace {

// The time-out of a call sending `length` bytes under the limits: a limited
// transfer is slow on purpose and must not count as a dead connection.
long LimitedTimeoutMs(int timeoutMs, curl_off_t length, int64_t sendLimit, int64_t receiveLimit) {
  constexpr int64_t kLargestAnswer = int64_t{5} << 20;  // a chunk and its envelope
  int64_t ms = timeoutMs;
  if (sendLimit > 0) ms += static_cast<int64_t>(length) * 1000 / sendLimit;
  if (receiveLimit > 0) ms += kLargestAnswer * 1000 / receiveLimit;
  return static_cast<long>(std::min<int64_t>(ms, INT32_MAX));
}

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
  CRateGate sendGate(sendLimit_, aborted_);
  CRateGate receiveGate(receiveLimit_, aborted_);
  BodySource source{&body, &sendGate};
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, FeedBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, &source);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, SeekBody);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &source);
  if (length >= kUploadPiece) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPiece);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  BodyTarget target{easy, &reply.body, &receiveGate};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, LimitedTimeoutMs(timeoutMs_, length, sendLimit_, receiveLimit_));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CheckAbort);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &aborted_);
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

  if (code != CURLE_OK) {
    error = code == CURLE_ABORTED_BY_CALLBACK ? kStopped : detail[0] ? detail : curl_easy_strerror(code);
    return code;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.contentType = type;
  return CURLE_OK;
}
