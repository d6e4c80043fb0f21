#pragma once
// The account's folders as the file journal knows them, for the user
// interface (the options dialog's tree of folders to sync). A reader of its
// own: client.db opened read-only on a connection of its own, so it can live
// on any thread while the worker writes through CFileJournal; in WAL mode it
// never waits for the worker's batch and sees the last commit.
//
// A folder counts while the journal holds it as a folder on the service: its
// version on disk, or the one waiting to come in; a pending removal does not.
// The content of a shared folder lies under its share id in the journal
// (CFileJournal's server paths): it is found by walking down from the server
// root, so a shared folder reads like any other under its local name.
// One thread at a time.
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

class CJournalFolders {
 public:
  CJournalFolders() = default;
  ~CJournalFolders();
  CJournalFolders(const CJournalFolders&) = delete;
  CJournalFolders& operator=(const CJournalFolders&) = delete;

  // Opens `dbPath` (client.db) read-only; `serverRoot` is the account's
  // server root (CConfig kServerRoot), taken from the journal's keys when
  // empty (a journal filled by passes that did not store it). False when the
  // file cannot be opened (it is never created) or the root is unknown.
  bool Open(const std::string& dbPath, const std::string& serverRoot);
  bool IsOpen() const { return db_ != nullptr; }

  // The names of the folders directly inside the root-relative `folder`
  // ("/" or "" for the root, "/a/b"), in the local code page, sorted as the
  // journal's keys are (ASCII letters' case aside). None when the folder is
  // unknown, is no folder, or the journal cannot be read.
  std::vector<std::string> Children(std::string_view folder) const;

 private:
  // The journal key under which the entries inside `folder` lie ("r/a",
  // "77"); false when the folder is not in the journal.
  bool ContentKey(std::string_view folder, std::string& key) const;

  sqlite3* db_ = nullptr;
  std::string rootKey_;
};
