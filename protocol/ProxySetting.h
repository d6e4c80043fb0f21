#pragma once
// The proxy choice of the options dialog, as every service client receives it
// through SetProxy, its resolution into a proxy to use, and libcurl's options
// for it. Every call of a client (authentication, back server, transmitter,
// heartbeat, update check) goes through the same proxy.
#include <string>

class CConfig;

struct ProxySetting {
  std::string mode;  // "HTTP", "SOCKS4", "SOCKS5", "浏览器设置" (local code page) or anything else: none
  std::string address;  // "host:port"
  std::string user;
  std::string password;
};

// The setting the configuration holds: its type while the "use a proxy" box
// is ticked, else none.
ProxySetting ConfiguredProxy(const CConfig& config);

enum class ProxyKind { kNone, kHttp, kHttps, kSocks4, kSocks4a, kSocks5, kSocks5Hostname };

struct ResolvedProxy {
  ProxyKind kind = ProxyKind::kNone;
  std::string address;  // "host:port"
  std::string user;
  std::string password;
};

// The proxy the setting asks for. "HTTP", "SOCKS4" and "SOCKS5" use the
// given address and credentials; browser settings take the system's proxy
// with its scheme (http, https, socks4, socks4a, socks5, socks5h) and the
// credentials in its URL. kNone for any other mode, a scheme of another
// kind, and when the system has no proxy.
ResolvedProxy ResolveProxy(const ProxySetting& setting);

// Sets the proxy options of `curl` (a CURL*) for a call to `url`: the
// setting's proxy, or none at all (never the environment's on its own). A
// SOCKS4 proxy is asked to resolve a name this machine cannot (SOCKS4a); a
// SOCKS5 proxy gets the credentials when there are any.
void ApplyCurlProxy(void* curl, const ProxySetting& setting, const std::string& url);
