#pragma once
// The system's Internet proxy setting: on Linux, the proxy environment values.
#include <string>

namespace platform {

// A proxy URL taken apart: "socks5h://user:secret@host:1080/" gives scheme
// "socks5h" (lower case; "http" when the URL names none), user "user",
// password "secret", address "host:1080".
struct ProxyUrl {
  std::string scheme;
  std::string user;
  std::string password;
  std::string address;
};

// The first non-empty of http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY,
// all_proxy and ALL_PROXY. False when none is set, meaning "connect
// directly".
bool SystemProxy(ProxyUrl& proxy);

// The same, reduced to "host:port".
bool SystemProxy(std::string& address);

}  // namespace platform
