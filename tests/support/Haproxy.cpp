#include "tests/support/Haproxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "tests/support/Spawn.h"
#include "tests/support/TempDir.h"

namespace {

// The column of "show stat" that holds a server's state.
constexpr std::size_t kStatusColumn = 17;

std::vector<std::string> CommaFields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ',')) fields.push_back(field);
  return fields;
}

// Sends one command to haproxy's statistics socket and reads the whole answer.
std::string AskStatsSocket(const std::string& socketPath, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return answer;
}

}  // namespace

std::string HaproxyConfig(int frontendPort, const std::vector<int>& backendPorts, const std::string& statsSocket) {
  std::string config =
      "global\n"
      "  maxconn 4096\n"
      "  stats socket " + statsSocket + " mode 600 level admin\n"
      // HAProxy passes header names on in lower case; clients that look
      // for the login answer's header by its exact name still find it.
      "  h1-case-adjust set-vessa Set-Vessa\n"
      "\n"
      "defaults\n"
      "  mode http\n"
      "  option http-keep-alive\n"
      // A call to the service may take up to 360 s in all.
      "  timeout connect 2s\n"
      "  timeout client 400s\n"
      "  timeout server 400s\n"
      // A request that met a dead or closing instance goes to another one.
      "  retries 3\n"
      "  option redispatch\n"
      "  retry-on conn-failure empty-response\n"
      "\n"
      "frontend vessa\n"
      "  bind 127.0.0.1:" + std::to_string(frontendPort) + "\n"
      "  option h1-case-adjust-bogus-client\n"
      "  default_backend instances\n"
      "\n"
      "backend instances\n"
      "  balance roundrobin\n"
      "  http-reuse safe\n"
      "  option httpchk GET /healthz\n"
      "  http-check expect status 200\n"
      "  default-server inter 1s fall 2 rise 2\n";
  for (std::size_t i = 0; i < backendPorts.size(); ++i)
    config += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(backendPorts[i]) + " check\n";
  return config;
}

bool CHaproxy::Available() { return !FindProgram("haproxy").empty(); }

bool CHaproxy::Start(const std::string& folder, const std::vector<int>& backendPorts, std::string& error) {
  Stop();
  port_ = FreeLoopbackPort();
  statsSocket_ = folder + "/haproxy.sock";
  const std::string configPath = folder + "/haproxy.cfg";
  WriteFile(configPath, HaproxyConfig(port_, backendPorts, statsSocket_));
  // -db: in the foreground, not as a daemon, so that its pid is the one to stop.
  pid_ = SpawnLogged({FindProgram("haproxy"), "-db", "-f", configPath}, folder + "/haproxy.log");
  if (pid_ <= 0 || !WaitForLoopbackPort(port_, 10000)) {
    error = "haproxy did not start: see " + folder + "/haproxy.log";
    Stop();
    return false;
  }
  return true;
}

void CHaproxy::Stop() {
  StopHelperWithin(pid_, 10000);
  pid_ = -1;
}

std::string CHaproxy::BackendStatus(std::size_t index) const {
  std::stringstream stat(AskStatsSocket(statsSocket_, "show stat\n"));
  const std::string name = "s" + std::to_string(index);
  std::string line;
  while (std::getline(stat, line)) {
    const std::vector<std::string> fields = CommaFields(line);
    if (fields.size() > kStatusColumn && fields[0] == "instances" && fields[1] == name) return fields[kStatusColumn];
  }
  return "";
}
