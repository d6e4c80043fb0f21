/*
 * Provides the PostgreSQL engine: URL checks, rewriting ?N as $N, connections that prepare each
 * SQL text once, a bounded connection pool, and queries whose result is fetched whole. A CPgQuery
 * collects its bound values. Its first Step or Run passes the SQL and values to
 * CPgConnection::Execute, which finds or prepares the statement and runs it. Failures become
 * CDbError values of kind disk full, retryable or fatal. Connections come from CPgPool::Take and
 * go back through Give, which closes any left unusable.
 */
#include "service/PgDb.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "service/ServiceDb.h"

namespace {

// How long a new connection may take before the server counts as down.
constexpr const char* kConnectTimeoutSeconds = "5";
// The types of the values bound (pg_type's oids of bigint and text).
constexpr Oid kBigint = 20;
constexpr Oid kText = 25;

// rfind starting at position 0 can match only at the very start.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A failure the same work may get past when run again: a lost connection
// (class 08, or the server shutting down or starting), a serialization
// failure, a deadlock, or a unique key two instances raced to insert.
bool Retryable(std::string_view code) {
  // Classifies errors by SQLSTATE: all of class 08 plus a fixed set of single codes.
  return code.substr(0, 2) == "08" || code == "40001" || code == "40P01" || code == "23505" || code == "57P01" ||
         code == "57P02" || code == "57P03";
}

}  // namespace

bool IsPostgresUrl(const std::string& where) {
  return StartsWith(where, "postgresql://") || StartsWith(where, "postgres://");
}

bool CheckPostgresUrl(const std::string& url, std::string& error) {
  const size_t authority = url.find("://") + 3;
  const size_t authorityEnd = url.find_first_of("/?", authority);
  const std::string host =
      url.substr(authority, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authority);
  const size_t at = host.rfind('@');
  const bool userPassword = at != std::string::npos && host.substr(0, at).find(':') != std::string::npos;
  const size_t query = url.find('?');
  // Any "password=" after the '?' counts as a password.
  const bool queryPassword = query != std::string::npos && url.find("password=", query) != std::string::npos;
  if (userPassword || queryPassword) {
    error = "the database URL must not carry a password: give it in PGPASSWORD or a password file (~/.pgpass)";
    return false;
  }
  return true;
}

// For "SELECT ?1 WHERE a = '?' AND b = ?2" the result is "SELECT $1 WHERE a = '?' AND b = $2",
// with parameters 2.
std::string ToDollarParameters(const std::string& sql, int& parameters) {
  std::string out;
  out.reserve(sql.size());
  parameters = 0;
  bool quoted = false;
  for (size_t at = 0; at < sql.size(); ++at) {
    const char c = sql[at];
    // A doubled quote toggles twice, so an escaped quote inside a string leaves the string open.
    if (c == '\'') quoted = !quoted;
    if (c != '?' || quoted) {
      out += c;
      continue;
    }
    int number = 0;
    const auto [end, failure] = std::from_chars(sql.data() + at + 1, sql.data() + sql.size(), number);
    out += '$';
    if (failure != std::errc()) continue;
    out.append(sql.data() + at + 1, end);
    parameters = std::max(parameters, number);
    // Moves to the last digit, so the loop's increment resumes right after the number.
    at = static_cast<size_t>(end - sql.data()) - 1;
  }
  return out;
}

// The SQLSTATE and message are read before PQclear frees the result; without a result, the
// connection's message is used. A connection found broken is treated as retryable whatever the
// state. "53100" is reported as kDiskFull.
void CPgConnection::Throw(PGresult* result, const std::string& what) {
  const char* field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string state = field ? field : "";
  std::string message = what + ": " + (result ? PQresultErrorMessage(result) : PQerrorMessage(connection_));
  while (!message.empty() && message.back() == '\n') message.pop_back();
  PQclear(result);
  const bool lost = PQstatus(connection_) == CONNECTION_BAD;
  throw CDbError(message, state == "53100"           ? CDbError::Kind::kDiskFull
                          : lost || Retryable(state) ? CDbError::Kind::kRetryable
                                                     : CDbError::Kind::kFatal);
}

const CPgConnection::Prepared& CPgConnection::Prepare(const std::string& sql, const std::vector<Value>& values) {
  const auto found = prepared_.find(sql);
  if (found != prepared_.end()) return found->second;
  // Names are "s0", "s1" and so on, numbered by how many statements this connection has already
  // prepared, so each name is unique on it.
  Prepared prepared{"s" + std::to_string(prepared_.size()), 0};
  const std::string text = ToDollarParameters(sql, prepared.parameters);
  std::vector<Oid> types(values.size());
  // The types come from the first call's values only. Later runs of the same text reuse the
  // statement and these types.
  for (size_t i = 0; i < values.size(); ++i) types[i] = values[i].integer ? kBigint : kText;
  PGresult* result =
      PQprepare(connection_, prepared.name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data());
  if (PQresultStatus(result) != PGRES_COMMAND_OK) Throw(result, "prepare");
  PQclear(result);
  return prepared_.emplace(sql, std::move(prepared)).first->second;
}

PGresult* CPgConnection::Execute(const std::string& sql, const std::vector<Value>& values) {
  const Prepared& prepared = Prepare(sql, values);
  // At least one slot, so data() is never null. Values beyond the parameter count are dropped, and
  // parameters with no value stay null pointers, which libpq sends as NULL.
  std::vector<const char*> texts(static_cast<size_t>(std::max<int>(prepared.parameters, 1)), nullptr);
  for (size_t i = 0; i < values.size() && i < texts.size(); ++i) texts[i] = values[i].text.c_str();
  PGresult* result =
      PQexecPrepared(connection_, prepared.name.c_str(), prepared.parameters, texts.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Throw(result, "step");
  return result;
}

void CPgConnection::Execute(const char* sql) {
  PGresult* result = PQexec(connection_, sql);
  const ExecStatusType status = PQresultStatus(result);
  // The label stops at the first ';', so a multi-statement script is named by its first statement.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Throw(result, std::string(sql, std::strcspn(sql, ";")));
  PQclear(result);
}

bool CPgConnection::Unusable() const {
  // Any state other than an open connection idle outside a transaction keeps the connection from
  // being pooled again.
  return PQstatus(connection_) != CONNECTION_OK || PQtransactionStatus(connection_) != PQTRANS_IDLE;
}

CPgPool::~CPgPool() {
  for (CPgConnection* connection : idle_) delete connection;
}

CPgConnection* CPgPool::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits until a connection is idle or fewer than size_ are open.
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    CPgConnection* connection = idle_.back();
    idle_.pop_back();
    return connection;
  }
  // The slot is counted before connecting, and the lock is dropped for the slow connect so other
  // threads are not held up.
  ++open_;
  lock.unlock();
  // The URL's own settings win over the time-out given first.
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {kConnectTimeoutSeconds, url_.c_str(), nullptr};
  // Passing expand_dbname as 1 makes libpq read the URL given as dbname as a full connection
  // string.
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (PQstatus(connection) == CONNECTION_OK) {
    // The server's notices (a shutdown's warning) would go to standard error.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    return new CPgConnection(connection);
  }
  std::string message = PQerrorMessage(connection);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  PQfinish(connection);
  // If the connect fails, the slot is given back and one waiter is woken, which may then try to
  // connect itself.
  lock.lock();
  --open_;
  returned_.notify_one();
  throw CDbError("connect: " + message, CDbError::Kind::kRetryable);
}

void CPgPool::Give(CPgConnection* connection) {
  // An unusable connection is closed outside the lock. Either way the count of idle or open
  // connections changes, so one waiter is woken.
  const bool keep = !connection->Unusable();
  if (!keep) delete connection;
  std::lock_guard<std::mutex> lock(mutex_);
  if (keep) {
    idle_.push_back(connection);
  } else {
    --open_;
  }
  returned_.notify_one();
}

bool CPgQuery::Step() {
  if (!result_) result_ = connection_.Execute(sql_, values_);
  // row_ starts at -1, so the first call moves to row 0. With two rows, Step returns true, true,
  // then false.
  return ++row_ < PQntuples(result_);
}

int CPgQuery::Run() {
  if (!result_) result_ = connection_.Execute(sql_, values_);
  // Moves past the last row, so View and Int then read nothing. PQcmdTuples is empty for commands
  // that report no count, which gives 0.
  row_ = PQntuples(result_);
  const char* changed = PQcmdTuples(result_);
  return *changed ? std::atoi(changed) : 0;
}

int64_t CPgQuery::Int(int column) const {
  const std::string_view text = View(column);
  int64_t value = 0;
  // from_chars leaves value untouched when it fails, so an empty, NULL or non-numeric field reads
  // as 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string_view CPgQuery::View(int column) const {
  // Before the first Step, after the last row, or for a column out of range, the result is an
  // empty view. A NULL field also reads as empty, because its length is 0. The view points into
  // result_ and is valid only while the query lives.
  if (!result_ || row_ >= PQntuples(result_) || column >= PQnfields(result_)) return {};
  return std::string_view(PQgetvalue(result_, row_, column), static_cast<size_t>(PQgetlength(result_, row_, column)));
}
