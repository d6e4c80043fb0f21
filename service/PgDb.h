#pragma once
// The shared engine: a PostgreSQL database that several service instances
// use at once. Each process keeps a pool of connections; a connection keeps
// the statements it prepared. SQL texts are written once, with SQLite's ?N
// parameters, and rewritten to $N when a connection first prepares them.
// Values travel as text, typed by what was bound: a parameter the server
// cannot infer (as in "?1 IS NULL") still has a type.
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// True when `where` names a PostgreSQL database (postgresql://...) rather
// than a file.
bool IsPostgresUrl(const std::string& where);
// False with `error` when the service must not use the URL: a password
// never comes from the command line (libpq takes it from PGPASSWORD or the
// password file).
bool CheckPostgresUrl(const std::string& url, std::string& error);
// `sql` with every ?N outside quotes written $N; `parameters` the highest N.
std::string ToDollarParameters(const std::string& sql, int& parameters);

class CPgConnection {
 public:
  explicit CPgConnection(PGconn* connection) : connection_(connection) {}
  ~CPgConnection() { PQfinish(connection_); }
  CPgConnection(const CPgConnection&) = delete;
  CPgConnection& operator=(const CPgConnection&) = delete;

  // A bound value: its text and type (bigint or text).
  struct Value {
    std::string text;
    bool integer = false;
  };
  // Runs the prepared form of `sql` with `values` for its first parameters
  // (the rest NULL); the result, owned by the caller. The first use of a
  // text fixes its parameters' types. Throws CDbError.
  PGresult* Execute(const std::string& sql, const std::vector<Value>& values);
  // Runs a text without parameters (BEGIN, COMMIT, the schema); throws CDbError.
  void Execute(const char* sql);
  // Like Execute, for the clean-up after a failure: errors are ignored.
  void ExecuteQuietly(const char* sql) { PQclear(PQexec(connection_, sql)); }
  // A lost connection, or one left inside a transaction: not to be reused.
  bool Unusable() const;

 private:
  struct Prepared {
    std::string name;
    int parameters = 0;
  };
  const Prepared& Prepare(const std::string& sql, const std::vector<Value>& values);
  [[noreturn]] void Throw(PGresult* result, const std::string& what);

  PGconn* connection_;
  std::unordered_map<std::string, Prepared> prepared_;
};

class CPgPool {
 public:
  CPgPool(std::string url, unsigned size) : url_(std::move(url)), size_(size) {}
  ~CPgPool();
  CPgPool(const CPgPool&) = delete;
  CPgPool& operator=(const CPgPool&) = delete;

  // An idle connection, or a new one while fewer than `size` exist; waits
  // for one given back otherwise. Throws a retryable CDbError when the
  // server cannot be reached.
  CPgConnection* Take();
  // Keeps the connection for the next Take, or closes it when unusable.
  void Give(CPgConnection* connection);

 private:
  std::string url_;
  unsigned size_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<CPgConnection*> idle_;
  unsigned open_ = 0;
};

// The rows of one statement, fetched whole when first stepped to.
class CPgQuery {
 public:
  CPgQuery(CPgConnection& connection, const char* sql) : connection_(connection), sql_(sql) {}
  ~CPgQuery() { PQclear(result_); }
  CPgQuery(const CPgQuery&) = delete;
  CPgQuery& operator=(const CPgQuery&) = delete;

  void Bind(std::string value) { values_.push_back({std::move(value), false}); }
  void Bind(int64_t value) { values_.push_back({std::to_string(value), true}); }
  bool Step();
  // Runs the statement; the number of rows it changed.
  int Run();
  int64_t Int(int column) const;
  std::string_view View(int column) const;

 private:
  CPgConnection& connection_;
  const char* sql_;
  std::vector<CPgConnection::Value> values_;
  PGresult* result_ = nullptr;
  int row_ = -1;
};
