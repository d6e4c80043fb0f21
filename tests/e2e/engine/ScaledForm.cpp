/*
 * Runs the service in its scaled form for tests. One Ceph gateway per test program is started
 * lazily by SharedEngines and shared by all services, while each ScaledService gets a fresh
 * PostgreSQL database and a bucket named from a counter. Instances are child processes of the
 * service program; each one's port is read from its first output line and kept, so restarts come
 * back on the same port, and HAProxy is started once over those ports when there is more than one
 * instance. Admin and SweepAndCheck run the same program as a command with the same store options
 * and keys.
 */
#include "tests/e2e/engine/ScaledForm.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "service/S3Objects.h"
#include "tests/support/CephGateway.h"
#include "tests/support/Haproxy.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/TempDir.h"

namespace {

// Ceph, started on first use and kept until the program ends (PostgreSQL
// is the test program's own server). A failure to start it ends the
// program: no test of the scaled form could mean anything without it.
struct Engines {
  // Declared before ceph so the folder exists when the constructor starts Ceph in it and is
  // removed only after ceph is destroyed.
  TempDir cephFolder{"vessa-ceph"};
  CCephGateway ceph;
  // Counts the services made so far; it gives each bucket a distinct name, the first one
  // "vessa-test-1".
  int services = 0;

  Engines() {
    std::string error;
    if (!ceph.Start(cephFolder.path(), error)) {
      std::cerr << "the scaled form's engines did not start: " << error << std::endl;
      std::abort();
    }
  }
};

Engines& SharedEngines() {
  // A function-local static, so Ceph starts on the first call from any test and lives until the
  // program exits.
  static Engines engines;
  return engines;
}

std::string Location(const std::string& bucket) { return "s3://" + bucket + "?endpoint=" + SharedEngines().ceph.Endpoint(); }

}  // namespace

CCephGateway& ScaledCeph() { return SharedEngines().ceph; }

bool ScaledFormWanted() {
  const char* form = std::getenv("VESSA_TEST_SERVICE");
  return form && std::string(form) == "scaled";
}

struct ScaledService::Parts {
  std::string database;
  std::string bucket;
  std::vector<std::string> serveOptions;
  ChildProgram instances[kMostInstances];
  // Zero until an instance has run, so the first start passes port 0; StartInstance then stores
  // the port the instance reports.
  int ports[kMostInstances] = {};
  CHaproxy haproxy;
  // Set once HAProxy is up; later calls of Start leave it running, since restarted instances keep
  // their ports.
  bool balancing = false;
  std::unique_ptr<CS3Client> bucketClient;
};

ScaledService::ScaledService(std::string folder, int instances)
    : folder_(std::move(folder)), instances_(std::clamp(instances, 1, kMostInstances)), parts_(std::make_unique<Parts>()) {
  Engines& engines = SharedEngines();
  std::string error;
  parts_->database = NewTestDatabase(error);
  parts_->bucket = "vessa-test-" + std::to_string(++engines.services);
  S3Location location;
  ParseS3Location(Location(parts_->bucket), location, error);
  parts_->bucketClient = std::make_unique<CS3Client>(location, engines.ceph.Keys());
  std::string output;
  // When no database could be made, init is not run at all; either failure is only printed, and
  // the object is still built.
  if (parts_->database.empty() || Admin({"init"}, &output) != 0) {
    std::cerr << "the scaled service was not made: " << error << output << std::endl;
  }
}

ScaledService::~ScaledService() {
  StopInstances(SIGTERM);
  parts_->haproxy.Stop();
}

std::vector<std::string> ScaledService::StoreOptions() const {
  return {"--db", parts_->database, "--chunks", Location(parts_->bucket)};
}

std::vector<std::string> ScaledService::Environment() const {
  const S3Keys& keys = SharedEngines().ceph.Keys();
  return {"VESSA_S3_ACCESS_KEY=" + keys.accessKey, "VESSA_S3_SECRET_KEY=" + keys.secretKey};
}

int ScaledService::Admin(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> all = {"--data", folder_};
  const std::vector<std::string> stores = StoreOptions();
  all.insert(all.end(), stores.begin(), stores.end());
  all.insert(all.end(), args.begin(), args.end());
  // The command line is the data folder, then the store options, then the command itself; the S3
  // keys travel only in the environment.
  return RunProgram(VESSA_SERVICE_PROGRAM, all, output, Environment());
}

bool ScaledService::StartInstance(int index) {
  std::vector<std::string> args = {"--data", folder_};
  const std::vector<std::string> stores = StoreOptions();
  args.insert(args.end(), stores.begin(), stores.end());
  args.insert(args.end(), {"serve", "--port", std::to_string(parts_->ports[index])});
  args.insert(args.end(), parts_->serveOptions.begin(), parts_->serveOptions.end());
  ChildProgram& instance = parts_->instances[index];
  // Waits for the first full line of output, which has to be the line announcing the listening
  // address.
  if (!instance.Start(VESSA_SERVICE_PROGRAM, args, Environment(), false) || !instance.WaitForOutput("\n")) {
    return false;
  }
  const std::string& line = instance.Output();
  const std::size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
  parts_->ports[index] = std::atoi(line.c_str() + colon + 1);
  return parts_->ports[index] > 0;
}

bool ScaledService::Start(const std::vector<std::string>& serveOptions) {
  parts_->serveOptions = serveOptions;
  for (int i = 0; i < instances_; ++i) {
    // Stops at the first instance that fails to start, and the ones before it are left running.
    if (!StartInstance(i)) return false;
  }
  // A single instance is reached directly and never gets HAProxy.
  if (parts_->balancing || instances_ == 1) return true;
  std::string error;
  parts_->balancing = parts_->haproxy.Start(folder_, {parts_->ports, parts_->ports + instances_}, error);
  if (!parts_->balancing) std::cerr << "HAProxy did not start: " << error << std::endl;
  return parts_->balancing;
}

void ScaledService::StopInstances(int signal) {
  for (int i = 0; i < instances_; ++i) {
    parts_->instances[i].Signal(signal);
    // Each instance is signalled and then waited for before the next one, so all of them have
    // ended when this returns.
    parts_->instances[i].Wait();
  }
}

void ScaledService::KillInstance(int index) {
  parts_->instances[index].Signal(SIGKILL);
  parts_->instances[index].Wait();
}

// ports[index] still holds the earlier port, so the instance is asked for the same one again.
bool ScaledService::RestartInstance(int index) { return StartInstance(index); }

int ScaledService::Port() const { return instances_ == 1 ? parts_->ports[0] : parts_->haproxy.Port(); }

std::string ScaledService::ChunkBytes(const std::string& md5, const std::string& storageKey) const {
  std::vector<unsigned char> bytes;
  // A failed read returns the empty string, which is the same result as a missing chunk.
  if (!parts_->bucketClient->Get(ChunkObjectKey(md5, storageKey), bytes, 4194304).Ok()) return "";
  return std::string(bytes.begin(), bytes.end());
}

std::size_t ScaledService::StoredObjects() const {
  std::size_t count = 0;
  std::string after;
  bool more = true;
  while (more) {
    std::vector<S3Object> page;
    // Pages through the keys under "c/", each page starting after the last key seen; an error or
    // an empty page ends the count with what was gathered so far.
    if (!parts_->bucketClient->List("c/", after, page, more).Ok() || page.empty()) break;
    count += page.size();
    after = page.back().key;
  }
  return count;
}

long StoreAudit::Count(const std::string& name) const {
  const auto it = counts.find(name);
  // -1 for a name that check did not print, so Clean fails instead of reading a missing count as
  // zero.
  return it == counts.end() ? -1 : it->second;
}

StoreAudit ScaledService::SweepAndCheck() {
  StoreAudit audit;
  std::string swept;
  if (Admin({"sweep", "--grace", "0"}, &swept) != 0) {
    audit.output = "sweep failed: " + swept;
    return audit;
  }
  const int code = Admin({"check"}, &audit.output);
  // Each count is a line "name N"; the keys it lists follow indented.
  std::istringstream lines(audit.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    long count = 0;
    // Only unindented lines of the form "name N" are counted, for example "missing 0"; the
    // indented key lines below them are skipped.
    if (!line.empty() && line[0] != ' ' && words >> name >> count) audit.counts[name] = count;
  }
  // Exit codes 0 and 1 both count as a verdict, but only when the "unnamed" count was found in the
  // output.
  audit.ran = (code == 0 || code == 1) && audit.counts.count("unnamed");
  return audit;
}
