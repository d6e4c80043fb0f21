#pragma once
// What `serve` may be told; the defaults are the documented ones.
#include <cstddef>
#include <cstdint>
#include <string>

struct ServiceOptions {
  std::string dataFolder;                   // holds service.db, chunks/ and service.log
  std::string database;                     // a postgresql:// URL in place of service.db ("": the file)
  unsigned databasePool = 8;                // PostgreSQL connections of this process
  std::string bind = "127.0.0.1";
  int port = 8080;                          // 0: any free port
  std::size_t compressThreshold = 1000;     // file_list entries above which the listing is compressed
  std::size_t maxBody = 16 * 1024 * 1024;   // larger requests are refused with reason 9
  std::string setupName = "VessaSetup101203.exe";  // the current client setup (/vorportal/clientVersion)
  int64_t passportLifetime = 24 * 3600;     // seconds
  unsigned threads = 4;                     // request threads
  std::string chunks;                       // "": the data folder's chunks/; or "s3://BUCKET?endpoint=URL"
  std::string chunkKeys;                    // the S3 keys' file (mode 600); "": from the environment
  int64_t sweepGrace = 900;                 // seconds an object may go without a stored row before removal
  int64_t sweepEvery = 60;                  // seconds between sweeps of a shared chunk store
};

// The files of a data folder.
inline std::string DatabasePath(const std::string& folder) { return folder + "/service.db"; }
inline std::string ChunkFolder(const std::string& folder) { return folder + "/chunks"; }
inline std::string LogPath(const std::string& folder) { return folder + "/service.log"; }
// Where the metadata lives: the database URL given, or the folder's service.db.
inline std::string DatabaseOf(const std::string& folder, const std::string& database) {
  return database.empty() ? DatabasePath(folder) : database;
}
