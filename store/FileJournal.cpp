/*
 * Keeps the sync journal: an SQLite table with one row per server path, keyed by its lower-cased
 * form, holding the version on disk (active), a pending version (updated) and a flag telling which
 * one counts. Init creates the table, and OpenDB and CloseDB open and close db_ around work on it.
 * The row operations read a row with _GetItem, change it as a CFileItem and write it back through
 * _AddItem, _SetItem or _DelItem as SQL text. LoadMap copies the whole table into the journal_
 * snapshot, which FindItem, FindSameFile and the forward and backward walks read without going
 * back to the table. The snapshot counts as current only while the connection's change count
 * equals changesAtLoad_, so a write through db_ makes MapIsCurrent false until the next load. The
 * share maps turn server paths, whose first segment is the server root or a share id, into
 * root-relative paths and back.
 */
#include "store/FileJournal.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string_view>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Sql.h"
#include "foundation/Util.h"
#include "platform/CodePage.h"
#include "store/FileJournalColumns.h"
#include "store/JournalDb.h"

namespace {

using namespace journal_columns;

constexpr const char* kNotOpen = "DB is not open!";

void LogError(const char* function, const std::string& message) { LogText(CLogger::kError, function, message); }

// A local text as it stands between quotes in a statement: UTF-8, quotes doubled.
std::string SqlText(const std::string& local) {
  // AnsiToUtf8 converts in place, so it works on a copy; quotes are doubled after the conversion,
  // on the bytes that go into the statement.
  std::string utf8 = local;
  CUtil::AnsiToUtf8(utf8);
  return SqlEscape(utf8);
}

// A key prefix for "LIKE '<prefix>%' ESCAPE '\'": the prefix matches only
// itself, so "my_docs" never matches "myxdocs".
std::string LikePrefix(const std::string& localKey) {
  // Each backslash, percent sign and underscore gets a backslash in front, so "my_docs" becomes
  // "my\_docs"; quotes are doubled afterwards for the enclosing literal.
  std::string utf8 = localKey;
  CUtil::AnsiToUtf8(utf8);
  std::string escaped;
  escaped.reserve(utf8.size());
  for (char c : utf8) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return SqlEscape(escaped);
}

// The reverse of SqlText's conversion: text read from a column is turned back from UTF-8 into the
// local code page.
std::string LocalText(const char* utf8) {
  std::string text = JournalText(utf8);
  CUtil::Utf8ToAnsi(text);
  return text;
}

// A null pointer (a NULL column) reads as 0; strtoll stops at the first character that cannot be
// part of a number, so text without leading digits also gives 0. ToInt32 narrows the 64-bit
// result.
int64_t ToInt64(const char* value) { return value ? std::strtoll(value, nullptr, 10) : 0; }
int32_t ToInt32(const char* value) { return static_cast<int32_t>(ToInt64(value)); }

// One version of a result row; an empty path leaves the other fields unread
// (an empty version).
CFileInfo ReadVersion(const CSqlTable& table, int row, const VersionColumns& columns) {
  // The five columns of a version follow one another as Init's CREATE TABLE lays them out: path at
  // columns.first, then chunk list, mtime, size and dir. The chunk list is stored by _AddItem and
  // _SetItem without code-page conversion, so it is read back without one.
  CFileInfo version(LocalText(table.At(row, columns.first)));
  if (version.path.empty()) return version;
  version.chunkList = JournalText(table.At(row, columns.first + 1));
  version.mtime = ToInt64(table.At(row, columns.first + 2));
  version.size = ToInt64(table.At(row, columns.first + 3));
  version.dir = ToInt32(table.At(row, columns.first + 4));
  return version;
}

// The view points into SQLite's own buffer for the current row and is valid only until the
// statement steps, resets or is finalized; its length comes from sqlite3_column_bytes, and a NULL
// column gives an empty view.
std::string_view ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string_view();
}

// assign copies the bytes into the caller's string, reusing its room, before the in-place
// conversion to the local code page.
void ReadColumnText(sqlite3_stmt* statement, int column, std::string& text) {
  text.assign(ColumnText(statement, column));
  CUtil::Utf8ToAnsi(text);
}

// One version of the row a statement stands on, into a reused record; as
// above, an empty path makes an empty version (most rows have one).
void ReadVersion(sqlite3_stmt* statement, const VersionColumns& columns, CFileInfo& version) {
  // Every field is set or cleared on both paths, since the reused record still holds the previous
  // row's values; sqlite3_column_int64 reads a NULL column as 0.
  ReadColumnText(statement, columns.first, version.path);
  if (version.path.empty()) {
    version.chunkList.clear();
    version.mtime = version.size = 0;
    version.dir = 0;
    return;
  }
  version.chunkList.assign(ColumnText(statement, columns.first + 1));
  version.mtime = sqlite3_column_int64(statement, columns.first + 2);
  version.size = sqlite3_column_int64(statement, columns.first + 3);
  version.dir = static_cast<int32_t>(sqlite3_column_int64(statement, columns.first + 4));
}

// Fills the same fields as the table-based ReadItem, straight from the statement.
void ReadRow(sqlite3_stmt* statement, CFileItem& item) {
  item.onDisk = static_cast<int32_t>(sqlite3_column_int64(statement, kOnDiskColumn));
  ReadColumnText(statement, kServerPathColumn, item.serverPath);
  ReadVersion(statement, kActive, item.active);
  ReadVersion(statement, kUpdated, item.updated);
}

// The shared folder a row stands for, as the share map keeps it: the version
// that counts (the pending one while the row is not on disk) when its dir is
// a share id. False for every other row.
bool RowShare(sqlite3_stmt* statement, const CFileItem& item, std::string& id, std::string& path) {
  // The flag is compared as text: a NULL flag gives empty text, not "0", so such a row counts as
  // on disk. The id is the dir column as text and the path comes from the item ReadRow has just
  // filled; a row with flag 0, updated dir 57 and active dir 1 gives ("57", updated path).
  const bool pending = ColumnText(statement, kOnDiskColumn) == "0";
  const VersionColumns& counted = pending ? kUpdated : kActive;
  if (sqlite3_column_int64(statement, counted.first + 4) <= 1) return false;
  id.assign(ColumnText(statement, counted.first + 4));
  path = pending ? item.updated.path : item.active.path;
  return true;
}

// The table counterpart of ReadRow: the flag, the key and both versions, with text converted to
// the local code page.
CFileItem ReadItem(const CSqlTable& table, int row) {
  CFileItem item;
  item.onDisk = ToInt32(table.At(row, kOnDiskColumn));
  item.serverPath = LocalText(table.At(row, kServerPathColumn));
  item.active = ReadVersion(table, row, kActive);
  item.updated = ReadVersion(table, row, kUpdated);
  return item;
}

// Runs two statements as one unit: both take effect or neither. A savepoint
// nests inside the transaction of a batch.
int ExecBoth(sqlite3* db, const char* function, const std::string& first, const std::string& second) {
  // Outside a transaction SAVEPOINT opens one that RELEASE commits; inside a batch it only nests.
  // ROLLBACK TO undoes both statements but leaves the savepoint open, which is why RELEASE runs on
  // success and failure alike. When SAVEPOINT itself fails neither statement runs.
  if (!JournalExec(db, "SAVEPOINT journal_unit", function)) return 0;
  const int ok = JournalExec(db, first, function) && JournalExec(db, second, function);
  if (!ok) JournalExec(db, "ROLLBACK TO journal_unit", function);
  JournalExec(db, "RELEASE journal_unit", function);
  return ok;
}

}  // namespace

CFileJournal::~CFileJournal() { JournalClose(db_); }

std::string CFileJournal::ToKey(const std::string& path) {
  std::string key;
  ToKeyInto(path, key);
  return key;
}

void CFileJournal::ToKeyInto(std::string_view path, std::string& key) {
  // Only ASCII capitals change and every other byte is kept, so "/Docs/A.txt" becomes
  // "/docs/a.txt" and the key keeps the path's length.
  key.assign(path);
  if (platform::LocalCodePageIsUtf8()) {
    // No byte of a multi-byte UTF-8 character lies in 'A'..'Z': one plain
    // pass the compiler can widen (a key is made for nearly every look-up).
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return;
  }
  // In any other code page a byte of 0x80 or more is taken as the lead of a two-byte character and
  // the byte after it is passed over untouched; a lead byte at the end only moves i past the end,
  // which ends the loop.
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) {
      ++i;  // GBK trail bytes include 'A'..'Z'
    } else if (c >= 'A' && c <= 'Z') {
      key[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
}

// ---------------------------------------------------------------------------
// Set-up and whole-table operations

int CFileJournal::Init(const std::string& dbPath) {
  constexpr const char* kFunction = "CFileJournal::Init";
  // A 0 from JournalCheckNewPath returns before dbPath_ or the snapshot flag change.
  if (!JournalCheckNewPath(kFunction, dbPath, dbPath_)) return 0;
  dbPath_ = dbPath;
  // A new database file means the snapshot describes no table of it.
  mapCurrent_ = false;
  if (!OpenDB()) return 1;  // OpenDB has logged why; the next open tries again
  // The column order fixes what the readers expect: SELECT * returns id, key, the five active
  // columns, the five updated columns and the flag, and ReadVersion walks each group by offsets
  // from its first column. The result of the create is not checked, and the connection is closed
  // again, so callers open it with OpenDB before any other call.
  JournalCreateTable(db_,
                     StrFormat("CREATE TABLE %s (%s INTEGER primary key, %s TEXT not null unique,                    "
                               "%s TEXT, %s TEXT, %s INTEGER, %s INTEGER, %s INTEGER,                    "
                               "%s TEXT, %s TEXT, %s INTEGER, %s INTEGER, %s INTEGER, %s INTEGER);",
                               kTable, kId, kServerPath, kActive.path, kActive.chunkList, kActive.mtime, kActive.size,
                               kActive.dir, kUpdated.path, kUpdated.chunkList, kUpdated.mtime, kUpdated.size,
                               kUpdated.dir, kOnDisk),
                     kFunction);
  CloseDB();
  return 1;
}

int CFileJournal::OpenDB() {
  constexpr const char* kFunction = "CFileJournal::OpenDB";
  if (!JournalOpen(kFunction, dbPath_, db_)) return 0;
  // sqlite3_total_changes64 counts the rows changed through this connection since it opened; this
  // is the baseline CloseDB and MapIsCurrent compare against.
  changesAtLoad_ = sqlite3_total_changes64(db_);
  LogText(CLogger::kDebug, kFunction, "======");
  return 1;
}

void CFileJournal::CloseDB() {
  // The count is read before the handle closes; a write through the connection since open or since
  // the last load marks the snapshot stale, while a connection that wrote nothing keeps it current
  // across close and reopen.
  if (db_ && sqlite3_total_changes64(db_) != changesAtLoad_) mapCurrent_ = false;
  JournalClose(db_);
  LogText(CLogger::kDebug, "CFileJournal::CloseDB", "------");
}

int CFileJournal::CleanDB() {
  constexpr const char* kFunction = "CFileJournal::CleanDB";
  if (!OpenDB()) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  // The snapshot is dropped before the delete so it never lists rows the table no longer has.
  ResetMap();
  const int ok = JournalExec(db_, StrFormat("DELETE FROM %s", kTable), kFunction);
  CloseDB();
  return ok;
}

int CFileJournal::LoadMap() {
  constexpr const char* kFunction = "CFileJournal::LoadMap";
  if (!db_) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  ResetMap();
  sqlite3_stmt* statement = nullptr;
  // Rows come in key order, so journal_.Add receives them sorted by server path and the walks
  // follow that order.
  if (sqlite3_prepare_v2(db_, StrFormat("SELECT * FROM %s ORDER BY %s", kTable, kServerPath).c_str(), -1, &statement,
                         nullptr) != SQLITE_OK) {
    LogError(kFunction, std::string("SQL error: ") + sqlite3_errmsg(db_));
    return 0;
  }
  LogText(CLogger::kDebug, kFunction, "--------------------- DB filesystem ------------------------");
  // Rows are read one at a time into one reused item: the table is never
  // held whole as text beside the snapshot.
  CFileItem item;
  std::string shareId;
  std::string sharePath;
  int step = SQLITE_ROW;
  bool kept = true;
  // The loop ends at SQLITE_DONE, at a step error, or at the first row journal_.Add refuses; in
  // the last case step still holds SQLITE_ROW, and kept tells the two failures apart at the check
  // below.
  while (kept && (step = sqlite3_step(statement)) == SQLITE_ROW) {
    ReadRow(statement, item);
    LogF(CLogger::kDebug, kFunction, "DB FS: %s", item.serverPath.c_str());
    kept = journal_.Add(item);
    // Shares are gathered in the same pass, so LoadDBShareMap can copy them instead of querying;
    // emplace keeps the first row met for a repeated id.
    if (RowShare(statement, item, shareId, sharePath)) sharesAtLoad_.emplace(shareId, sharePath);
  }
  sqlite3_finalize(statement);
  LogText(CLogger::kDebug, kFunction, "------------------------------------------------------------");
  if (!kept || step != SQLITE_DONE) {
    LogError(kFunction, kept ? std::string("SQL error: ") + sqlite3_errmsg(db_) : "The journal is too large to load");
    // A failure leaves an empty snapshot not marked current, never a partial one.
    ResetMap();
    return 0;
  }
  // Finish runs only after every row is added; the baseline is taken again here so writes before
  // the load do not count against the snapshot.
  journal_.Finish();
  mapCurrent_ = true;
  changesAtLoad_ = sqlite3_total_changes64(db_);
  return 1;
}

void CFileJournal::ResetMap() {
  // The cursors are cleared too, so a walk in progress ends: NextItem and PrevItem then return 0.
  journal_.Clear();
  sharesAtLoad_.clear();
  mapCurrent_ = false;
  forward_ = CJournalSnapshot::kNone;
  backward_ = CJournalSnapshot::kNone;
}

bool CFileJournal::MapIsCurrent() const {
  // Current needs all three: an open connection, a completed load, and no write through db_ since
  // then, the journal's own writes included.
  return db_ && mapCurrent_ && sqlite3_total_changes64(db_) == changesAtLoad_;
}

int CFileJournal::RefreshMap() {
  // A stale or missing snapshot is reloaded from the table; a current one is kept and only the two
  // walks restart.
  if (!MapIsCurrent()) return LoadMap();
  forward_ = CJournalSnapshot::kNone;
  backward_ = CJournalSnapshot::kNone;
  return 1;
}

int CFileJournal::BeginBatch() {
  if (!db_) {
    LogError("CFileJournal::BeginBatch", kNotOpen);
    return 0;
  }
  // BeginBatch and CommitBatch wrap the row operations between them in one transaction; the
  // savepoint of ExecBoth nests inside it.
  return JournalBegin(db_, "CFileJournal::BeginBatch");
}

int CFileJournal::CommitBatch() {
  if (!db_) {
    LogError("CFileJournal::CommitBatch", kNotOpen);
    return 0;
  }
  return JournalCommit(db_, "CFileJournal::CommitBatch");
}

// ---------------------------------------------------------------------------
// Statement helpers

int CFileJournal::_GetItem(const std::string& key, CFileItem& item) {
  constexpr const char* kFunction = "CFileJournal::_GetItem";
  if (!db_) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  CSqlTable table;
  std::string error;
  // The key is matched exactly after the same UTF-8 conversion used when it was stored; with the
  // key column unique at most one row comes back, and only row 0 is read.
  if (!table.Run(db_, StrFormat("SELECT * FROM %s WHERE %s='%s';", kTable, kServerPath, SqlText(key).c_str()),
                 error)) {
    LogError(kFunction, "SQL error: " + error);
    return 0;
  }
  // No row and an SQL error both return 0 and leave item as it was; only the log tells them apart.
  if (table.Rows() < 1) return 0;
  item = ReadItem(table, 0);
  return 1;
}

int CFileJournal::_AddItem(const std::string& key, const CFileItem& item) {
  constexpr const char* kFunction = "CFileJournal::_AddItem";
  if (!db_) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  if (item.active.path.empty() && item.updated.path.empty()) {
    LogF(CLogger::kError, kFunction, "Fail to insert for both NULL actvie {%s} and update {%s}",
         item.active.path.c_str(), item.updated.path.c_str());
    return 0;
  }
  // A row starts with one version: the active one when there is one.
  const bool hasActive = !item.active.path.empty();
  // Only one version's five columns are written; the other group stays NULL, and a NULL path reads
  // back as an empty version. The key column is unique, so inserting a key already present fails
  // and callers look the key up first.
  const VersionColumns& columns = hasActive ? kActive : kUpdated;
  const CFileInfo& version = hasActive ? item.active : item.updated;
  const std::string sql =
      StrFormat("INSERT INTO %s (%s, %s, %s, %s, %s, %s, %s) VALUES('%s', '%s', '%s', %lld, %lld, %d, %d)", kTable,
                kServerPath, columns.path, columns.chunkList, columns.mtime, columns.size, columns.dir, kOnDisk,
                SqlText(key).c_str(), SqlText(version.path).c_str(), SqlEscape(version.chunkList).c_str(),
                static_cast<long long>(version.mtime), static_cast<long long>(version.size), version.dir,
                item.onDisk);
  return JournalExec(db_, sql, kFunction);
}

int CFileJournal::_SetItem(const std::string& key, const CFileItem& item) {
  constexpr const char* kFunction = "CFileJournal::_SetItem";
  if (!db_) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  const CFileInfo& a = item.active;
  const CFileInfo& u = item.updated;
  // Every column of both versions and the flag are rewritten from item; an empty version is stored
  // as empty text and zeros rather than NULL, which reads back the same way.
  const std::string sql = StrFormat(
      "UPDATE %s SET %s='%s', %s='%s', %s=%lld, %s=%lld, %s=%d,                                  "
      "%s='%s', %s='%s', %s=%lld, %s=%lld, %s=%d, %s=%d WHERE %s='%s';",
      kTable, kActive.path, SqlText(a.path).c_str(), kActive.chunkList, SqlEscape(a.chunkList).c_str(),
      kActive.mtime, static_cast<long long>(a.mtime), kActive.size, static_cast<long long>(a.size), kActive.dir,
      a.dir, kUpdated.path, SqlText(u.path).c_str(), kUpdated.chunkList, SqlEscape(u.chunkList).c_str(),
      kUpdated.mtime, static_cast<long long>(u.mtime), kUpdated.size, static_cast<long long>(u.size),
      kUpdated.dir, u.dir, kOnDisk, item.onDisk, kServerPath, SqlText(key).c_str());
  return JournalExec(db_, sql, kFunction);
}

int CFileJournal::_DelItem(const std::string& key) {
  constexpr const char* kFunction = "CFileJournal::_DelItem";
  if (!db_) {
    LogError(kFunction, "{CFileJournal::GetValuebyKey} DB is not open!");
    return 0;
  }
  CFileItem existing;
  // The row is looked up first, so deleting a key with no row returns 0 instead of succeeding with
  // nothing deleted.
  if (!_GetItem(key, existing)) return 0;
  return JournalExec(db_, StrFormat("DELETE FROM %s WHERE %s='%s';", kTable, kServerPath, SqlText(key).c_str()),
                     kFunction);
}

int CFileJournal::_DelAllItem(const std::string& keyPrefix) {
  constexpr const char* kFunction = "CFileJournal::_DelAllItem";
  if (!db_) {
    LogError(kFunction, "{CFileJournal::GetValuebyKey} DB is not open!");
    return 0;
  }
  // Every key that begins with the prefix goes, the prefix's own row included; "/a" also takes
  // "/ab", while "/a/" takes only the entries below "/a".
  return JournalExec(db_,
                     StrFormat("DELETE FROM %s WHERE %s like '%s%%' ESCAPE '\\';", kTable, kServerPath,
                               LikePrefix(keyPrefix).c_str()),
                     kFunction);
}

// ---------------------------------------------------------------------------
// Row operations

int CFileJournal::AddActive(const CFileInfo& info) {
  constexpr const char* kFunction = "CFileJournal::AddActive";
  const std::string key = ToKey(info.path);
  CFileItem item;
  const bool exists = _GetItem(key, item);
  if (exists) LogF(CLogger::kWarn, kFunction, "Duplicated adding (%s)", key.c_str());
  item.serverPath = key;
  // Whether or not a row exists, the result is one on-disk row holding only info as its active
  // version; a pending version already there is dropped.
  item.active = info;
  item.updated = CFileInfo();
  item.onDisk = 1;
  if (exists ? _SetItem(key, item) : _AddItem(key, item)) return 1;
  LogF(CLogger::kError, kFunction, exists ? "Fail to set item(key:%s)" : "Fail to add item(key:%s)", key.c_str());
  return 0;
}

int CFileJournal::AddUpdated(const CFileInfo& info) {
  constexpr const char* kFunction = "CFileJournal::AddUpdated";
  const std::string key = ToKey(info.path);
  CFileItem item;
  const bool exists = _GetItem(key, item);
  if (exists) LogF(CLogger::kWarn, kFunction, "Duplicated adding (%s)", key.c_str());
  item.serverPath = key;
  // The existing row's active version is kept and only the pending version is replaced; with no
  // row, the insert writes the updated columns alone.
  item.updated = info;
  item.onDisk = 0;
  if (exists ? _SetItem(key, item) : _AddItem(key, item)) return 1;
  LogF(CLogger::kError, kFunction, exists ? "Fail to set item(key:%s)" : "Fail to add item(key:%s)", key.c_str());
  return 0;
}

int CFileJournal::RemoveActive(const std::string& key) {
  constexpr const char* kFunction = "CFileJournal::RemoveActive";
  const std::string lower = ToKey(key);
  CFileItem item;
  if (!_GetItem(lower, item)) {
    LogF(CLogger::kError, kFunction, "Fail to get item(%s)", lower.c_str());
    return 0;
  }
  // The active version is dropped only while a pending one remains, so the row never ends up with
  // neither version.
  if (item.updated.path.empty()) {
    LogF(CLogger::kError, kFunction, "Fail to remov (%s) for NO updated", lower.c_str());
    return 0;
  }
  item.active = CFileInfo();
  // The row then stands for a version not yet on disk.
  item.onDisk = 0;
  if (_SetItem(lower, item)) return 1;
  LogF(CLogger::kError, kFunction, "Fail to set item(%s)", lower.c_str());
  return 0;
}

int CFileJournal::Modify(const CFileInfo& info) {
  constexpr const char* kFunction = "CFileJournal::Modify";
  const std::string key = ToKey(info.path);
  CFileItem item;
  if (!_GetItem(key, item)) {
    LogF(CLogger::kError, kFunction, "Fail to get item(%s)", key.c_str());
    return 0;
  }
  (item.onDisk == 1 ? item.active : item.updated) = info;
  if (_SetItem(key, item)) return 1;
  LogF(CLogger::kError, kFunction, "Fail to set item(%s)", key.c_str());
  return 0;
}

int CFileJournal::OnDisk(const std::string& key) {
  constexpr const char* kFunction = "CFileJournal::OnDisk";
  const std::string lower = ToKey(key);
  CFileItem item;
  if (!_GetItem(lower, item)) {
    LogF(CLogger::kError, kFunction, "Fail to get item(key:%s)", lower.c_str());
    return 0;
  }
  LogF(CLogger::kInfo, kFunction, "Ondisk a file: %s(%d, %lld, %lld -> %d, %lld, %lld)", key.c_str(),
       item.updated.dir, static_cast<long long>(item.updated.size), static_cast<long long>(item.updated.mtime),
       item.active.dir, static_cast<long long>(item.active.size), static_cast<long long>(item.active.mtime));
  // Only a pending row that has a pending version can be promoted.
  if (item.onDisk == 1 || item.updated.path.empty()) {
    LogF(CLogger::kError, kFunction, "Error item (key:%s)", lower.c_str());
    return 0;
  }
  item.active = item.updated;
  item.updated = CFileInfo();
  item.onDisk = 1;
  if (_SetItem(lower, item)) {
    // The loaded map follows, so that the rest of the phase sees the row on
    // disk (a folder brought in is then marked as synchronised with it).
    const std::size_t loaded = journal_.Find(lower);
    // FindItem and the walks read journal_ without checking MapIsCurrent; a row not in the
    // snapshot is left alone, and a failed Replace clears mapCurrent_ so the next RefreshMap
    // reloads.
    if (loaded != CJournalSnapshot::kNone && !journal_.Replace(loaded, item)) mapCurrent_ = false;
    return 1;
  }
  LogF(CLogger::kError, kFunction, "Fail to set item(key:%s)", lower.c_str());
  return 0;
}

int CFileJournal::MarkRemove(const std::string& key) {
  constexpr const char* kFunction = "CFileJournal::MarkRemove";
  const std::string lower = ToKey(key);
  CFileItem item;
  if (!_GetItem(lower, item)) {
    LogF(CLogger::kError, kFunction, "Fail to get item(key:%s)", lower.c_str());
    return 0;
  }
  if (item.onDisk != 1) {
    // A row not yet applied may already be on disk: a pass cut short (a
    // crash, a logout) can have brought its version in or kept its old one
    // without recording it. Deleting the row would make that file read as
    // a new local one, sent back to the service; it becomes (or stays) a
    // removal instead, which the download phase applies.
    if (item.updated.mtime < 0) return 1;
    // A pending version with mtime 500 becomes a removal with mtime -500; with no positive pending
    // mtime but an active mtime of 500, the active version is copied with -500; a row with neither
    // mtime positive is deleted outright.
    if (item.updated.mtime > 0) {
      item.updated.mtime = -item.updated.mtime;
    } else if (item.active.mtime > 0) {
      item.updated = item.active;
      item.updated.mtime = -item.active.mtime;
    } else {
      if (_DelItem(lower)) return 1;
      LogF(CLogger::kError, kFunction, "Fail to del item(key:%s)", lower.c_str());
      return 0;
    }
    if (_SetItem(lower, item)) return 1;
    LogF(CLogger::kError, kFunction, "Fail to set item(key:%s)", lower.c_str());
    return 0;
  }
  if (item.active.mtime <= 0) return 1;  // nothing known to remove against
  // An on-disk row becomes pending with a copy of its active version whose mtime is negated, e.g.
  // 1 for a local folder becomes -1; the active version stays.
  item.updated = item.active;
  item.updated.mtime = -item.active.mtime;
  item.onDisk = 0;
  if (_SetItem(lower, item)) return 1;
  LogF(CLogger::kError, kFunction, "Fail to set item(key:%s)", lower.c_str());
  return 0;
}

int CFileJournal::Remove(const std::string& key) {
  constexpr const char* kFunction = "CFileJournal::Remove";
  const std::string lower = ToKey(key);
  CFileItem item;
  // This look-up only gives its own log message; _DelItem looks the row up again before deleting.
  if (!_GetItem(lower, item)) {
    LogF(CLogger::kError, kFunction, "Fail to get item(key:%s)", lower.c_str());
    return 0;
  }
  if (_DelItem(lower)) return 1;
  LogF(CLogger::kError, kFunction, "Fail to del item(key:%s)", lower.c_str());
  return 0;
}

int CFileJournal::RemoveAll(const std::string& keyPrefix) {
  const std::string lower = ToKey(keyPrefix);
  // The result of _DelAllItem is not passed on: RemoveAll returns 1 whatever the delete did.
  _DelAllItem(lower);
  LogF(CLogger::kInfo, "CFileJournal::RemoveAll", "Remove all item like key: %s from DB", lower.c_str());
  return 1;
}

int CFileJournal::Rename(const std::string& oldKey, const std::string& newServerPath) {
  constexpr const char* kFunction = "CFileJournal::Rename";
  const std::string lower = ToKey(oldKey);
  CFileItem item;
  if (!_GetItem(lower, item)) {
    LogF(CLogger::kError, kFunction, "Fail to get item(key:%s)", lower.c_str());
    return 0;
  }
  // The row is deleted before the renamed one is inserted, outside a savepoint; when the insert
  // fails the function returns 0 with the old key already gone.
  if (!_DelItem(lower)) {
    LogF(CLogger::kError, kFunction, "Fail to del item(key:%s)", lower.c_str());
    return 0;
  }
  (item.onDisk == 1 ? item.active : item.updated).path = newServerPath;
  item.serverPath = ToKey(newServerPath);
  if (_AddItem(item.serverPath, item)) return 1;
  LogF(CLogger::kError, kFunction, "Fail to set item(key:%s)", item.serverPath.c_str());
  return 0;
}

int CFileJournal::RenameFolder(const std::string& oldFolder, const std::string& newFolder) {
  constexpr const char* kFunction = "CFileJournal::RenameFolder";
  if (!db_) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  // Keys stay lower-case; the active path keeps the new name's letter case.
  const std::string oldKey = SqlText(ToKey(oldFolder));
  const std::string newKey = SqlText(ToKey(newFolder));
  const std::string oldPath = SqlText(oldFolder);
  const std::string newPath = SqlText(newFolder);
  // Rows below the folder have the old prefix cut off by position and the new one put in front:
  // renaming "/A" to "/B" turns key "/a/x.txt" into "/b" plus SUBSTR from length('/a')+1 = 3,
  // giving "/b/x.txt", and active path "/A/x.txt" into "/B/x.txt". The LIKE pattern takes only
  // entries under "/a/", never "/ab".
  const std::string below = StrFormat(
      "UPDATE %s SET %s='%s'||SUBSTR(%s,length('%s')+1),%s='%s'||SUBSTR(%s,length('%s')+1) WHERE %s LIKE '%s/%%' "
      "ESCAPE '\\';",
      kTable, kServerPath, newKey.c_str(), kServerPath, oldKey.c_str(), kActive.path, newPath.c_str(), kActive.path,
      oldPath.c_str(), kServerPath, LikePrefix(ToKey(oldFolder)).c_str());
  // The folder's own row is renamed by the second statement; pending paths are left as they are by
  // both.
  const std::string own = StrFormat("UPDATE %s SET %s='%s',%s='%s' WHERE %s='%s';", kTable, kServerPath,
                                    newKey.c_str(), kActive.path, newPath.c_str(), kServerPath, oldKey.c_str());
  // A failure of the second statement must not leave the folder's entries
  // moved without the folder.
  return ExecBoth(db_, kFunction, below, own);
}

// ---------------------------------------------------------------------------
// Queries on the map

int CFileJournal::FindItem(const std::string& key, CFileItem& item) const {
  thread_local std::string lowered;  // a look-up for nearly every entry of a walk
  // The key is lowered as stored keys were; the look-up reads only the snapshot, so it sees the
  // table as of the last load plus any OnDisk since.
  ToKeyInto(key, lowered);
  const std::size_t found = journal_.Find(lowered);
  if (found == CJournalSnapshot::kNone) return 0;
  journal_.Get(found, item);
  return 1;
}

int CFileJournal::FindSameFile(const CFileInfo& info, CFileItem& item) const {
  // Looks up by content, size and chunk list, rather than by key, again in the snapshot only.
  const std::size_t found = journal_.FindFileOnDisk(info.size, info.chunkList);
  if (found == CJournalSnapshot::kNone) return 0;
  journal_.Get(found, item);
  return 1;
}

int CFileJournal::FirstItem(CFileItem& item) {
  // forward_ and backward_ are separate cursors, so a forward and a backward walk can run at once.
  // With three rows FirstItem gives row 0, NextItem rows 1 and 2, then 0 with the cursor at kNone.
  forward_ = journal_.Size() > 0 ? 0 : CJournalSnapshot::kNone;
  return GiveRow(forward_, item);
}

int CFileJournal::NextItem(CFileItem& item) {
  if (forward_ != CJournalSnapshot::kNone) {
    // Once the cursor is kNone it stays there until FirstItem; the walk never wraps.
    forward_ = forward_ + 1 < journal_.Size() ? forward_ + 1 : CJournalSnapshot::kNone;
  }
  return GiveRow(forward_, item);
}

int CFileJournal::LastItem(CFileItem& item) {
  backward_ = journal_.Size() > 0 ? journal_.Size() - 1 : CJournalSnapshot::kNone;
  return GiveRow(backward_, item);
}

int CFileJournal::PrevItem(CFileItem& item) {
  // From row 0 the cursor becomes kNone rather than wrapping to the last row.
  if (backward_ != CJournalSnapshot::kNone) backward_ = backward_ > 0 ? backward_ - 1 : CJournalSnapshot::kNone;
  return GiveRow(backward_, item);
}

int CFileJournal::GiveRow(std::size_t index, CFileItem& item) const {
  // kNone means the walk has ended or never started; item is then left as it was.
  if (index == CJournalSnapshot::kNone) return 0;
  journal_.Get(index, item);
  return 1;
}

// ---------------------------------------------------------------------------
// Server root, path conversions and share maps

int CFileJournal::SetServerRoot(const std::string& root) {
  // An empty root is refused and the previous one kept.
  if (root.empty()) return 0;
  serverRoot_ = root;
  return 1;
}

int CFileJournal::ParseServerPath(const std::string& serverPath, std::string& root, std::string& rest) const {
  // The root is the text before the first slash and rest keeps the slash: "R/a/b" gives "R" and
  // "/a/b". A path without a slash, or one starting with a slash, fails with root and rest
  // untouched.
  const size_t slash = serverPath.find('/');
  if (slash == std::string::npos || slash == 0) {
    LogF(CLogger::kError, "CFileJournal::ParseServerPath", "Fail to parse server file: %s", serverPath.c_str());
    return 0;
  }
  root = serverPath.substr(0, slash);
  rest = serverPath.substr(slash);
  return 1;
}

int CFileJournal::TrimDBServerPah(std::string& path) const {
  constexpr const char* kFunction = "CFileJournal::TrimDBServerPah";
  // Backslashes become slashes first, and this change stays in path even when the function then
  // returns 0.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || serverRoot_.empty()) return 0;
  const size_t slash = path.find('/');
  if (slash == std::string::npos) {
    LogF(CLogger::kInfo, kFunction, "Fail to get server root %s for file: %s", serverRoot_.c_str(), path.c_str());
    return 0;
  }
  const std::string root = path.substr(0, slash);
  const std::string rest = path.substr(slash);
  // A path under the server root loses it: with root "R", "R/a/b" becomes "/a/b".
  if (root == serverRoot_) {
    path = rest;
    return 1;
  }
  // Otherwise the first segment must be a share id the journal knows.
  const auto share = dbShareMap_.find(root);
  if (share == dbShareMap_.end()) {
    LogF(CLogger::kInfo, kFunction, "Fail to get share folder: %s", root.c_str());
    return 0;
  }
  // The shared folder's own server path begins with the server root.
  const std::string full = share->second + rest;
  // With dbShareMap_ mapping "57" to "R/from Ann", "57/x.txt" makes full "R/from Ann/x.txt" and
  // path becomes "/from Ann/x.txt".
  const size_t rootEnd = full.find('/');
  if (rootEnd == std::string::npos) {
    LogF(CLogger::kError, kFunction, "Fail to get server root %s for file: %s", serverRoot_.c_str(), full.c_str());
    return 0;
  }
  path = full.substr(rootEnd);
  return 1;
}

namespace {

// Root-relative path -> server path: the server root in front, then the
// path of a shared folder below it replaced by the folder's id.
int MakeServerPathWith(const std::string& serverRoot, const std::map<std::string, std::string>& shares,
                       std::string& path) {
  if (serverRoot.empty()) return 0;
  // For root "R", "/a" and "a" both become "R/a", and an empty path gives "R/".
  path = path.empty() || path[0] != '/' ? StrFormat("%s/%s", serverRoot.c_str(), path.c_str()) : serverRoot + path;
  for (const auto& [id, folder] : shares) {
    // "R/from Ann/x" is below "R/from Ann"; "R/from Anna/y" and the folder itself are not.
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
      // A matching folder is replaced by its id: "R/from Ann/x" with "57" mapped to "R/from Ann"
      // gives "57/x". Shares are tried in id order and the loop goes on after a replacement.
      path = id + path.substr(folder.size());
    }
  }
  return 1;
}

}  // namespace

int CFileJournal::MakeServerPath(std::string& path) const {
  // Uses the share map filled through AddServerShare.
  return MakeServerPathWith(serverRoot_, serverShareMap_, path);
}

int CFileJournal::MakeDBServerPath(std::string& path) const {
  // Uses the share map read from the journal's own rows.
  return MakeServerPathWith(serverRoot_, dbShareMap_, path);
}

int CFileJournal::LoadDBShareMap() {
  constexpr const char* kFunction = "CFileJournal::LoadDBShareMap";
  if (!db_) {
    LogError(kFunction, kNotOpen);
    return 0;
  }
  if (MapIsCurrent()) {
    dbShareMap_ = sharesAtLoad_;  // the table has not changed since it was read whole
    return 1;
  }
  dbShareMap_.clear();
  CSqlTable table;
  std::string error;
  // Every row where either version has a share id is read; columns 0 to 4 follow the SELECT list,
  // so first = 2 picks the updated pair of a pending row.
  const std::string sql =
      StrFormat("SELECT %s, %s, %s, %s, %s FROM %s WHERE %s > 1 or %s > 1", kActive.dir, kActive.path, kUpdated.dir,
                kUpdated.path, kOnDisk, kTable, kActive.dir, kUpdated.dir);
  if (!table.Run(db_, sql, error)) {
    LogError(kFunction, "SQL error: " + error);
    return 0;
  }
  for (int row = 0; row < table.Rows(); ++row) {
    const bool pending = JournalText(table.At(row, 4)) == "0";
    const int first = pending ? 2 : 0;  // (dir, path) of the version that counts
    // Only a share id (above 1) may stand for a folder path: the version that
    // counts can be a plain folder while the other one was shared.
    if (ToInt64(table.At(row, first)) <= 1) continue;
    // The map key is the dir column's text, e.g. "57"; emplace keeps the first row met for a
    // repeated id, and the query sets no row order.
    dbShareMap_.emplace(JournalText(table.At(row, first)), LocalText(table.At(row, first + 1)));
  }
  return 1;
}

int CFileJournal::FindDBShare(const std::string& id, std::string& path) const {
  // An empty id never matches, and path is left untouched on a miss.
  if (id.empty()) return 0;
  const auto found = dbShareMap_.find(id);
  if (found == dbShareMap_.end()) return 0;
  path = found->second;
  return 1;
}

// Unlike the other adds, this overwrites the path of an id already present.
void CFileJournal::SetDBShare(const std::string& id, const std::string& path) { dbShareMap_[id] = path; }

void CFileJournal::EraseDBShare(const std::string& id) {
  if (!id.empty()) dbShareMap_.erase(id);
}

void CFileJournal::ClearServerShares() { serverShareMap_.clear(); }

void CFileJournal::AddServerShare(const std::string& id, const std::string& serverPath) {
  // Empty ids or paths are ignored, and an id already present keeps its first path.
  if (!id.empty() && !serverPath.empty()) serverShareMap_.emplace(id, serverPath);
}

void CFileJournal::AddShareOwner(const std::string& id, const std::string& owner) {
  // Empty ids or owners are ignored, and an id already present keeps its first owner.
  if (!id.empty() && !owner.empty()) shareOwnerMap_.emplace(id, owner);
}

int CFileJournal::FindShareOwner(const std::string& id, std::string& owner) const {
  if (id.empty()) return 0;
  const auto found = shareOwnerMap_.find(id);
  if (found == shareOwnerMap_.end()) return 0;
  owner = found->second;
  return 1;
}

void CFileJournal::ClearShareIds() { shareIdSet_.clear(); }

int CFileJournal::AddShareId(int64_t folderId) {
  // Dir values 0 and 1 mean file and folder, so only 2 and up are share ids; the id is kept as
  // decimal text with an empty value so it compares with the first segment of a server path.
  if (folderId < 2) return 0;
  shareIdSet_.emplace(std::to_string(folderId), std::string());
  return 1;
}

int CFileJournal::IsInSharedFolder(const std::string& serverPath) const {
  std::string root;
  std::string rest;
  // "57/x" counts once 57 was added; a path ParseServerPath rejects logs an error and gives 0.
  return ParseServerPath(serverPath, root, rest) && shareIdSet_.count(root) ? 1 : 0;
}
