#pragma once
// The file journal's table in client.db, as CFileJournal writes it and the
// read-only readers of store/ read it. Not part of store/'s contract.

namespace journal_columns {

constexpr const char* kTable = "file_journal_table";
constexpr const char* kId = "id";
constexpr const char* kServerPath = "server_path";
constexpr const char* kOnDisk = "on_disk";

// The five columns of one version, and the first of them in "SELECT *".
struct VersionColumns {
  const char* path;
  const char* chunkList;
  const char* mtime;
  const char* size;
  const char* dir;
  int first;
};
// "actvie_mtime" is the name every existing client.db carries.
constexpr VersionColumns kActive{"active_server_path", "active_chunklist", "actvie_mtime", "active_size",
                                 "active_dir", 2};
constexpr VersionColumns kUpdated{"updated_server_path", "updated_chunklist", "updated_mtime", "updated_size",
                                  "updated_dir", 7};
constexpr int kServerPathColumn = 1;
constexpr int kOnDiskColumn = 12;

}  // namespace journal_columns
