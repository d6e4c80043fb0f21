#include "platform/SystemProxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

ProxyUrl ParseProxyUrl(std::string url) {
  ProxyUrl proxy;
  proxy.scheme = "http";
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    proxy.scheme = url.substr(0, scheme);
    std::transform(proxy.scheme.begin(), proxy.scheme.end(), proxy.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.erase(0, scheme + 3);
  }
  if (const auto path = url.find('/'); path != std::string::npos) url.erase(path);
  if (const auto at = url.rfind('@'); at != std::string::npos) {
    const std::string userInfo = url.substr(0, at);
    const auto colon = userInfo.find(':');
    proxy.user = userInfo.substr(0, colon);
    if (colon != std::string::npos) proxy.password = userInfo.substr(colon + 1);
    url.erase(0, at + 1);
  }
  proxy.address = url;
  return proxy;
}

}  // namespace

bool SystemProxy(ProxyUrl& proxy) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    ProxyUrl parsed = ParseProxyUrl(value);
    if (parsed.address.empty()) continue;
    proxy = parsed;
    return true;
  }
  return false;
}

bool SystemProxy(std::string& address) {
  ProxyUrl proxy;
  if (!SystemProxy(proxy)) return false;
  address = proxy.address;
  return true;
}

}  // namespace platform
