/*
 * Moves journal rows between CFileItem and the compact table. Each row keeps its key and two
 * versions, active and updated, whose paths share the key's text when they are equal. Get copies a
 * row back into the caller's item, Replace rewrites a row's versions in place, and FindFileOnDisk
 * scans for a file already on disk.
 */
#include "store/JournalSnapshot.h"

#include "store/FileJournal.h"

bool CJournalSnapshot::KeepVersion(const CFileInfo& info, Version& version, const CTextStore::Ref& key) {
  version.mtime = info.mtime;
  version.size = info.size;
  version.dir = info.dir;
  return rows_.Keep(info.path, version.path, &key) && rows_.Keep(info.chunkList, version.chunkList);
}

bool CJournalSnapshot::Add(const CFileItem& item) {
  Row row;
  row.onDisk = item.onDisk;
  if (!rows_.Keep(item.serverPath, row.key) || !KeepVersion(item.active, row.active, row.key) ||
      !KeepVersion(item.updated, row.updated, row.key)) {
    return false;
  }
  rows_.Append(row);
  return true;
}

// The version as the journal's table gives it: nothing but the columns set.
void CJournalSnapshot::GiveVersion(const Version& version, CFileInfo& info) const {
  info.Renew(rows_.Text(version.path), version.dir, version.size, version.mtime);
  info.chunkList.assign(rows_.Text(version.chunkList));
}

void CJournalSnapshot::Get(std::size_t index, CFileItem& item) const {
  const Row& row = rows_[index];
  item.serverPath.assign(rows_.Text(row.key));
  GiveVersion(row.active, item.active);
  GiveVersion(row.updated, item.updated);
  item.onDisk = row.onDisk;
}

bool CJournalSnapshot::Replace(std::size_t index, const CFileItem& item) {
  // The row is copied so that a failed Keep leaves the stored row as it was; the key is kept, so
  // the row holds its place in key order.
  Row row = rows_[index];
  row.onDisk = item.onDisk;
  if (!KeepVersion(item.active, row.active, row.key) || !KeepVersion(item.updated, row.updated, row.key)) return false;
  rows_[index] = row;
  return true;
}

std::size_t CJournalSnapshot::FindFileOnDisk(int64_t size, std::string_view chunkList) const {
  for (std::size_t i = 0; i < rows_.Size(); ++i) {
    const Version& active = rows_[i].active;
    // Folders and empty files never match. The scan keeps the lowest index, which after Finish is
    // the first in key order.
    if (rows_[i].onDisk == 1 && active.dir == 0 && active.size > 0 && active.size == size &&
        rows_.Text(active.chunkList) == chunkList) {
      return i;
    }
  }
  return kNone;
}
