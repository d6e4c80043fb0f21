#pragma once
// Login nonces that every instance of a service sharing one database
// accepts: behind a load balancer the challenge and its answer may reach
// different instances. A nonce carries its issue time and a MAC under a
// secret kept in the database, so issuing one stores nothing (unanswered
// challenges cannot fill anything); the highest count each nonce was
// accepted with is kept in the database until the nonce expires, so a
// replay is refused by every instance.
#include <chrono>
#include <mutex>
#include <string>

#include "service/DigestAuth.h"
#include "service/ServiceDb.h"

class CSharedNonces : public IDigestNonces {
 public:
  CSharedNonces(CServiceDb& db, std::chrono::seconds lifetime) : db_(db), lifetime_(lifetime) {}

  std::string Issue() override;
  Use Accept(const std::string& nonce, uint32_t count) override;

 private:
  // The MAC of a nonce's time and random part, as hex.
  std::string Mac(const std::string& stamped);
  const std::string& Secret();

  CServiceDb& db_;
  const std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::string secret_;
};
