#pragma once
// Records of files and folders found by a key (a lower-cased path), held
// compactly: the folder scan's entries and the service's listing, a hundred
// thousand of each in a pass. A record given out is copied into the
// caller's, whose strings keep their room from one record to the next.
// Only the description is kept: path, folder flag, size, times, chunk list
// and count, owner and mark (not the chunks).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/FileTime.h"
#include "store/KeyedTable.h"

class CFileInfo;

class CInfoTable {
 public:
  static constexpr std::size_t kNone = CKeyedTable<int>::kNone;

  void Clear() { rows_.Clear(); }
  // Appends a record. False when the texts no longer fit the store.
  bool Add(std::string_view key, const CFileInfo& info);
  // Puts the records in key order once all are added; of records with one
  // key the first added stays.
  void Finish() { rows_.Finish(); }
  std::size_t Size() const { return rows_.Size(); }
  std::size_t Find(std::string_view key) const { return rows_.Find(key); }
  std::string_view Key(std::size_t index) const { return rows_.Text(rows_[index].key); }
  std::string_view Path(std::size_t index) const { return rows_.Text(rows_[index].path); }
  int32_t Dir(std::size_t index) const { return rows_[index].dir; }
  void Get(std::size_t index, CFileInfo& info) const;
  void SetMark(std::size_t index, int32_t mark) { rows_[index].mark = mark; }

 private:
  struct Row {
    CTextStore::Ref key;
    CTextStore::Ref path;
    CTextStore::Ref chunkList;
    CTextStore::Ref owner;
    int64_t size = 0;
    int64_t mtime = 0;
    FileTime createTime = 0;
    FileTime writeTime = 0;
    FileTime accessTime = 0;
    int32_t dir = 0;
    int32_t chunkCount = 0;
    int32_t mark = 0;
  };

  CKeyedTable<Row> rows_;
};
