/*
 * Issues login nonces as 8 hex digits of the issue time, 24 random hex digits and a 32-digit MAC
 * of those two, so Accept can check one without any stored row. Mac keys HMAC-SHA256 with a secret
 * that Secret fetches once from service_secrets and keeps in secret_ under mutex_. Accept first
 * checks the nonce's form, MAC and age, and only then opens a transaction that prunes expired uses
 * and records the new count in nonce_uses.
 */
#include "service/SharedNonces.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "foundation/Format.h"
#include "service/Identifiers.h"

namespace {

// A nonce is 8 + 24 + 32 = 64 digits long, and Accept refuses any other length.
constexpr std::size_t kTimeDigits = 8;
constexpr std::size_t kRandomDigits = 24;
constexpr std::size_t kMacDigits = 32;
constexpr const char* kSecretName = "login_nonces";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Only lowercase digits pass, which is the case that Issue's %08llx and Mac's %02x write.
bool AllHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

const std::string& CSharedNonces::Secret() {
  std::lock_guard<std::mutex> guard(mutex_);
  // mutex_ is held across the database round trip, so other threads of this process that ask first
  // wait for it rather than running their own insert.
  if (secret_.empty()) {
    // The first instance to ask makes the secret; the others read it.
    CTransaction transaction(db_);
    // ON CONFLICT DO NOTHING keeps whichever value was stored first, and the fresh random
    // candidate is dropped whenever a row already exists.
    db_.Run("INSERT INTO service_secrets(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO NOTHING", kSecretName,
            RandomHex(64));
    CStatement query = db_.Query("SELECT value FROM service_secrets WHERE name = ?1", kSecretName);
    std::string secret = query.Step() ? query.Text(0) : "";
    transaction.Commit();
    // This throws with the default kind, which is not retryable, and secret_ stays empty, so the
    // next call reads the table again.
    if (secret.empty()) throw CDbError("the login secret is missing");
    secret_ = std::move(secret);
  }
  return secret_;
}

std::string CSharedNonces::Mac(const std::string& stamped) {
  const std::string& secret = Secret();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(stamped.data()), stamped.size(), mac, &length);
  std::string hex;
  // SHA-256 gives 32 bytes, but the loop stops at 16 bytes, which is 32 hex digits, so the MAC is
  // cut to half its length.
  for (unsigned int i = 0; i < length && hex.size() < kMacDigits; ++i) hex += StrFormat("%02x", mac[i]);
  return hex;
}

std::string CSharedNonces::Issue() {
  // For example, the time 1700000000 is written as 6553f100.
  const std::string stamped = StrFormat("%08llx", static_cast<unsigned long long>(Now())) + RandomHex(kRandomDigits);
  return stamped + Mac(stamped);
}

CSharedNonces::Use CSharedNonces::Accept(const std::string& nonce, uint32_t count) {
  if (nonce.size() != kTimeDigits + kRandomDigits + kMacDigits || !AllHex(nonce)) return Use::kUnknown;
  const std::string stamped = nonce.substr(0, kTimeDigits + kRandomDigits);
  const std::string mac = Mac(stamped);
  // CRYPTO_memcmp takes the same time however many leading digits match.
  if (CRYPTO_memcmp(mac.data(), nonce.data() + stamped.size(), kMacDigits) != 0) return Use::kUnknown;
  const int64_t issued = static_cast<int64_t>(std::stoull(nonce.substr(0, kTimeDigits), nullptr, 16));
  const int64_t now = Now();
  const int64_t expires = issued + lifetime_.count();
  // Up to 60 seconds ahead is tolerated for clocks that differ between instances. With a lifetime
  // of 300 and an issue time of 1000, the nonce is refused from now = 1300.
  if (issued > now + 60 || expires <= now) return Use::kUnknown;
  CTransaction transaction(db_);
  // Expired uses are pruned here, and a row stays until its expires has passed.
  db_.Run("DELETE FROM nonce_uses WHERE expires < ?1", now);
  // Taken only when the count rises: one statement, so two instances
  // accepting the same answer at once cannot both take it.
  const bool taken = db_.Run("INSERT INTO nonce_uses(nonce, last_count, expires) VALUES(?1, ?2, ?3) "
                             "ON CONFLICT(nonce) DO UPDATE SET last_count = excluded.last_count "
                             "WHERE nonce_uses.last_count < excluded.last_count",
                             nonce, static_cast<int64_t>(count), expires) == 1;
  transaction.Commit();
  // Run counts the changed rows, so only a first insert or an update to a higher count gives 1. If
  // a nonce was accepted with count 3, a second 3 changes no row and is kReplayed, while a 4 is
  // accepted.
  return taken ? Use::kAccepted : Use::kReplayed;
}
