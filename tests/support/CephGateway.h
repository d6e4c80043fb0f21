#pragma once
// A one-node Ceph cluster with an S3 gateway for tests: one ceph-mon, one
// ceph-osd on memory (memstore) and radosgw on a free loopback port, run as
// the current user with every file they need (config, fsid, keyrings,
// sockets, pid and log files) inside the folder given. No manager daemon:
// S3 does not need one.
#include <sys/types.h>

#include <string>
#include <vector>

#include "service/S3Client.h"

class CCephGateway {
 public:
  CCephGateway() = default;
  ~CCephGateway() { Stop(); }
  CCephGateway(const CCephGateway&) = delete;
  CCephGateway& operator=(const CCephGateway&) = delete;

  // True when the ceph binaries are installed at all.
  static bool Available();

  // Brings the cluster up in `folder` (empty or missing), creates an S3 user
  // and warms the gateway up (its first write into a new bucket creates the
  // data pool, which takes seconds). False with `error` (naming the log to
  // read) when a step fails; what started is stopped again.
  bool Start(const std::string& folder, std::string& error);
  // radosgw, then the OSD, then the monitor (radosgw ignores SIGTERM while
  // the cluster under it is gone); waits for each, and kills what lingers.
  void Stop();

  // SIGKILL to radosgw alone, as a crash would.
  void KillGateway();
  // radosgw again on the same port; true once it answers.
  bool RestartGateway(std::string& error);

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const S3Keys& Keys() const { return keys_; }
  int Port() const { return port_; }
  // The daemons' pids (-1 when not running), for measurements.
  pid_t MonitorPid() const { return monitor_; }
  pid_t OsdPid() const { return osd_; }
  pid_t GatewayPid() const { return gateway_; }

 private:
  bool WriteConfig(std::string& error);
  bool MakeKeyrings(std::string& error);
  bool StartMonitor(std::string& error);
  bool StartOsd(std::string& error);
  bool CreateUser(std::string& error);
  bool WarmUp(std::string& error);
  // Runs a ceph tool against this cluster, its output into log/tools.log.
  bool Tool(const std::vector<std::string>& args, std::string& error, int timeoutMs = 60000);
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
  std::string fsid_;
  int monitorPort_ = 0;
  int port_ = 0;
  S3Keys keys_;
  pid_t monitor_ = -1;
  pid_t osd_ = -1;
  pid_t gateway_ = -1;
};
