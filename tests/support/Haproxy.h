#pragma once
// HAProxy in front of several instances of the service, as the scaled
// service runs: one frontend on a free loopback port, round-robin over the
// backends with health checks on /healthz. Runs in the foreground as a
// child of the test, stopped by its pid.
#include <sys/types.h>

#include <string>
#include <vector>

// The whole configuration (also what the README shows): `frontendPort` on
// 127.0.0.1, the backends on 127.0.0.1:PORT each named s0, s1, ..., the
// statistics socket at `statsSocket`.
std::string HaproxyConfig(int frontendPort, const std::vector<int>& backendPorts, const std::string& statsSocket);

class CHaproxy {
 public:
  CHaproxy() = default;
  ~CHaproxy() { Stop(); }
  CHaproxy(const CHaproxy&) = delete;
  CHaproxy& operator=(const CHaproxy&) = delete;

  static bool Available();

  // Writes the config into `folder` and starts haproxy; true once the
  // frontend accepts connections.
  bool Start(const std::string& folder, const std::vector<int>& backendPorts, std::string& error);
  void Stop();

  int Port() const { return port_; }
  // What haproxy thinks of backend `index` ("UP", "DOWN", ...; "" when it
  // cannot be asked), from its statistics socket.
  std::string BackendStatus(std::size_t index) const;

 private:
  std::string statsSocket_;
  int port_ = 0;
  pid_t pid_ = -1;
};
