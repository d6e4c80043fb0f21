#pragma once
// The service in its scaled form, for end-to-end tests: the metadata in a
// real PostgreSQL, the chunks in a one-node Ceph through radosgw, several
// vessa-service instances, and HAProxy in front of them. The engines start
// once per test program (Ceph takes seconds); each service gets a database
// and a bucket of its own, so tests stay independent.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/engine/ServiceProcess.h"

class CCephGateway;

// True when the tests run the service in its scaled form
// (VESSA_TEST_SERVICE=scaled in the environment).
bool ScaledFormWanted();
// The Ceph cluster every scaled service of the program shares (started at
// the first use); PostgreSQL is TestPostgres().
CCephGateway& ScaledCeph();

// What `sweep --grace 0` and then `check` found: the counts check prints
// ("stored", "objects", "missing", "corrupt", "unnamed") and its whole
// output, which lists the keys under each.
struct StoreAudit {
  bool ran = false;  // both commands ran to a verdict
  std::map<std::string, long> counts;
  std::string output;

  long Count(const std::string& name) const;
  // No row without its object, no object whose bytes miss its row's MD5,
  // no object without a row.
  bool Clean() const { return ran && Count("missing") == 0 && Count("corrupt") == 0 && Count("unnamed") == 0; }
};

class ScaledService {
 public:
  static constexpr int kMostInstances = 8;

  // A fresh database and bucket, initialised; the log folder is `folder`.
  // More than one instance are reached through HAProxy, one directly.
  explicit ScaledService(std::string folder, int instances = 3);
  ~ScaledService();
  ScaledService(const ScaledService&) = delete;
  ScaledService& operator=(const ScaledService&) = delete;

  // What a vessa-service command needs to reach the stores.
  std::vector<std::string> StoreOptions() const;
  std::vector<std::string> Environment() const;
  int Admin(const std::vector<std::string>& args, std::string* output);

  // Starts the instances (each on the port it had before, when it ran) and,
  // the first time, HAProxy in front of them.
  bool Start(const std::vector<std::string>& serveOptions);
  void StopInstances(int signal);
  // Ends one instance with SIGKILL, as a crash would; Restart brings it back
  // on its port.
  void KillInstance(int index);
  bool RestartInstance(int index);
  // Where clients log in: HAProxy's port, or the only instance's.
  int Port() const;
  int Instances() const { return instances_; }

  // A stored chunk's bytes as the bucket holds them ("" when missing).
  std::string ChunkBytes(const std::string& md5, const std::string& storageKey) const;
  // Objects in the bucket.
  std::size_t StoredObjects() const;
  // `sweep --grace 0` (objects no stored row names go), then `check` (every
  // object read back against its row). Only while no client is in the middle
  // of an upload: its chunks are not named yet.
  StoreAudit SweepAndCheck();

 private:
  struct Parts;
  bool StartInstance(int index);

  std::string folder_;
  int instances_;
  std::unique_ptr<Parts> parts_;
};
