#pragma once
// Checks of a vessa-service data folder after the fact, read straight from
// its files: what the end-to-end tests and the kill harness hold the
// service to, whatever its answers said.
#include <string>
#include <vector>

// The first column of the first row `sql` gives on the database at `path`,
// opened read-only; `fallback` when it gives no row; what went wrong when the
// database cannot be opened or the query run.
std::string QueryText(const std::string& path, const char* sql, const std::string& fallback = "");

// "ok" when the database at `path` passes SQLite's integrity check;
// otherwise what the check (or the opening) says.
std::string IntegrityOf(const std::string& path);

// The stored chunks of `dataFolder` whose bytes do not have the MD5 or the
// size they are filed under, one line each.
std::vector<std::string> BadChunks(const std::string& dataFolder);
