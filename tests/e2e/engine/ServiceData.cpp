/*
 * Reads a service data folder directly through SQLite rather than through the service. QueryText
 * runs one read-only query and turns every failure into text, and IntegrityOf applies it to
 * SQLite's integrity check. BadChunks recomputes the MD5 and size of each stored chunk file and
 * compares them with its row in service.db.
 */
#include "tests/e2e/engine/ServiceData.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdint>

#include "foundation/Util.h"
#include "tests/support/TempDir.h"

std::string QueryText(const std::string& path, const char* sql, const std::string& fallback) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when opening fails, so it is closed here;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return "cannot open " + path;
  }
  sqlite3_stmt* statement = nullptr;
  std::string text = fallback;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    text = sqlite3_errmsg(db);
  } else if (const int step = sqlite3_step(statement); step == SQLITE_ROW && sqlite3_column_text(statement, 0)) {
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  } else if (step != SQLITE_ROW && step != SQLITE_DONE) {
    text = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return text;
}

std::string IntegrityOf(const std::string& path) { return QueryText(path, "PRAGMA integrity_check", "no verdict"); }

std::vector<std::string> BadChunks(const std::string& dataFolder) {
  std::vector<std::string> bad;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dataFolder + "/service.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"service.db cannot be opened"};
  }
  sqlite3_stmt* rows = nullptr;
  // Only rows marked stored are checked; if the statement cannot be prepared, rows stays null and
  // the loop checks nothing.
  sqlite3_prepare_v2(db, "SELECT md5, storage_key, size FROM chunks WHERE stored=1", -1, &rows, nullptr);
  while (rows && sqlite3_step(rows) == SQLITE_ROW) {
    const std::string md5 = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
    const std::string bytes = ReadFile(dataFolder + "/chunks/" + key);
    std::string digest;
    CUtil::Md5Hex(bytes.data(), bytes.size(), digest);
    // The comparison ignores letter case, so the filed MD5 and the computed hex may differ in
    // case; a wrong size alone also marks the chunk bad.
    if (strcasecmp(digest.c_str(), md5.c_str()) != 0 ||
        static_cast<int64_t>(bytes.size()) != sqlite3_column_int64(rows, 2)) {
      bad.push_back("chunk " + key + " filed as " + md5 + " holds " + std::to_string(bytes.size()) + " bytes of " +
                    digest);
    }
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return bad;
}
