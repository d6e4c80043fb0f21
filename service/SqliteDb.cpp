/*
 * Wraps one SQLite connection and a cache of compiled statements for it. CSqliteDb opens the file,
 * runs the schema script, and runs texts that take no parameters. CStatementPool keeps idle
 * statements keyed by their SQL text, so a caller takes one with Take and returns it with Give
 * under the same text. Clear finalizes every idle statement, and the destructor calls it before
 * closing the connection. Failures become CDbError through ThrowSqliteError, which tells a full
 * disk apart from any other error.
 */
#include "service/SqliteDb.h"

#include <unistd.h>

#include "foundation/Sql.h"
#include "service/DbSchema.h"
#include "service/ServiceDb.h"

// Enough for every text the service runs; texts beyond it are compiled
// each time rather than kept without bound.
constexpr size_t kMaxPooledTexts = 256;
// With four idle statements for one text, a fifth one given back is finalized instead of kept.
constexpr size_t kMaxIdlePerText = 4;

void ThrowSqliteError(sqlite3* db, const char* what) {
  // SQLITE_FULL maps to kDiskFull and every other code to kFatal; the message is prefixed with
  // `what`, which Execute fills with the SQL text itself.
  throw CDbError(std::string(what) + ": " + sqlite3_errmsg(db),
                 sqlite3_errcode(db) == SQLITE_FULL ? CDbError::Kind::kDiskFull : CDbError::Kind::kFatal);
}

CStatementPool::~CStatementPool() { Clear(); }

// The mutex covers only the lookup, so compiling on a miss does not block other threads; the
// statement belongs to the caller until Give.
sqlite3_stmt* CStatementPool::Take(sqlite3* db, const char* sql) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = idle_.find(sql);
    if (found != idle_.end() && !found->second.empty()) {
      sqlite3_stmt* statement = found->second.back();
      found->second.pop_back();
      return statement;
    }
  }
  sqlite3_stmt* statement = nullptr;
  // Finalizing whatever prepare left behind is harmless when it left null; a null return means the
  // text did not compile.
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

void CStatementPool::Give(const char* sql, sqlite3_stmt* statement) {
  // Reset and cleared bindings mean the next Take starts with no leftover row state or parameters;
  // this runs before the lock is taken.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = idle_.find(sql);
  // A known text has room below four idle statements; a new text needs fewer than 256 texts, so
  // the 257th distinct text is finalized each time.
  const bool room = found != idle_.end() ? found->second.size() < kMaxIdlePerText : idle_.size() < kMaxPooledTexts;
  if (!room) {
    sqlite3_finalize(statement);
    return;
  }
  idle_[sql].push_back(statement);
}

void CStatementPool::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [sql, statements] : idle_) {
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  }
  idle_.clear();
}

CSqliteDb::~CSqliteDb() {
  // Idle statements are finalized first, because SQLite will not close a connection that still has
  // unfinalized statements.
  statements_.Clear();
  sqlite3_close(db_);
}

bool CSqliteDb::Open(const std::string& path, bool create, std::string& error) {
  // When `create` is false, a missing file is reported before any open is tried.
  if (!create && ::access(path.c_str(), F_OK) != 0) {
    error = path + " does not exist";
    return false;
  }
  db_ = SqlOpen(path, error);  // owner-only file, WAL, busy time-out
  if (!db_) return false;
  char* message = nullptr;
  // The schema is run as one script with several statements; on failure the connection stays open,
  // and the destructor closes it.
  if (sqlite3_exec(db_, SchemaText(DbDialect::kSqlite).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = std::string("cannot create the tables: ") + (message ? message : "");
    sqlite3_free(message);
    return false;
  }
  return true;
}

void CSqliteDb::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowSqliteError(db_, sql);
}
