#pragma once
// A real proxy server from Debian's packages, started by a test on a free
// loopback port: tinyproxy (HTTP), microsocks (SOCKS5, with or without a
// user and password) or dante (SOCKS4 and SOCKS5). Its outgoing connections
// leave from kProxyOutAddress, so a service that logs where each request
// came from shows which requests went through the proxy.
#include <string>

#include "tests/e2e/engine/ServiceProcess.h"
#include "tests/support/TempDir.h"

constexpr const char* kProxyOutAddress = "127.0.0.3";

class ProxyServer {
 public:
  enum class Kind { kTinyproxy, kMicrosocks, kDante };

  // `user` and `password` ask microsocks for them.
  explicit ProxyServer(Kind kind, std::string user = "", std::string password = "");
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // False (with the reason) when its program is missing or it does not
  // accept connections.
  bool Start(std::string& why);
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What it logged so far.
  std::string Log() const;

 private:
  Kind kind_;
  std::string user_;
  std::string password_;
  TempDir dir_;
  ChildProgram program_;
  int port_ = 0;
};
