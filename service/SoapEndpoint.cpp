/*
 * Serve turns one request body into one encoded answer. It decodes and reads the call, then lets
 * Run execute the operation, building the reply anew for each retry. Run finds the operation by
 * name, checks credentials through Authenticate, calls the handler and maps each exception to a
 * reason code. The RequestNote collects the operation, the user, the outcome and a detail for the
 * log.
 */
#include "service/SoapEndpoint.h"

#include <strings.h>

#include <new>
#include <optional>

#include "service/ServiceDb.h"

namespace {

constexpr int kReasonDatabase = 8;
constexpr int kReasonMemory = 13;
constexpr int kReasonFlow = 24;

}  // namespace

HttpAnswer CSoapEndpoint::Serve(std::string body, const std::string& contentType, RequestNote& note) const {
  CSoapReceived message;
  SoapCall call;
  std::string error;
  // If decoding fails, the reason is 9 and the decoder's error is kept for the note; otherwise
  // ReadSoapCall decides the reason.
  int reason = message.Decode(std::move(body), contentType, error) ? ReadSoapCall(message.Payload(), call)
                                                                    : kReasonFormat;
  call.message = &message;
  note.operation = call.operation;
  note.user = call.user;
  // A std::optional lets each retry emplace a fresh reply, so nothing a failed attempt wrote is
  // carried over.
  std::optional<CSoapReply> reply(std::in_place, call.operation, call.sequence);
  if (!reason) {
    // A race with another instance, or a lost database connection, ends in
    // a rollback: the whole operation runs again on a fresh answer.
    for (int attempt = 1; !Run(call, *reply, note, attempt == kDbAttempts); ++attempt) {
      PauseBeforeDbRetry(attempt);
      reply.emplace(call.operation, call.sequence);
      note.detail.clear();
    }
  } else {
    reply->Fail(reason);
  }
  note.outcome = reply->Reason() ? "reason " + std::to_string(reply->Reason()) : "OK";
  // The detail Run stored for a database or other failure comes first, then the handler's Explain,
  // then the decode error.
  if (note.detail.empty()) note.detail = reply->Detail();
  if (note.detail.empty()) note.detail = error;
  return reply->Encode();
}

HttpAnswer CSoapEndpoint::Refuse(RequestNote& note) {
  CSoapReply reply("", "");
  reply.Fail(kReasonFormat);
  note.outcome = "reason 9";
  return reply.Encode();
}

bool CSoapEndpoint::Run(const SoapCall& call, CSoapReply& reply, RequestNote& note, bool lastAttempt) const {
  const SoapOperation* operation = nullptr;
  for (const SoapOperation& candidate : operations_) {
    // When names repeat, the last matching entry wins.
    if (call.operation == candidate.name) operation = &candidate;
  }
  if (!operation) {
    reply.Fail(kReasonFormat);
    return true;
  }
  try {
    // Authentication sits inside the try, so its database lookups are retried and mapped in the
    // same way as the handler's.
    Caller caller;
    const int reason = Authenticate(*operation, call, caller);
    if (reason) {
      reply.Fail(reason);
      return true;
    }
    operation->handle(caller, call, reply);
  } catch (const CDbError& failure) {
    if (failure.Retryable() && !lastAttempt) return false;
    note.detail = failure.what();
    reply.Fail(failure.DiskFull() ? kReasonStorageFull : kReasonDatabase);
  } catch (const std::bad_alloc&) {
    reply.Fail(kReasonMemory);
  } catch (const std::exception& failure) {
    note.detail = failure.what();
    reply.Fail(kReasonFlow);
  }
  return true;
}

int CSoapEndpoint::Authenticate(const SoapOperation& operation, const SoapCall& call, Caller& caller) const {
  const bool known = accounts_.FindUser(call.user, caller.user);
  // The passport is checked first, so a passport operation from an unknown user gets 29 rather
  // than 6.
  if (operation.needsPassport && (!known || !accounts_.PassportValid(caller.user.id, call.passport))) return 29;
  if (!known || strcasecmp(caller.user.headDigest.c_str(), call.password.c_str()) != 0) return 6;
  if (!operation.needsHost) return 0;
  const int64_t hostUser = accounts_.HostUser(call.hostId);
  // HostUser gives 0 for a host it does not know.
  if (!hostUser) return 2;
  if (hostUser != caller.user.id) return 28;
  caller.hostId = call.hostId;
  return 0;
}
