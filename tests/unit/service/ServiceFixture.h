#pragma once
// The service running in-process on a loopback port over a temporary data
// folder, and clients built from the project's own client classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/Accounts.h"
#include "service/Chunks.h"
#include "service/Service.h"
#include "service/Tree.h"
#include "service/Uploads.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ServiceCalls.h"
#include "tests/support/TempDir.h"

// The stores of one more instance on a service's database (a connection, or
// a pool, of its own), for tests that work on them directly.
struct ServiceStores {
  // Chunk files in the data folder unless `objects` are given.
  explicit ServiceStores(const ServiceOptions& options, std::unique_ptr<IChunkObjects> objects = nullptr);
  CServiceDb db;
  CChunkStore chunks;
  CAccounts accounts;
  CTree tree;
  CUploads uploads;
};

class ServiceFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Restarts the service with changed options (the administration commands
  // then work on its stores).
  void Restart(const ServiceOptions& options);
  ServiceOptions Options() const;
  std::string Url(const std::string& path) const;

  // Runs an administration command on the running service's stores; its
  // exit code.
  int Admin(std::vector<std::string> args, std::string* out = nullptr);
  void AddUser(const std::string& name, const std::string& password);

  // Authenticates, registers a host, logs in and fetches the root, at the
  // service on `port` (0: service_).
  std::unique_ptr<ServiceClient> Connect(const std::string& user, const std::string& password, int port = 0);

  // The upload dialogue as the sync engine runs it: announce, send each
  // chunk asked for (as a delta against `old`'s signature when `delta`),
  // report it, until the service says something else than "upload_chunk".
  // The last step's word ("all_chunk_exist", "move_conflic_file", or
  // "failed" when a call failed); `sent` counts the chunks sent.
  std::string Upload(ServiceClient& client, const ClientFile& file, const CFileInfo* old = nullptr,
                     bool delta = false, int* sent = nullptr);

  // The service's current description of a file (with storage keys).
  CFileInfo Describe(ServiceClient& client, const std::string& serverPath);
  CBack::FileMap List(ServiceClient& client, const std::string& folder);
  // A stored file's bytes, chunk by chunk through the transmitter.
  std::string Fetch(ServiceClient& client, const CFileInfo& file);
  // A stored chunk's bytes as the service keeps them on disk.
  std::string StoredChunk(const std::string& storageKey) const;
  long long Counter(const std::string& name);
  std::string ServiceLog() const;

  TempDir data_;
  std::string database_;  // the PostgreSQL database's URL; "" for service.db
  std::unique_ptr<CService> service_;
  ServiceOptions running_;
};
