#pragma once
// The embedded engine: service.db in the data folder, one connection that
// every request thread shares (CServiceDb serialises them).
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Compiled statements kept for reuse: the same few texts run for every
// request, and compiling them again each time is a large share of a small
// request's cost.
class CStatementPool {
 public:
  CStatementPool() = default;
  ~CStatementPool();
  CStatementPool(const CStatementPool&) = delete;
  CStatementPool& operator=(const CStatementPool&) = delete;

  // An idle compiled statement for `sql`, or a freshly compiled one (null
  // when it does not compile).
  sqlite3_stmt* Take(sqlite3* db, const char* sql);
  // Resets the statement compiled from `sql` and keeps it for the next Take.
  void Give(const char* sql, sqlite3_stmt* statement);
  // Finalizes every idle statement (before the connection closes).
  void Clear();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

class CSqliteDb {
 public:
  CSqliteDb() = default;
  ~CSqliteDb();
  CSqliteDb(const CSqliteDb&) = delete;
  CSqliteDb& operator=(const CSqliteDb&) = delete;

  // Opens (creating when `create`) the file and its tables. False with `error`.
  bool Open(const std::string& path, bool create, std::string& error);
  // Runs a text without parameters or rows (BEGIN, COMMIT...); throws CDbError.
  void Execute(const char* sql);
  // Like Execute, for the clean-up after a failure: errors are ignored.
  void ExecuteQuietly(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  sqlite3* Handle() const { return db_; }
  CStatementPool& Statements() { return statements_; }

 private:
  sqlite3* db_ = nullptr;
  CStatementPool statements_;
};

// Throws CDbError with SQLite's message for the connection's last failure.
[[noreturn]] void ThrowSqliteError(sqlite3* db, const char* what);
