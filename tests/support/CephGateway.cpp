#include "tests/support/CephGateway.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "foundation/Util.h"
#include "tests/support/Spawn.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kStopGraceMs = 20000;
// A radosgw started again after a SIGKILL lingers about 20 s on SIGTERM; it
// keeps nothing that needs a clean end.
constexpr int kGatewayStopGraceMs = 3000;
constexpr int kGatewayReadyMs = 60000;
constexpr const char* kGatewayName = "client.rgw.gw";

std::string RandomText(const std::string& alphabet, std::size_t length) {
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(source)];
  return text;
}

std::string NewUuid() {
  std::string uuid = ReadFile("/proc/sys/kernel/random/uuid");
  while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  return uuid;
}

// One node: one copy of each object is enough, and CRUSH places copies on
// OSDs rather than hosts. Every path points into `folder`.
std::string ClusterConfig(const std::string& folder, const std::string& fsid, int monitorPort, int gatewayPort) {
  return "[global]\n"
         "fsid = " + fsid + "\n"
         "mon host = v2:127.0.0.1:" + std::to_string(monitorPort) + "\n"
         "mon initial members = a\n"
         "run dir = " + folder + "/run\n"
         "admin socket = " + folder + "/run/$name.asok\n"
         "pid file = " + folder + "/run/$name.pid\n"
         "log file = " + folder + "/log/$name.log\n"
         "mon cluster log file = " + folder + "/log/$cluster.$channel.log\n"
         "crash dir = " + folder + "/crash\n"
         "rgw data = " + folder + "/rgw\n"
         "keyring = " + folder + "/keyring\n"
         "osd pool default size = 1\n"
         "osd pool default min size = 1\n"
         "mon allow pool size one = true\n"
         "osd crush chooseleaf type = 0\n"
         // A test machine's disk may be fuller than a monitor likes; the
         // monitor would stop at 5 % free.
         "mon data avail warn = 1\n"
         "mon data avail crit = 0\n"
         "[mon]\n"
         "mon data = " + folder + "/mon\n"
         "[osd]\n"
         "osd data = " + folder + "/osd\n"
         "osd objectstore = memstore\n"
         "memstore device bytes = 4294967296\n"  // a cap: memory is taken only as objects come
         "keyring = " + folder + "/osd/keyring\n"
         "[" + kGatewayName + "]\n"
         // Without tcp_nodelay the gateway's small answers wait on the
         // client's delayed acknowledgement: 40 ms for each read of a chunk.
         "rgw frontends = beast endpoint=127.0.0.1:" + std::to_string(gatewayPort) + " tcp_nodelay=1\n";
}

}  // namespace

bool CCephGateway::Available() {
  for (const char* program : {"ceph", "ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "ceph-authtool", "monmaptool"})
    if (FindProgram(program).empty()) return false;
  return true;
}

bool CCephGateway::Tool(const std::vector<std::string>& args, std::string& error, int timeoutMs) {
  std::vector<std::string> command = {args.front(), "-c", Path("ceph.conf")};
  command.insert(command.end(), args.begin() + 1, args.end());
  if (RunLogged(command, Path("log/tools.log"), timeoutMs) == 0) return true;
  error = args.front() + " " + (args.size() > 1 ? args[1] : "") + " failed: see " + Path("log/tools.log");
  return false;
}

bool CCephGateway::WriteConfig(std::string& error) {
  for (const char* sub : {"", "/run", "/log", "/mon", "/osd", "/crash", "/rgw"}) {
    if (mkdir((folder_ + sub).c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot make " + folder_ + sub;
      return false;
    }
  }
  fsid_ = NewUuid();
  monitorPort_ = FreeLoopbackPort();
  port_ = FreeLoopbackPort();
  if (fsid_.empty() || monitorPort_ == 0 || port_ == 0) {
    error = "no fsid or no free port";
    return false;
  }
  WriteFile(Path("ceph.conf"), ClusterConfig(folder_, fsid_, monitorPort_, port_));
  return true;
}

// The monitor's, the administrator's, the gateway's keys in one keyring; the
// OSD's in its data folder as well, where its --mkfs looks for it.
bool CCephGateway::MakeKeyrings(std::string& error) {
  const std::string keyring = Path("keyring");
  const std::string osdKeyring = Path("osd/keyring");
  return Tool({"ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"}, error) &&
         Tool({"ceph-authtool", keyring, "--gen-key", "-n", "client.admin", "--cap", "mon", "allow *", "--cap", "osd",
               "allow *", "--cap", "mgr", "allow *"}, error) &&
         Tool({"ceph-authtool", keyring, "--gen-key", "-n", kGatewayName, "--cap", "mon", "allow rw", "--cap", "osd",
               "allow rwx"}, error) &&
         Tool({"ceph-authtool", "--create-keyring", osdKeyring, "--gen-key", "-n", "osd.0", "--cap", "mon",
               "allow profile osd", "--cap", "osd", "allow *"}, error) &&
         Tool({"ceph-authtool", keyring, "--import-keyring", osdKeyring}, error);
}

bool CCephGateway::StartMonitor(std::string& error) {
  const std::string monmap = Path("monmap");
  if (!Tool({"monmaptool", "--create", "--addv", "a", "[v2:127.0.0.1:" + std::to_string(monitorPort_) + "]",
             "--fsid", fsid_, monmap}, error) ||
      !Tool({"ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap, "--keyring", Path("keyring")}, error)) {
    return false;
  }
  monitor_ = SpawnLogged({"ceph-mon", "-c", Path("ceph.conf"), "-f", "-i", "a"}, Path("log/mon.out"));
  if (monitor_ <= 0 || !WaitForLoopbackPort(monitorPort_, 30000)) {
    error = "ceph-mon did not start: see " + Path("log");
    return false;
  }
  return true;
}

// Registers OSD 0 with the monitor (which waits until it forms a quorum),
// formats its store without asking the monitor for config, and runs it.
bool CCephGateway::StartOsd(std::string& error) {
  const std::string uuid = NewUuid();
  if (!Tool({"ceph", "--connect-timeout", "30", "osd", "new", uuid, "0"}, error) ||
      !Tool({"ceph-osd", "-i", "0", "--mkfs", "--osd-uuid", uuid, "--no-mon-config"}, error)) {
    return false;
  }
  osd_ = SpawnLogged({"ceph-osd", "-c", Path("ceph.conf"), "-f", "-i", "0"}, Path("log/osd.out"));
  if (osd_ <= 0) error = "ceph-osd did not start";
  return osd_ > 0;
}

bool CCephGateway::CreateUser(std::string& error) {
  keys_.accessKey = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 20);
  keys_.secretKey = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 40);
  // radosgw-admin waits for the OSD to come up before it can write the user.
  return Tool({"radosgw-admin", "user", "create", "--uid=vessa", "--display-name=vessa",
               "--access-key=" + keys_.accessKey, "--secret-key=" + keys_.secretKey}, error, 120000);
}

bool CCephGateway::RestartGateway(std::string& error) {
  KillGateway();
  gateway_ = SpawnLogged({"radosgw", "-c", Path("ceph.conf"), "-f", "-n", kGatewayName}, Path("log/rgw.out"));
  if (gateway_ <= 0 || !WaitForLoopbackPort(port_, kGatewayReadyMs)) {
    error = "radosgw does not answer on port " + std::to_string(port_) + ": see " + Path("log");
    return false;
  }
  return true;
}

// The first object in a new bucket creates the data pool (seconds); tests
// should not pay that inside their own time bounds.
bool CCephGateway::WarmUp(std::string& error) {
  CS3Client client({Endpoint(), "warm-up"}, keys_);
  static const unsigned char kByte[1] = {'w'};
  std::string md5;
  CUtil::Md5Hex(kByte, sizeof kByte, md5);
  // The port opens before the gateway has its zone ready: it may fail at
  // first (no answer, 5xx); a refusal (4xx) will not change.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatewayReadyMs);
  S3Answer answer = client.CreateBucket();
  while ((answer.status == 0 || answer.status >= 500) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer = client.CreateBucket();
  }
  if (answer.Ok()) answer = client.Put("w", kByte, md5);
  if (answer.Ok()) answer = client.Delete("w");
  if (!answer.Ok()) error = "the gateway's warm-up failed: " + std::to_string(answer.status) + " " + answer.error;
  return answer.Ok();
}

bool CCephGateway::Start(const std::string& folder, std::string& error) {
  Stop();
  folder_ = folder;
  const bool started = WriteConfig(error) && MakeKeyrings(error) && StartMonitor(error) && StartOsd(error) &&
                       CreateUser(error) && RestartGateway(error) && WarmUp(error);
  if (!started) Stop();
  return started;
}

void CCephGateway::KillGateway() {
  if (gateway_ <= 0) return;
  kill(gateway_, SIGKILL);
  int status = 0;
  waitpid(gateway_, &status, 0);
  gateway_ = -1;
}

void CCephGateway::Stop() {
  StopHelperWithin(gateway_, kGatewayStopGraceMs);
  gateway_ = -1;
  for (pid_t* daemon : {&osd_, &monitor_}) {
    StopHelperWithin(*daemon, kStopGraceMs);
    *daemon = -1;
  }
}
