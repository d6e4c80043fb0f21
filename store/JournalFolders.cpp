#include "store/JournalFolders.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Util.h"
#include "store/FileJournal.h"
#include "store/FileJournalColumns.h"
#include "store/SyncScope.h"

namespace {

constexpr const char* kFunction = "CJournalFolders";
// A reader only waits while another connection recovers or resets the WAL.
constexpr int kBusyMs = 2000;

using namespace journal_columns;

// The columns of CFileJournal's table that say what a row is on the service,
// with the condition `where`.
std::string RowsSql(const std::string& where) {
  return StrFormat("SELECT %s, %s, %s, %s, %s, %s FROM %s ", kOnDisk, kActive.path, kActive.dir, kUpdated.path,
                   kUpdated.dir, kUpdated.mtime, kTable) +
         where;
}
// One row by its key.
std::string RowSql() { return RowsSql(StrFormat("WHERE %s = ?1", kServerPath)); }
// The rows directly inside a key: in the key's range of the index, with no
// further '/' after "key/" (?1); ?2 is "key0", the first text past the range.
std::string ChildrenSql() {
  return RowsSql(StrFormat("WHERE %1$s > ?1 AND %1$s < ?2 AND instr(substr(%1$s, length(?1) + 1), '/') = 0 ORDER BY %1$s",
                           kServerPath));
}
// The first key from ?1 on.
std::string NextKeySql() {
  return StrFormat("SELECT %1$s FROM %2$s WHERE %1$s >= ?1 ORDER BY %1$s LIMIT 1", kServerPath, kTable);
}
// More first names than this are no account's tree.
constexpr std::size_t kMostHeads = 10000;

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// What a row stands for on the service: the version waiting to come in while
// the row is not on disk, else the one on disk.
struct ServiceVersion {
  std::string path;  // UTF-8 server path, letter case kept
  int64_t dir = 0;   // 0 file, 1 folder, above 1 a shared folder's id
};

// False when the row stands for no folder: a file, or a pending removal
// (the waiting version's time negated).
bool ReadFolder(sqlite3_stmt* row, ServiceVersion& version) {
  const bool pending = sqlite3_column_int64(row, 0) == 0;
  if (pending && sqlite3_column_int64(row, 5) < 0) return false;
  const int first = pending ? 3 : 1;
  const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(row, first));
  version.path = path ? path : "";
  version.dir = sqlite3_column_int64(row, first + 1);
  return !version.path.empty() && version.dir >= 1;
}

// A local text as the journal keys it: letters lowered, then UTF-8.
std::string KeyOf(const std::string& local) {
  std::string key = CFileJournal::ToKey(local);
  CUtil::AnsiToUtf8(key);
  return key;
}

// The last name of a UTF-8 server path, in the local code page.
std::string LocalName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  CUtil::Utf8ToAnsi(name);
  return name;
}

bool IsRoot(std::string_view folder) { return folder.find_first_not_of('/') == std::string_view::npos; }

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Null (logged) when `sql` cannot be prepared, as in a database without the
// journal's table.
Statement Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    LogF(CLogger::kWarn, kFunction, "SQL error: %s", sqlite3_errmsg(db));
  }
  return Statement(statement);
}

// The server root as the journal's keys show it, for settings that lack it:
// the first name of every key is the root or a share id (a decimal number),
// so the one name that is no number is the root, as is the only name there
// is. "" when the keys do not tell.
std::string RootKeyOfRows(sqlite3* db) {
  const Statement next = Prepare(db, NextKeySql());
  if (!next) return "";
  std::vector<std::string> heads;
  std::vector<std::string> names;  // the heads that are no share id
  std::string from;
  // One look-up per first name: each jumps past the keys that begin with it.
  while (heads.size() < kMostHeads) {
    sqlite3_reset(next.get());
    BindText(next.get(), 1, from);
    const auto* text = sqlite3_step(next.get()) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(next.get(), 0))
                           : nullptr;
    if (!text) break;
    const std::string key = text;
    const std::size_t slash = key.find('/');
    const std::string head = key.substr(0, slash);
    from = head + (slash == std::string::npos ? "\x01" : "0");  // past the bare key, or past "head/..."
    if (!heads.empty() && heads.back() == head) continue;
    heads.push_back(head);
    if (head.find_first_not_of("0123456789") != std::string::npos) names.push_back(head);
  }
  if (names.size() == 1) return names.front();
  return heads.size() == 1 ? heads.front() : "";
}

}  // namespace

CJournalFolders::~CJournalFolders() { sqlite3_close(db_); }

bool CJournalFolders::Open(const std::string& dbPath, const std::string& serverRoot) {
  sqlite3_close(db_);
  db_ = nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    LogF(CLogger::kWarn, kFunction, "Could not open database: %s", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  rootKey_ = serverRoot.empty() ? RootKeyOfRows(db) : KeyOf(serverRoot);
  if (rootKey_.empty()) {
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  return true;
}

std::vector<std::string> CJournalFolders::Children(std::string_view folder) const {
  std::vector<std::string> names;
  std::string key;
  if (!db_ || !ContentKey(folder, key)) return names;
  const Statement rows = Prepare(db_, ChildrenSql());
  sqlite3_stmt* raw = rows.get();
  if (!raw) return names;
  BindText(raw, 1, key + "/");
  BindText(raw, 2, key + "0");
  ServiceVersion version;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    if (ReadFolder(raw, version)) names.push_back(LocalName(version.path));
  }
  if (step != SQLITE_DONE) {
    LogF(CLogger::kWarn, kFunction, "SQL error: %s", sqlite3_errmsg(db_));
    names.clear();
  }
  return names;
}

bool CJournalFolders::ContentKey(std::string_view folder, std::string& key) const {
  key = rootKey_;
  if (IsRoot(folder)) return true;
  const std::string normal = NormalLeftOutFolder(folder);
  if (normal.empty()) return false;
  const Statement row = Prepare(db_, RowSql());
  sqlite3_stmt* raw = row.get();
  if (!raw) return false;
  ServiceVersion version;
  // One row per name, from the root down: a shared folder's content lies
  // under its id, not under its path.
  for (std::size_t at = 1; at <= normal.size();) {
    const std::size_t end = std::min(normal.find('/', at), normal.size());
    const std::string child = key + "/" + KeyOf(normal.substr(at, end - at));
    at = end + 1;
    sqlite3_reset(raw);
    BindText(raw, 1, child);
    if (sqlite3_step(raw) != SQLITE_ROW || !ReadFolder(raw, version)) return false;
    key = version.dir > 1 ? std::to_string(version.dir) : child;
  }
  return true;
}
