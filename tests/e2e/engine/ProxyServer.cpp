/*
 * Runs one real proxy program as a child on a loopback port it picks itself. Start chooses the
 * port, writes the program's configuration into the object's temporary folder and waits until the
 * port takes connections; Address and Log read what Start left behind, so both only mean something
 * after it has been called.
 */
#include "tests/e2e/engine/ProxyServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back; the
// socket is closed again so that the proxy can bind the port. Returns 0 when the bind or the
// lookup fails.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Tries up to 100 connections, 50 ms apart, so a proxy gets about five seconds to start listening.
bool Accepting(int port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Only checks that the path exists and is executable, so a missing package is reported before
// anything is launched.
bool Installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

}  // namespace

ProxyServer::ProxyServer(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)), dir_("vessa-proxy") {
  // tinyproxy and dante drop root's privileges: their files must be open to all.
  ::chmod(dir_.path().c_str(), 0777);
}

ProxyServer::~ProxyServer() = default;  // the child gets SIGTERM

bool ProxyServer::Start(std::string& why) {
  // port_ is set before anything else because both the configuration and Address() are built from
  // it.
  port_ = FreeLoopbackPort();
  const std::string port = std::to_string(port_);
  const std::string log = dir_ / "proxy.log";
  bool started = false;
  std::string program;
  switch (kind_) {
    case Kind::kTinyproxy:
      program = "/usr/bin/tinyproxy";
      WriteFile(dir_ / "tinyproxy.conf", "Port " + port + "\nListen 127.0.0.1\nBind " + kProxyOutAddress +
                                             "\nAllow 127.0.0.1\nTimeout 600\nLogFile \"" + log +
                                             "\"\nLogLevel Info\nMaxClients 100\nDisableViaHeader Yes\n" +
                                             (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : ""));
      started = Installed(program) && program_.StartToFile(program, {"-d", "-c", dir_ / "tinyproxy.conf"}, {},
                                                           dir_ / "output.txt");
      break;
    case Kind::kMicrosocks: {
      program = "/usr/bin/microsocks";
      std::vector<std::string> args = {"-i", "127.0.0.1", "-p", port, "-b", kProxyOutAddress};
      // The user and password flags are added only for a non-empty user, so an empty password
      // alone asks for no authentication.
      if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", password_});
      // microsocks gets no log option: its own output is the log that Log() reads.
      started = Installed(program) && program_.StartToFile(program, args, {}, log);
      break;
    }
    case Kind::kDante:
      program = "/usr/sbin/danted";
      WriteFile(dir_ / "danted.conf",
                "logoutput: " + log + "\ninternal: 127.0.0.1 port = " + port + "\nexternal: " + kProxyOutAddress +
                    "\nclientmethod: none\nsocksmethod: none\n" +
                    (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "") +
                    "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect\n}\n"
                    "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n  log: connect\n}\n");
      started = Installed(program) && program_.StartToFile(program, {"-f", dir_ / "danted.conf", "-N", "1"}, {},
                                                           dir_ / "output.txt");
      break;
  }
  if (!started) {
    why = program + " is not installed or does not start";
    return false;
  }
  // A program that starts but never listens is reported with what it printed, which helps when its
  // configuration is rejected.
  if (!Accepting(port_)) {
    why = program + " does not accept connections on " + Address() + ": " + ReadFile(dir_ / "output.txt");
    return false;
  }
  return true;
}

std::string ProxyServer::Log() const { return ReadFile(dir_ / "proxy.log"); }
