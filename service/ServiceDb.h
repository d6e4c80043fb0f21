#pragma once
// The service's database, behind one contract for both engines:
//  - SQLite (service.db in the data folder): one connection shared by every
//    request thread and serialised by one mutex; BEGIN IMMEDIATE makes every
//    writer wait for the one before.
//  - PostgreSQL (a postgresql:// URL): a pool of connections per process,
//    and other instances writing to the same database at once. A thread
//    holds one connection from its outermost Lock() or CTransaction to its
//    end; transactions run at READ COMMITTED, so a transaction that changes
//    an account first locks it (LockAccounts).
// SQL texts are written once, with ?N parameters bound in call order.
// Values are always bound, never spliced into SQL. A failure throws
// CDbError; the request boundary runs the request again when the failure
// is retryable, and otherwise answers reason 8 (or 25 when the disk is full).
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

class CSqliteDb;
class CStatementPool;
class CPgPool;
class CPgConnection;
class CPgQuery;

class CDbError : public std::runtime_error {
 public:
  enum class Kind {
    kFatal,
    kDiskFull,   // the database could not grow: its disk (or quota) is full
    kRetryable,  // a race with another instance or a lost connection: the same work may pass when run again
  };
  explicit CDbError(const std::string& what, Kind kind = Kind::kFatal) : std::runtime_error(what), kind_(kind) {}
  bool DiskFull() const { return kind_ == Kind::kDiskFull; }
  bool Retryable() const { return kind_ == Kind::kRetryable; }

 private:
  Kind kind_;
};

class CStatement {
 public:
  // Takes a compiled `sql` from the pool and gives it back on destruction;
  // `sql` must outlive the statement.
  CStatement(CStatementPool& pool, sqlite3* db, const char* sql);
  // A PostgreSQL statement: its rows arrive whole at the first Step.
  explicit CStatement(std::unique_ptr<CPgQuery> query);
  ~CStatement();
  CStatement(CStatement&& other) noexcept;
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;
  CStatement& operator=(CStatement&&) = delete;

  // Binds the next parameter (?1, ?2, ... in call order).
  CStatement& Bind(int64_t value);
  CStatement& Bind(const std::string& value);
  CStatement& Bind(const char* value) { return Bind(std::string(value)); }
  CStatement& Bind(int value) { return Bind(static_cast<int64_t>(value)); }

  // True while a row is available.
  bool Step();
  // Steps to the end; the number of rows changed.
  int Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  // The text in place: valid until the next Step.
  std::string_view View(int column) const;

 private:
  sqlite3* db_ = nullptr;
  CStatementPool* pool_ = nullptr;
  const char* sql_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  int next_ = 1;
  std::unique_ptr<CPgQuery> pg_;  // set for PostgreSQL instead of the above
};

class CServiceDb;

// Holds the database for the calling thread until destroyed (see Lock).
class CDbLock {
 public:
  explicit CDbLock(CServiceDb& db);
  ~CDbLock();
  CDbLock(CDbLock&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  CDbLock(const CDbLock&) = delete;
  CDbLock& operator=(const CDbLock&) = delete;
  CDbLock& operator=(CDbLock&&) = delete;

 private:
  CServiceDb* db_;
};

class CServiceDb {
 public:
  static constexpr unsigned kDefaultPoolSize = 8;

  CServiceDb();
  ~CServiceDb();
  CServiceDb(const CServiceDb&) = delete;
  CServiceDb& operator=(const CServiceDb&) = delete;

  // Opens `where`, a postgresql:// URL (with up to `poolSize` connections)
  // or an SQLite file, creating the tables when `create`. False with
  // `error` when it cannot be reached, or is missing and not created.
  bool Open(const std::string& where, bool create, std::string& error, unsigned poolSize = kDefaultPoolSize);
  // True when other service instances may use the same database at once.
  bool Shared() const { return pg_ != nullptr; }

  // Every use of the database holds this lock (it nests, so one store
  // operation may call another): SQLite's one connection, or a pooled
  // PostgreSQL connection for this thread.
  CDbLock Lock() { return CDbLock(*this); }

  template <typename... Args>
  CStatement Query(const char* sql, const Args&... args) {
    CStatement statement = Prepare(sql);
    (statement.Bind(args), ...);
    return statement;
  }
  template <typename... Args>
  int Run(const char* sql, const Args&... args) {
    return Query(sql, args...).Run();
  }
  // The first column of the first row, or `fallback` when there is no row.
  template <typename... Args>
  int64_t IntOr(int64_t fallback, const char* sql, const Args&... args) {
    CStatement statement = Query(sql, args...);
    return statement.Step() ? statement.Int(0) : fallback;
  }

  // Inside a transaction that changes these accounts (their trees, uploads,
  // hosts): waits until no other transaction changes them, and keeps them
  // until the end. Accounts are taken in id order, so two transactions
  // wanting the same two never wait on each other. Nothing to do for SQLite,
  // where one writer runs at a time.
  void LockAccounts(std::vector<int64_t> ids);
  // Inside a transaction: keeps the chunk's row (when there is one) from
  // changing until the end, shared by transactions that come to name the
  // chunk, or alone for one that may delete it. An upload of one account
  // and a removal in another then never leave a name without its chunk.
  // Nothing to do for SQLite.
  enum class ChunkUse { kName, kDelete };
  void LockChunk(const std::string& id, ChunkUse use);

  // Runs `action` once the outermost transaction commits (file removals
  // that must not happen when the change is rolled back).
  void AfterCommit(std::function<void()> action);

 private:
  friend class CDbLock;
  friend class CTransaction;
  // What one holder of the database has under way.
  struct Session {
    int holds = 0;        // nested Lock()s
    int depth = 0;        // nested transactions
    bool doomed = false;  // an inner transaction rolled back: the outer one must too
    std::vector<std::function<void()>> afterCommit;
    CPgConnection* connection = nullptr;
  };
  Session& Current();
  void Hold();
  void Release();
  void Forget();  // ends this thread's session
  CStatement Prepare(const char* sql);
  void Execute(const char* sql);
  void ExecuteQuietly(const char* sql);
  void Begin();
  void Commit();
  void Rollback();

  std::unique_ptr<CSqliteDb> sqlite_;
  std::recursive_mutex mutex_;  // SQLite: the one connection
  Session shared_;              // SQLite: the session of mutex_'s holder

  std::unique_ptr<CPgPool> pg_;
  std::mutex sessionsMutex_;
  std::unordered_map<std::thread::id, Session> sessions_;  // PostgreSQL: one per thread
};

// A write transaction holding the database. Nested transactions join the
// outermost one. Rolled back unless Commit is called.
class CTransaction {
 public:
  explicit CTransaction(CServiceDb& db);
  ~CTransaction();
  CTransaction(const CTransaction&) = delete;
  CTransaction& operator=(const CTransaction&) = delete;
  void Commit();

 private:
  CServiceDb& db_;
  CDbLock lock_;
  bool done_ = false;
};

// How often a request meets a retryable failure before it is given up.
constexpr int kDbAttempts = 5;
// A short random pause before attempt `attempt` + 1, so racing instances
// do not meet again at once.
void PauseBeforeDbRetry(int attempt);

// Runs `action` (a whole unit of work, outside any transaction) again while
// it fails with a retryable CDbError, up to kDbAttempts times.
template <typename Action>
auto WithDbRetries(Action&& action) {
  for (int attempt = 1;; ++attempt) {
    try {
      return action();
    } catch (const CDbError& failure) {
      if (!failure.Retryable() || attempt >= kDbAttempts) throw;
    }
    PauseBeforeDbRetry(attempt);
  }
}
