#pragma once
// Versions of journal rows as the engine records them, for tests that write
// an account's tree into client.db through the real CFileJournal: server
// paths ("R/docs", "77/x"), folders with the time local folders carry.
#include <string>

#include "store/FileInfo.h"

// A folder; `dir` above 1 makes it a shared folder with that id.
inline CFileInfo JournalFolder(const std::string& serverPath, int32_t dir = 1) {
  CFileInfo folder(serverPath, dir, 0);
  folder.mtime = 1;
  return folder;
}

inline CFileInfo JournalFile(const std::string& serverPath) {
  CFileInfo file(serverPath, 0, 3);
  file.mtime = 132000000000000000;
  return file;
}
