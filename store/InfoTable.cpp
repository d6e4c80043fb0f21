/*
 * Copies file records into and out of the compact keyed table. Add keeps the key and each text
 * once in the table's text store, with the path sharing the key's text when the two are equal, and
 * Get refills the caller's CFileInfo from a row.
 */
#include "store/InfoTable.h"

#include "store/FileInfo.h"

bool CInfoTable::Add(std::string_view key, const CFileInfo& info) {
  Row row;
  // The row is appended only when every text fits; a false return appends nothing.
  if (!rows_.Keep(key, row.key) || !rows_.Keep(info.path, row.path, &row.key) ||
      !rows_.Keep(info.chunkList, row.chunkList) || !rows_.Keep(info.owner, row.owner)) {
    return false;
  }
  row.size = info.size;
  row.mtime = info.mtime;
  row.createTime = info.createTime;
  row.writeTime = info.writeTime;
  row.accessTime = info.accessTime;
  row.dir = info.dir;
  row.chunkCount = info.chunkCount;
  row.mark = info.mark;
  rows_.Append(row);
  return true;
}

void CInfoTable::Get(std::size_t index, CFileInfo& info) const {
  const Row& row = rows_[index];
  info.Renew(rows_.Text(row.path), row.dir, row.size, row.mtime);
  info.chunkList.assign(rows_.Text(row.chunkList));
  info.owner.assign(rows_.Text(row.owner));
  info.createTime = row.createTime;
  info.writeTime = row.writeTime;
  info.accessTime = row.accessTime;
  info.chunkCount = row.chunkCount;
  info.mark = row.mark;
}
