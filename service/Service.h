#pragma once
// The whole service in one object: the data folder's state, the handlers
// and the HTTP front. Tests run it in-process; vessa-service's `serve`
// runs it until a signal.
#include <memory>
#include <string>

#include "service/ChunkObjects.h"
#include "service/ServiceOptions.h"

// Creates the data folder (owner-only), the metadata's tables (service.db,
// or in the PostgreSQL database the options name) and the place of the
// chunks (the chunk folder, or the S3 bucket). Safe on an existing service.
// False with `error`.
bool InitService(const ServiceOptions& options, std::string& error);
// The same for a data folder with the defaults for the rest.
bool InitDataFolder(const std::string& folder, std::string& error, const std::string& database = "");

// The chunk objects the options name: the data folder's chunk files, or an
// S3 bucket with the keys from the options' key file or the environment.
// Null with `error`.
std::unique_ptr<IChunkObjects> OpenChunkObjects(const ServiceOptions& options, std::string& error);

class CService {
 public:
  explicit CService(ServiceOptions options);
  ~CService();
  CService(const CService&) = delete;
  CService& operator=(const CService&) = delete;

  // Opens the initialised data folder, forgets unfinished uploads and
  // starts listening. False with `error`.
  bool Start(std::string& error);
  void Stop();
  int Port() const;
  // "HOST:PORT" as listened on.
  std::string Address() const;

 private:
  struct State;
  // Now and then: drops uploads abandoned in a shared database, and removes
  // objects of a shared chunk store that no stored row names.
  void StartSweeper();

  ServiceOptions options_;
  std::unique_ptr<State> state_;
};
