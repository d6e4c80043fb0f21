#pragma once
// Checks of a vessa-service data folder after the fact, read straight from
// its files: what the end-to-end tests and the kill harness hold the
// service to, whatever its answers said.
#include <string>
#include <vector>

// "ok" when the database at `path` passes SQLite's integrity check;
// otherwise what the check (or the opening) says.
std::string IntegrityOf(const std::string& path);

// The stored chunks of `dataFolder` whose bytes do not have the MD5 or the
// size they are filed under, one line each.
std::vector<std::string> BadChunks(const std::string& dataFolder);
