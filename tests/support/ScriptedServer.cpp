/*
 * Serves HTTP on a loopback port the system picks, answering each request with the front of a
 * queue of ScriptedReply, or with the fallback once the queue is empty, and recording every
 * request for the test. HandleRequest gathers the upload across calls, records the request and
 * copies the front reply; the reply is popped only after its digest check passes, so a challenge
 * leaves it for the retry. Replies can answer, drop the connection, or hang until the server is
 * destroyed. One mutex and condition variable in State cover the queue, the record, the waits and
 * the stopping flag.
 */
#include "tests/support/ScriptedServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>

struct ScriptedServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> script;
  ScriptedReply fallback;
  std::vector<ReceivedRequest> received;
  bool stopping = false;
  // 32 random lowercase letters for microhttpd to derive its digest nonces from, fresh for each
  // server.
  std::string nonceSeed;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
};

namespace {

using State = ScriptedServer::State;

struct Pending {
  std::string body;
};

// Keeps every header, Host included, storing a missing value as empty.
MHD_Result CollectHeader(void* target, MHD_ValueKind, const char* name, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(target)->emplace_back(name, value ? value : "");
  return MHD_YES;
}

// Waits `milliseconds` (forever when negative) or until the server stops.
void WaitUnlessStopping(State& state, int milliseconds) {
  // The predicate returns at once if the server is already stopping and ignores spurious wakeups.
  std::unique_lock<std::mutex> lock(state.mutex);
  const auto stopping = [&state] { return state.stopping; };
  if (milliseconds < 0) {
    state.changed.wait(lock, stopping);
  } else {
    state.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), stopping);
  }
}

// Sends 401 with an MD5 digest challenge; stale tells the client its nonce only expired, so it may
// retry with a new one and the same credentials.
MHD_Result Challenge(MHD_Connection* connection, const ScriptedReply::Digest& digest, bool stale) {
  static const char kDenied[] = "denied";
  MHD_Response* response =
      MHD_create_response_from_buffer(sizeof(kDenied) - 1, const_cast<char*>(kDenied), MHD_RESPMEM_PERSISTENT);
  const MHD_Result queued = MHD_queue_auth_fail_response2(connection, digest.realm.c_str(), "vessa-opaque", response,
                                                          stale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(MHD_Connection* connection, const ScriptedReply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!reply.contentType.empty()) MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* upload, size_t* uploadSize, void** context) {
  State& state = *static_cast<State*>(cls);
  auto* pending = static_cast<Pending*>(*context);
  if (!pending) {
    *context = new Pending;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    pending->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }

  // Recorded before the digest check, so challenged attempts count too: a protected reply met
  // first without credentials and then with them gives two requests and one pop.
  ReceivedRequest request{method, url, {}, std::move(pending->body)};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &request.headers);
  ScriptedReply reply;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.received.push_back(request);
    reply = state.script.empty() ? state.fallback : state.script.front();
  }
  state.changed.notify_all();

  if (reply.digest) {
    // 300 is the nonce timeout in seconds; MHD_INVALID_NONCE, for an expired or unknown nonce,
    // gets a stale challenge.
    const int verdict = MHD_digest_auth_check2(connection, reply.digest->realm.c_str(), reply.digest->user.c_str(),
                                               reply.digest->password.c_str(), 300, MHD_DIGEST_ALG_MD5);
    if (verdict != MHD_YES) return Challenge(connection, *reply.digest, verdict == MHD_INVALID_NONCE);
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Nothing is popped when the fallback answered.
    if (!state.script.empty()) state.script.pop_front();
  }
  switch (reply.action) {
    case ScriptedReply::Action::kDrop:
      return MHD_NO;
    case ScriptedReply::Action::kHang:
      // Holds this connection's thread until the destructor sets stopping, then closes the
      // connection without an answer.
      WaitUnlessStopping(state, -1);
      return MHD_NO;
    case ScriptedReply::Action::kAnswer:
      break;
  }
  // The delay ends early when the server stops, and the answer is still sent.
  if (reply.delayMs > 0) WaitUnlessStopping(state, reply.delayMs);
  return Answer(connection, reply);
}

void RequestDone(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*context);
  *context = nullptr;
}

}  // namespace

// First header matched case-insensitively; an absent header reads as empty, the same as an empty
// value.
std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

ScriptedServer::ScriptedServer() : state_(std::make_unique<State>()) {
  // A request arriving after the script runs out gets 500 with "script exhausted" unless
  // SetFallback changes it.
  state_->fallback.status = 500;
  state_->fallback.contentType = "text/plain";
  state_->fallback.body = "script exhausted";
  std::mt19937 random{std::random_device{}()};
  for (int i = 0; i < 32; ++i) state_->nonceSeed += static_cast<char>('a' + random() % 26);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Digest nonces are derived from nonceSeed, and up to 300 nonces have their counts tracked.
  state_->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, HandleRequest,
      state_.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address), MHD_OPTION_NOTIFY_COMPLETED,
      RequestDone, nullptr, MHD_OPTION_DIGEST_AUTH_RANDOM, state_->nonceSeed.size(), state_->nonceSeed.data(),
      MHD_OPTION_NONCE_NC_SIZE, 300u, MHD_OPTION_END);
  if (!state_->daemon) throw std::runtime_error("the scripted server cannot start");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  state_->port = info ? info->port : 0;
}

// stopping is set and announced before MHD_stop_daemon, which waits for connection threads; a
// hanging handler would otherwise never return.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  MHD_stop_daemon(state_->daemon);
}

int ScriptedServer::Port() const { return state_->port; }

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

// Replies are used in the order pushed.
void ScriptedServer::Push(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void ScriptedServer::SetFallback(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<ReceivedRequest> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

std::size_t ScriptedServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received.size();
}

// Counts challenged attempts too; false when fewer than count arrived within timeoutMs.
bool ScriptedServer::WaitForRequests(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this, count] { return state_->received.size() >= count; });
}
