/*
 * Wires the service's parts together and runs them. OpenChunkObjects picks the chunk storage, and
 * InitService creates the folder, the tables and the chunk place. CService owns one State, built
 * on Start and torn down on Stop. Start opens the log, the database and the chunk storage before
 * the HTTP front listens, and starts the sweeper last. Stop takes these down in order: the
 * sweeper, then the front, then the whole State.
 */
#include "service/Service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "foundation/Format.h"
#include "service/BackHandlers.h"
#include "service/HttpFront.h"
#include "service/Periodic.h"
#include "service/S3Objects.h"
#include "service/TransmitterHandlers.h"

std::unique_ptr<IChunkObjects> OpenChunkObjects(const ServiceOptions& options, std::string& error) {
  // An empty chunks option means chunk files in the data folder; any other text must parse as an
  // S3 location.
  if (options.chunks.empty()) return MakeFolderObjects(ChunkFolder(options.dataFolder));
  S3Location location;
  S3Keys keys;
  // The location is parsed before the keys are loaded, so a malformed location is reported without
  // reading the key file.
  if (!ParseS3Location(options.chunks, location, error) || !LoadS3Keys(options.chunkKeys, keys, error)) {
    return nullptr;
  }
  return MakeS3Objects(std::move(location), std::move(keys));
}

struct CService::State {
  // Members are built in declaration order, log and db first, so each part receives references
  // only to parts that already exist.
  State(const ServiceOptions& options, std::unique_ptr<IChunkObjects> objects)
      : chunks(db, std::move(objects)),
        accounts(db),
        tree(db, accounts, chunks),
        uploads(db, tree, chunks),
        parts{options, db, accounts, tree, chunks, uploads},
        back(accounts, BackOperations(parts)),
        transmitter(accounts, TransmitterOperations(parts)),
        heartbeat(accounts, HeartbeatOperations(parts)),
        front(parts, {back, transmitter, heartbeat}, log) {}

  CLogger log;
  CServiceDb db;
  CChunkStore chunks;
  CAccounts accounts;
  CTree tree;
  CUploads uploads;
  ServiceParts parts;
  CSoapEndpoint back;
  CSoapEndpoint transmitter;
  CSoapEndpoint heartbeat;
  CHttpFront front;
  // Stays null unless the database or the chunk store is shared.
  std::unique_ptr<CPeriodic> sweeper;
};

bool InitService(const ServiceOptions& options, std::string& error) {
  const std::string& folder = options.dataFolder;
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  // chmod runs even when the folder already existed, so an existing data folder is also narrowed
  // to owner-only access.
  if (code || ::chmod(folder.c_str(), 0700) != 0) {
    error = "cannot create " + folder + ": " + (code ? code.message() : std::strerror(errno));
    return false;
  }
  std::unique_ptr<IChunkObjects> objects = OpenChunkObjects(options, error);
  if (!objects) return false;
  CServiceDb db;
  CChunkStore chunks(db, std::move(objects));
  // Opening with create makes the tables, and Prepare then makes the chunk place, such as the S3
  // bucket; this db and these chunks are dropped on return.
  return db.Open(DatabaseOf(folder, options.database), true, error) && chunks.Prepare(error);
}

bool InitDataFolder(const std::string& folder, std::string& error, const std::string& database) {
  ServiceOptions options;
  options.dataFolder = folder;
  options.database = database;
  return InitService(options, error);
}

CService::CService(ServiceOptions options) : options_(std::move(options)) {}

CService::~CService() { Stop(); }

bool CService::Start(std::string& error) {
  // Stopping first means a second Start replaces the running State instead of listening twice.
  Stop();
  std::unique_ptr<IChunkObjects> objects = OpenChunkObjects(options_, error);
  if (!objects) return false;
  state_ = std::make_unique<State>(options_, std::move(objects));
  if (!state_->log.Open(LogPath(options_.dataFolder))) {
    error = "cannot open the log: " + state_->log.LastError();
    return false;
  }
  state_->log.SetLevel(CLogger::kInfo);
  const std::string database = DatabaseOf(options_.dataFolder, options_.database);
  // The database is opened without create, so one lacking the service tables fails here.
  if (!state_->db.Open(database, false, error, options_.databasePool) || !state_->chunks.Prepare(error)) {
    error += " (run init first?)";
    return false;
  }
  try {
    // Only a database used by this instance alone has every unfinished upload dropped; a shared
    // one keeps them, and the sweeper drops only expired ones.
    if (!state_->db.Shared()) state_->uploads.DropAll();  // other instances may be serving them
  } catch (const CDbError& failure) {
    error = failure.what();
    return false;
  }
  if (!state_->front.Start(error)) return false;
  StartSweeper();
  state_->log.Log(CLogger::kInfo, "CService::Start", "listening on " + Address());
  return true;
}

void CService::StartSweeper() {
  State& state = *state_;
  // With neither part shared, no sweeper is started.
  if (!state.chunks.Shared() && !state.db.Shared()) return;
  // The callback holds State by reference; Stop resets the sweeper before it resets the State.
  state.sweeper = std::make_unique<CPeriodic>(std::chrono::seconds(options_.sweepEvery), [&state, this] {
    try {
      const std::size_t dropped = state.db.Shared() ? state.uploads.DropExpired(std::time(nullptr)) : 0;
      if (dropped) state.log.Log(CLogger::kInfo, "CService::Sweep", StrFormat("%zu abandoned uploads dropped", dropped));
      const std::size_t removed = state.chunks.Shared() ? state.chunks.Sweep(options_.sweepGrace) : 0;
      if (removed) state.log.Log(CLogger::kInfo, "CService::Sweep", StrFormat("%zu unnamed objects removed", removed));
    } catch (const CDbError& failure) {
      state.log.Log(CLogger::kWarn, "CService::Sweep", failure.what());
    }
  });
}

void CService::Stop() {
  // The sweeper goes first, then the front, so neither is running while the State is destroyed.
  if (state_) state_->sweeper.reset();
  if (state_) state_->front.Stop();
  state_.reset();
}

// Gives 0 when the service is not started.
int CService::Port() const { return state_ ? state_->front.Port() : 0; }

std::string CService::Address() const { return state_ ? state_->front.Address() : ""; }
