/*
 * Keeps users, hosts, passports, system messages and counters in the service database through
 * CServiceDb. Each change runs in a CTransaction whose Commit is the last step, and each plain
 * read holds db_.Lock() while its statement runs. Times are whole seconds from std::time.
 */
#include "service/Accounts.h"

#include <ctime>

#include "protocol/SoapFrame.h"
#include "service/Identifiers.h"

namespace {

// Messages returns at most this many.
constexpr int kMessagesKept = 100;  // the newest ones are answered

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

bool ReadUser(CStatement& row, UserRecord& user) {
  // Only the first row is read; with no row the result is false and `user` is left as it was.
  if (!row.Step()) return false;
  user.id = row.Int(0);
  user.name = row.Text(1);
  user.ha1 = row.Text(2);
  user.headDigest = row.Text(3);
  return true;
}

}  // namespace

std::string CAccounts::Ha1(const std::string& name, const std::string& password) {
  // Example: user "ann" with password "pw" hashes the text "ann:Vessa:pw", giving the lowercase
  // hex MD5 of it.
  const std::string text = name + ":" + kRealm + ":" + password;
  return Md5Lower(text.data(), text.size());
}

std::string CAccounts::HeadDigest(const std::string& password) { return CSoapFrame::PasswordDigest(password); }

bool CAccounts::AddUser(const std::string& name, const std::string& password) {
  CTransaction transaction(db_);
  // The lookup and the insert run in the same transaction, so the name check covers the insert.
  if (db_.IntOr(0, "SELECT 1 FROM users WHERE name = ?1", name)) return false;
  db_.Run("INSERT INTO users(name, ha1, head_digest, created) VALUES(?1, ?2, ?3, ?4)", name, Ha1(name, password),
          HeadDigest(password), Now());
  transaction.Commit();
  return true;
}

bool CAccounts::SetPassword(const std::string& name, const std::string& password) {
  CTransaction transaction(db_);
  const int64_t id = db_.IntOr(0, "SELECT id FROM users WHERE name = ?1", name);
  if (!id) return false;
  // The account is locked within the transaction before its row is rewritten.
  db_.LockAccounts({id});
  db_.Run("UPDATE users SET ha1 = ?1, head_digest = ?2 WHERE id = ?3", Ha1(name, password), HeadDigest(password), id);
  // Removing the user's passports ends every session issued under the old password.
  db_.Run("DELETE FROM passports WHERE user_id = ?1", id);
  transaction.Commit();
  return true;
}

bool CAccounts::FindUser(const std::string& name, UserRecord& user) {
  auto lock = db_.Lock();
  CStatement row = db_.Query("SELECT id, name, ha1, head_digest FROM users WHERE name = ?1", name);
  return ReadUser(row, user);
}

bool CAccounts::FindUser(int64_t id, UserRecord& user) {
  auto lock = db_.Lock();
  CStatement row = db_.Query("SELECT id, name, ha1, head_digest FROM users WHERE id = ?1", id);
  return ReadUser(row, user);
}

std::string CAccounts::IssuePassport(int64_t userId, int64_t lifetimeSeconds) {
  // 32 random hex digits, made before the transaction opens.
  const std::string passport = RandomHex(32);
  CTransaction transaction(db_);
  // Expired passports of all users are removed first, so the table is pruned on every issue.
  db_.Run("DELETE FROM passports WHERE expires <= ?1", Now());
  db_.Run("INSERT INTO passports(value, user_id, expires) VALUES(?1, ?2, ?3)", passport, userId,
          Now() + lifetimeSeconds);
  transaction.Commit();
  return passport;
}

bool CAccounts::PassportValid(int64_t userId, const std::string& passport) {
  auto lock = db_.Lock();
  // A passport counts only for its own user, and only while its expiry lies strictly after now.
  return db_.IntOr(0, "SELECT 1 FROM passports WHERE value = ?1 AND user_id = ?2 AND expires > ?3", passport, userId,
                   Now()) != 0;
}

std::string CAccounts::RegisterHost(int64_t userId, const std::string& computerName) {
  // 16 random hex digits, new for each registration.
  const std::string id = RandomHex(16);
  CTransaction transaction(db_);
  db_.LockAccounts({userId});
  db_.Run("INSERT INTO hosts(id, user_id, computer_name, created) VALUES(?1, ?2, ?3, ?4)", id, userId, computerName,
          Now());
  transaction.Commit();
  return id;
}

int64_t CAccounts::HostUser(const std::string& hostId) {
  auto lock = db_.Lock();
  return db_.IntOr(0, "SELECT user_id FROM hosts WHERE id = ?1", hostId);
}

bool CAccounts::TakeEvent(const std::string& hostId) {
  // One statement: of two instances taking the same host's news at once,
  // only one sees it.
  auto lock = db_.Lock();
  // True only when exactly one row changed, which means the flag was set and is now cleared.
  return db_.Run("UPDATE hosts SET pending_event = 0 WHERE id = ?1 AND pending_event <> 0", hostId) == 1;
}

void CAccounts::Touch(const std::vector<int64_t>& users, const std::string& actingHost) {
  CTransaction transaction(db_);
  for (const int64_t user : users) {
    // Each user's change_seq goes up by one, and every other host of that user gets the pending
    // flag. Host ids made here are 16 hex digits, so an actingHost of "" excludes none.
    db_.Run("UPDATE users SET change_seq = change_seq + 1 WHERE id = ?1", user);
    db_.Run("UPDATE hosts SET pending_event = 1 WHERE user_id = ?1 AND id <> ?2", user, actingHost);
  }
  transaction.Commit();
}

int64_t CAccounts::ChangeSequence(int64_t userId) {
  auto lock = db_.Lock();
  return db_.IntOr(0, "SELECT change_seq FROM users WHERE id = ?1", userId);
}

int64_t CAccounts::AddMessage(const std::string& text, int64_t expireInSeconds) {
  auto lock = db_.Lock();
  const int64_t now = Now();
  // New messages have type 0 and expire the given number of seconds from now; RETURNING hands back
  // the new id, with 0 as the fallback.
  return db_.IntOr(0, "INSERT INTO messages(type, create_time, expire_time, info) VALUES(0, ?1, ?2, ?3) RETURNING id",
                   now, now + expireInSeconds, text);
}

std::vector<SystemMessage> CAccounts::Messages() {
  auto lock = db_.Lock();
  std::vector<SystemMessage> messages;
  // The inner query takes the newest kMessagesKept by id, and the outer one puts them back oldest
  // first.
  CStatement row = db_.Query(
      "SELECT id, type, create_time, expire_time, info FROM "
      "(SELECT * FROM messages ORDER BY id DESC LIMIT ?1) AS latest ORDER BY id",
      kMessagesKept);
  while (row.Step()) messages.push_back({row.Int(0), row.Int(1), row.Int(2), row.Int(3), row.Text(4)});
  return messages;
}

void CAccounts::AddToCounters(const std::vector<std::pair<std::string, int64_t>>& amounts) {
  CTransaction transaction(db_);
  for (const auto& [name, amount] : amounts) {
    // PostgreSQL reads a bare "value" here as ambiguous (the row or EXCLUDED's).
    db_.Run("INSERT INTO counters(name, value) VALUES(?1, ?2) "
            "ON CONFLICT(name) DO UPDATE SET value = counters.value + ?2",
            name, amount);
  }
  transaction.Commit();
}

std::vector<std::pair<std::string, int64_t>> CAccounts::Counters() {
  auto lock = db_.Lock();
  std::vector<std::pair<std::string, int64_t>> counters;
  // Sorted by name.
  CStatement row = db_.Query("SELECT name, value FROM counters ORDER BY name");
  while (row.Step()) counters.emplace_back(row.Text(0), row.Int(1));
  return counters;
}
