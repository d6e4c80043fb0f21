#include "tests/e2e/engine/ServiceData.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdint>

#include "foundation/Util.h"
#include "tests/support/TempDir.h"

std::string IntegrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    } else {
      verdict = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return verdict;
}

std::vector<std::string> BadChunks(const std::string& dataFolder) {
  std::vector<std::string> bad;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dataFolder + "/service.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"service.db cannot be opened"};
  }
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db, "SELECT md5, storage_key, size FROM chunks WHERE stored=1", -1, &rows, nullptr);
  while (rows && sqlite3_step(rows) == SQLITE_ROW) {
    const std::string md5 = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
    const std::string bytes = ReadFile(dataFolder + "/chunks/" + key);
    std::string digest;
    CUtil::Md5Hex(bytes.data(), bytes.size(), digest);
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
