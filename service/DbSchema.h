#pragma once
// The service's tables, written once for both database engines.
#include <string>

enum class DbDialect { kSqlite, kPostgres };

// The CREATE statements (idempotent) in the engine's own words. The SQLite
// text is the one every existing service.db was made with.
std::string SchemaText(DbDialect dialect);
