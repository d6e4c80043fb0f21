/*
 * Runs the libmicrohttpd daemon and turns each request into an HttpAnswer. libmicrohttpd calls
 * HandleRequest several times for one request. The first call creates a Pending kept in *context,
 * each later call with data adds a body piece, and the final call with no data routes, logs and
 * sends. RequestDone then frees the Pending. Route serves the login, version and health pages and
 * three SOAP endpoints. Bodies are moved into the endpoints, and answers are handed to the
 * response without copying. Start picks the nonce store and binds the daemon, and Stop shuts it
 * down.
 */
#include "service/HttpFront.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "foundation/Format.h"
#include "service/AuthServlet.h"
#include "service/SharedNonces.h"

// The state of one request between HandleRequest calls; libmicrohttpd keeps its pointer in the
// connection context.
struct CHttpFront::Pending {
  MHD_Connection* connection = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string body;
  // Counts every body byte, including those dropped once the body was too large; the log and the
  // transmitter counters use it.
  size_t received = 0;   // body bytes, kept or not
  bool tooLarge = false;
};

namespace {

constexpr unsigned kConnectionTimeoutSeconds = 120;
// A connection's read buffer (libmicrohttpd's default is 32 KiB): a 4 MiB
// chunk then arrives in a few dozen reads, not a hundred and more.
constexpr size_t kConnectionMemory = 256 * 1024;

// An absent header gives "", so callers need no null check.
const char* Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

// Where a request came from (a proxy's address when it came through one).
std::string PeerAddress(MHD_Connection* connection) {
  // "?" when libmicrohttpd reports no address or the family is neither IPv4 nor IPv6.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

HttpAnswer Text(int status, const std::string& text) {
  HttpAnswer answer;
  answer.status = status;
  answer.body.text = text + "\n";
  return answer;
}

// The answer's body is handed over, not copied (a chunk answer is 4 MiB);
// the response frees it once sent.
MHD_Response* NewResponse(HttpBody& body) {
  // The body moves to the heap, and the response owns it through `release`, which libmicrohttpd
  // calls once the response is done. When no response is created, it is deleted below instead.
  auto* held = new HttpBody(std::move(body));
  const auto release = [](void* owned) { delete static_cast<HttpBody*>(owned); };
  MHD_Response* response = nullptr;
  if (held->more.empty()) {
    response = MHD_create_response_from_buffer_with_free_callback_cls(held->text.size(), held->text.data(), release,
                                                                      held);
  } else {
    // Sent as the pieces lie, in gathered writes.
    std::vector<MHD_IoVec> pieces;
    const auto add = [&pieces](const void* data, size_t size) {
      // Empty pieces are skipped, so the vector holds only pieces with bytes.
      if (size > 0) pieces.push_back({data, size});
    };
    add(held->text.data(), held->text.size());
    for (size_t i = 0; i < held->more.size(); ++i) {
      add(held->more[i]->data(), held->more[i]->size());
      // Guarded because texts may be shorter than more; a missing text simply adds nothing.
      if (i < held->texts.size()) add(held->texts[i].data(), held->texts[i].size());
    }
    response = MHD_create_response_from_iovec(pieces.data(), static_cast<unsigned>(pieces.size()), release, held);
  }
  if (!response) delete held;
  return response;
}

MHD_Result Send(MHD_Connection* connection, HttpAnswer& answer) {
  MHD_Response* response = NewResponse(answer.body);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Once queued, the connection holds its own reference, so dropping this one here does not free
  // the response early.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* upload, size_t* uploadSize, void** context) {
  auto& front = *static_cast<CHttpFront*>(cls);
  auto* pending = static_cast<CHttpFront::Pending*>(*context);
  const size_t limit = front.parts().options.maxBody;
  if (!pending) {
    pending = new CHttpFront::Pending;
    pending->connection = connection;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // A missing or non-numeric Content-Length gives 0. No room is reserved then, and the body
    // grows by appends.
    const unsigned long long announced = length ? std::strtoull(length, nullptr, 10) : 0;
    // An announced length above the limit marks the request at once; its body is still read but
    // not kept.
    pending->tooLarge = announced > limit;
    // The body is read into room of its announced length: growing it by
    // appends would copy a 4 MiB chunk several times.
    if (!pending->tooLarge && announced > 0) pending->body.reserve(static_cast<size_t>(announced));
    *context = pending;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    pending->received += *uploadSize;
    // The body is kept only while its total stays within the limit. Past that it is freed by
    // swapping with an empty string, which, unlike clear(), also gives the memory back.
    if (!pending->tooLarge && pending->body.size() + *uploadSize <= limit) {
      pending->body.append(upload, *uploadSize);
    } else {
      pending->tooLarge = true;
      std::string().swap(pending->body);
    }
    *uploadSize = 0;
    // A sender that never stops is cut off rather than read forever.
    return pending->received > 4 * limit + 1024 * 1024 ? MHD_NO : MHD_YES;
  }
  RequestNote note;
  HttpAnswer answer;
  try {
    answer = front.Route(method, url, *pending, note);
  } catch (const std::exception& failure) {
    answer = Text(500, "internal error");
    note.detail = failure.what();
  }
  front.LogRequest(method, url, *pending, note, answer);
  return Send(connection, answer);
}

void RequestDone(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  // The Pending is freed here, however the request ended.
  delete static_cast<CHttpFront::Pending*>(*context);
  *context = nullptr;
}

}  // namespace

CHttpFront::CHttpFront(ServiceParts& parts, Endpoints endpoints, CLogger& log)
    : parts_(parts), endpoints_(endpoints), log_(log) {}

CHttpFront::~CHttpFront() { Stop(); }

bool CHttpFront::Start(std::string& error) {
  const ServiceOptions& options = parts_.options;
  // Behind a load balancer a login's challenge and its answer may reach
  // different instances: their nonces must then be the database's.
  constexpr std::chrono::minutes kNonceLifetime(5);
  // A shared database means several instances may answer one login, so the nonces must live in the
  // database; otherwise up to 10000 are kept in memory.
  if (parts_.db.Shared()) {
    nonces_ = std::make_unique<CSharedNonces>(parts_.db, kNonceLifetime);
  } else {
    nonces_ = std::make_unique<CDigestNonces>(kNonceLifetime, 10000);
  }
  sockaddr_in address4{};
  sockaddr_in6 address6{};
  sockaddr* address = nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  // `bind` must be a numeric IPv4 or IPv6 address; a host name is refused.
  if (inet_pton(AF_INET, options.bind.c_str(), &address4.sin_addr) == 1) {
    address4.sin_family = AF_INET;
    address4.sin_port = htons(static_cast<uint16_t>(options.port));
    address = reinterpret_cast<sockaddr*>(&address4);
  } else if (inet_pton(AF_INET6, options.bind.c_str(), &address6.sin6_addr) == 1) {
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(static_cast<uint16_t>(options.port));
    address = reinterpret_cast<sockaddr*>(&address6);
    flags |= MHD_USE_IPv6;
  } else {
    error = "not an IP address: " + options.bind;
    return false;
  }
  // A pool of options.threads threads each poll internally. `this` reaches HandleRequest as cls,
  // and RequestDone runs after each request.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, HandleRequest, this, MHD_OPTION_SOCK_ADDR, address,
                             MHD_OPTION_THREAD_POOL_SIZE, options.threads, MHD_OPTION_NOTIFY_COMPLETED, RequestDone,
                             nullptr, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
  if (!daemon_) {
    error = StrFormat("cannot listen on %s port %d", options.bind.c_str(), options.port);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // The port actually bound is read back, so port_ is right even when the system chose it; it
  // falls back to the configured one.
  port_ = info ? info->port : options.port;
  return true;
}

void CHttpFront::Stop() {
  // Safe to call twice: daemon_ is reset, and the destructor calls it too.
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

std::string CHttpFront::Address() const {
  const std::string& bind = parts_.options.bind;
  // IPv6 literals are bracketed: bind "::1" on port 8080 gives "[::1]:8080".
  return (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) + ":" + std::to_string(port_);
}

// For a load balancer: 200 while this instance can reach its database and
// its chunk store, 503 (with the reason) otherwise.
HttpAnswer CHttpFront::Health(RequestNote& note) {
  std::string error;
  if (parts_.chunks.Healthy(error)) return Text(200, "ok");
  note.detail = error;
  return Text(503, error);
}

HttpAnswer CHttpFront::Route(const std::string& method, const std::string& url, Pending& request,
                             RequestNote& note) {
  // The login page is matched first, on any method, and gets the nonce store chosen in Start.
  if (url == kLoginPath) return ServeLogin({request.connection, method, Address()}, parts_, *nonces_, note);
  if (url == kVersionPath) return Text(200, parts_.options.setupName);
  if (url == kHealthPath) return Health(note);
  const CSoapEndpoint* endpoint = url == kBackPath          ? &endpoints_.back
                                  : url == kTransmitterPath ? &endpoints_.transmitter
                                  : url == kHeartbeatPath   ? &endpoints_.heartbeat
                                                            : nullptr;
  if (!endpoint) return Text(404, "no such page");
  if (method != "POST") return Text(405, "SOAP endpoints take POST");
  // The transmitter's counters are raised before the size check, so refused bodies are counted
  // too, with every byte received.
  if (endpoint == &endpoints_.transmitter) {
    parts_.accounts.AddToCounters(
        {{"transmitter_bytes_received", static_cast<int64_t>(request.received)}, {"transmitter_requests", 1}});
  }
  if (request.tooLarge) {
    note.detail = StrFormat("request body of %zu bytes refused", request.received);
    return CSoapEndpoint::Refuse(note);
  }
  // The body is moved out of the Pending. The log line afterwards uses `received`, not the body's
  // size.
  return endpoint->Serve(std::move(request.body), Header(request.connection, MHD_HTTP_HEADER_CONTENT_TYPE), note);
}

void CHttpFront::LogRequest(const std::string& method, const std::string& url, const Pending& request,
                            const RequestNote& note, const HttpAnswer& answer) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             request.start);
  // Missing fields are logged as empty, except an empty outcome, which shows as "-".
  std::string line = StrFormat("%s %s %d op=%s user=%s result=%s in=%zu out=%zu %lldms peer=%s", method.c_str(),
                               url.c_str(), answer.status, note.operation.c_str(), note.user.c_str(),
                               note.outcome.empty() ? "-" : note.outcome.c_str(), request.received,
                               answer.body.Size(), static_cast<long long>(elapsed.count()),
                               PeerAddress(request.connection).c_str());
  if (!note.detail.empty()) line += " (" + note.detail + ")";
  // Names come from the request; a line feed in one must not start a
  // forged line of the log.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  log_.Log(CLogger::kInfo, "CHttpFront::Request", line);
}
