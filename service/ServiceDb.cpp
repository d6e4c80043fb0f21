/*
 * Gives the service one database interface over either SQLite or a pool of PostgreSQL connections.
 * CStatement wraps either a pooled SQLite statement or a CPgQuery and forwards binds, steps and
 * column reads to whichever it holds. For PostgreSQL, CServiceDb keeps one session per thread,
 * holding a borrowed connection, a hold count and a transaction depth; with SQLite, one mutex
 * serialises the work and one shared session serves every thread. Queries run inside a CDbLock
 * (Hold/Release), and CTransaction nests Begin, Commit and Rollback within one, running the
 * AfterCommit actions only after the outermost commit.
 */
#include "service/ServiceDb.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "service/DbSchema.h"
#include "service/PgDb.h"
#include "service/SqliteDb.h"

namespace {

// Serialises schema creation between instances starting at once: CREATE
// TABLE IF NOT EXISTS alone races on the catalogue. The number is the
// service's own ("vessa" in ASCII).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(508508205921)";

}  // namespace

// ---- CStatement ----

CStatement::CStatement(CStatementPool& pool, sqlite3* db, const char* sql)
    : db_(db), pool_(&pool), sql_(sql), statement_(pool.Take(db, sql)) {
  // Throws when the pool gives no statement, so a SQLite CStatement always holds a prepared
  // statement.
  if (!statement_) ThrowSqliteError(db, "prepare");
}

CStatement::CStatement(std::unique_ptr<CPgQuery> query) : pg_(std::move(query)) {}

CStatement::~CStatement() {
  // The statement goes back to the pool under its SQL text for reuse; a moved-from object holds
  // null and gives nothing back.
  if (statement_) pool_->Give(sql_, statement_);
}

// Exchanging statement_ with null leaves only the new object to return it to the pool.
CStatement::CStatement(CStatement&& other) noexcept
    : db_(other.db_),
      pool_(other.pool_),
      sql_(other.sql_),
      statement_(std::exchange(other.statement_, nullptr)),
      next_(other.next_),
      pg_(std::move(other.pg_)) {}

CStatement& CStatement::Bind(int64_t value) {
  if (pg_) {
    pg_->Bind(value);
  } else if (sqlite3_bind_int64(statement_, next_++, value) != SQLITE_OK) {
    ThrowSqliteError(db_, "bind");
  }
  return *this;
}

CStatement& CStatement::Bind(const std::string& value) {
  if (pg_) {
    pg_->Bind(value);
  } else if (sqlite3_bind_text(statement_, next_++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
             SQLITE_OK) {
    ThrowSqliteError(db_, "bind");
  }
  return *this;
}

bool CStatement::Step() {
  if (pg_) return pg_->Step();
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  ThrowSqliteError(db_, "step");
}

int CStatement::Run() {
  if (pg_) return pg_->Run();
  while (Step()) {
  }
  // sqlite3_changes gives the rows changed by the most recent statement on this connection, which
  // is this one while the lock is held.
  return sqlite3_changes(db_);
}

int64_t CStatement::Int(int column) const { return pg_ ? pg_->Int(column) : sqlite3_column_int64(statement_, column); }

std::string CStatement::Text(int column) const { return std::string(View(column)); }

std::string_view CStatement::View(int column) const {
  if (pg_) return pg_->View(column);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // A NULL column gives an empty view; the view points into SQLite's row and lasts only until the
  // next step or reset.
  return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
              : std::string_view();
}

// ---- CServiceDb ----

CServiceDb::CServiceDb() = default;

CServiceDb::~CServiceDb() = default;

bool CServiceDb::Open(const std::string& where, bool create, std::string& error, unsigned poolSize) {
  // Any text that is not a PostgreSQL URL is taken as a SQLite file path.
  if (!IsPostgresUrl(where)) {
    sqlite_ = std::make_unique<CSqliteDb>();
    return sqlite_->Open(where, create, error);
  }
  if (!CheckPostgresUrl(where, error)) return false;
  // A pool size of 0 still gets one connection.
  pg_ = std::make_unique<CPgPool>(where, std::max(poolSize, 1u));
  try {
    // Execute and IntOr run through the thread's session, so Open holds a connection like any
    // other query.
    auto lock = Lock();
    if (create) {
      // The advisory lock is scoped to the transaction, so COMMIT releases it.
      const std::string schema =
          std::string("BEGIN;") + kSchemaLock + ";" + SchemaText(DbDialect::kPostgres) + "COMMIT;";
      Execute(schema.c_str());
    } else if (IntOr(0, "SELECT CASE WHEN to_regclass('counters') IS NULL THEN 0 ELSE 1 END") == 0) {
      error = "the database has no service tables";
      return false;
    }
  } catch (const CDbError& failure) {
    error = std::string(create ? "cannot create the tables: " : "") + failure.what();
    return false;
  }
  return true;
}

CServiceDb::Session& CServiceDb::Current() {
  // With SQLite, one session serves every thread, since the mutex lets only one thread in at a
  // time.
  if (!pg_) return shared_;
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  return sessions_[std::this_thread::get_id()];  // elements stay in place as others come and go
}

void CServiceDb::Hold() {
  if (!pg_) {
    mutex_.lock();
    return;
  }
  Session& session = Current();
  // Only the outermost Hold on a thread borrows a connection; nested holds reuse it.
  if (session.holds == 0) {
    try {
      session.connection = pg_->Take();
    } catch (...) {
      // When borrowing fails, the fresh session is erased so that no empty entry remains for this
      // thread.
      Forget();
      throw;
    }
  }
  ++session.holds;
}

void CServiceDb::Forget() {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  sessions_.erase(std::this_thread::get_id());
}

void CServiceDb::Release() {
  if (!pg_) {
    mutex_.unlock();
    return;
  }
  Session& session = Current();
  // The connection goes back to the pool only when the thread's last hold ends, and the session,
  // with its depth and after-commit list, is erased then.
  if (--session.holds > 0) return;
  pg_->Give(session.connection);
  Forget();
}

CStatement CServiceDb::Prepare(const char* sql) {
  if (!pg_) return CStatement(sqlite_->Statements(), sqlite_->Handle(), sql);
  Session& session = Current();
  // A PostgreSQL query needs the connection that Hold borrowed for this thread.
  if (!session.connection) throw std::logic_error("a query outside Lock()");
  return CStatement(std::make_unique<CPgQuery>(*session.connection, sql));
}

void CServiceDb::Execute(const char* sql) {
  if (pg_) {
    Current().connection->Execute(sql);
  } else {
    sqlite_->Execute(sql);
  }
}

void CServiceDb::ExecuteQuietly(const char* sql) {
  if (pg_) {
    Current().connection->ExecuteQuietly(sql);
  } else {
    sqlite_->ExecuteQuietly(sql);
  }
}

void CServiceDb::LockAccounts(std::vector<int64_t> ids) {
  if (!pg_) return;
  // Sorting and removing duplicates makes every transaction take these row locks in id order, so
  // two transactions locking overlapping accounts do not wait on each other in a cycle.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const int64_t id : ids) Run("SELECT 1 FROM users WHERE id = ?1 FOR UPDATE", id);
}

void CServiceDb::LockChunk(const std::string& id, ChunkUse use) {
  if (!pg_) return;
  // Naming a chunk takes a shared row lock, so several transactions can name it at once; any other
  // use takes an exclusive lock.
  Run(use == ChunkUse::kName ? "SELECT 1 FROM chunks WHERE md5 = ?1 FOR SHARE"
                             : "SELECT 1 FROM chunks WHERE md5 = ?1 FOR UPDATE",
      id);
}

void CServiceDb::AfterCommit(std::function<void()> action) { Current().afterCommit.push_back(std::move(action)); }

void CServiceDb::Begin() {
  Session& session = Current();
  // Only the outermost Begin starts a real transaction; SQLite's BEGIN IMMEDIATE takes the write
  // lock at once.
  if (session.depth++ > 0) return;
  try {
    Execute(pg_ ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN IMMEDIATE");
  } catch (...) {
    // Resetting the depth means a failed BEGIN leaves no open level behind.
    session.depth = 0;
    throw;
  }
}

void CServiceDb::Commit() {
  Session& session = Current();
  if (--session.depth > 0) return;
  // An inner Rollback marked the session doomed, so the outermost Commit rolls everything back and
  // throws instead.
  if (session.doomed) {
    session.doomed = false;
    ExecuteQuietly("ROLLBACK");
    session.afterCommit.clear();
    throw CDbError("commit: an inner transaction failed");
  }
  try {
    Execute("COMMIT");
  } catch (...) {
    ExecuteQuietly("ROLLBACK");
    session.afterCommit.clear();
    throw;
  }
  // Actions run only after COMMIT succeeded and are swapped out first, so one that starts its own
  // transaction adds to a fresh list.
  std::vector<std::function<void()>> actions;
  actions.swap(session.afterCommit);
  for (const auto& action : actions) action();
}

void CServiceDb::Rollback() {
  Session& session = Current();
  if (--session.depth > 0) {
    // An inner level cannot undo only its own part of the work, so it marks the whole transaction
    // for rollback at the outermost level.
    session.doomed = true;
    return;
  }
  session.doomed = false;
  ExecuteQuietly("ROLLBACK");
  session.afterCommit.clear();
}

CDbLock::CDbLock(CServiceDb& db) : db_(&db) { db.Hold(); }

CDbLock::~CDbLock() {
  if (db_) db_->Release();
}

CTransaction::CTransaction(CServiceDb& db) : db_(db), lock_(db.Lock()) { db_.Begin(); }

CTransaction::~CTransaction() {
  // A transaction that leaves scope without Commit, for example through an exception, is rolled
  // back.
  if (!done_) db_.Rollback();
}

void CTransaction::Commit() {
  // done_ is set first, so a Commit that throws, having already rolled back, is not rolled back
  // again by the destructor.
  done_ = true;
  db_.Commit();
}

void PauseBeforeDbRetry(int attempt) {
  // The generator is per thread, so threads never share its state.
  thread_local std::minstd_rand random(std::random_device{}());
  const int most = 10 * attempt;  // milliseconds
  // For example, attempt 3 sleeps 1 to 30 ms; the random spread keeps competing retries from
  // colliding again at the same moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + static_cast<int>(random() % most)));
}
