#pragma once
// The file journal's rows as last read, held compactly for the sync engine's
// walks. A row given out is copied into the caller's CFileItem, whose strings
// keep their room from one row to the next, so a walk over the rows
// allocates next to nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/KeyedTable.h"

class CFileInfo;
struct CFileItem;

class CJournalSnapshot {
 public:
  static constexpr std::size_t kNone = CKeyedTable<int>::kNone;

  void Clear() { rows_.Clear(); }
  // Appends a row (its key is item.serverPath). False when the texts no
  // longer fit the store.
  bool Add(const CFileItem& item);
  // Puts the rows in key order once all are added; of rows with one key
  // the first added stays.
  void Finish() { rows_.Finish(); }
  std::size_t Size() const { return rows_.Size(); }

  // The index of the row with `key`, kNone when there is none.
  std::size_t Find(std::string_view key) const { return rows_.Find(key); }
  void Get(std::size_t index, CFileItem& item) const;
  // Replaces the row's versions and flag (the key stays). False when the
  // texts no longer fit the store.
  bool Replace(std::size_t index, const CFileItem& item);
  // The first row, in key order, of a file on disk with this size and chunk
  // list; kNone when there is none.
  std::size_t FindFileOnDisk(int64_t size, std::string_view chunkList) const;

 private:
  struct Version {
    CTextStore::Ref path;
    CTextStore::Ref chunkList;
    int64_t mtime = 0;
    int64_t size = 0;
    int32_t dir = 0;
  };
  struct Row {
    CTextStore::Ref key;
    Version active;
    Version updated;
    int32_t onDisk = 0;
  };

  bool KeepVersion(const CFileInfo& info, Version& version, const CTextStore::Ref& key);
  void GiveVersion(const Version& version, CFileInfo& info) const;

  CKeyedTable<Row> rows_;
};
