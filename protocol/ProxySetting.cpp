/*
 * Turns the dialog's proxy choice into a proxy and then into libcurl options. ConfiguredProxy
 * reads the setting, ResolveProxy picks the fixed proxy of the HTTP, SOCKS4 or SOCKS5 modes or the
 * system's proxy in browser-settings mode, and ApplyCurlProxy sets a handle from that result,
 * using the call's URL to choose SOCKS4 or SOCKS4a.
 */
#include "protocol/ProxySetting.h"

#include <curl/curl.h>

#include <map>

#include "foundation/Config.h"
#include "foundation/Util.h"
#include "platform/HostNames.h"
#include "platform/SystemProxy.h"

namespace {

// The mode is held as local text; the name is written here in UTF-8.
bool IsBrowserSettingsMode(const std::string& mode) {
  // Converted on each call to match the mode as the configuration holds it; the same name in
  // another encoding resolves to no proxy.
  std::string name = "浏览器设置";
  CUtil::Utf8ToAnsi(name);
  return mode == name;
}

ProxyKind KindOfScheme(const std::string& scheme) {
  // Matched exactly, case included; an unknown scheme gives kNone, which ResolveProxy turns into a
  // direct connection.
  static const std::map<std::string, ProxyKind> kinds = {
      {"http", ProxyKind::kHttp},       {"https", ProxyKind::kHttps},    {"socks4", ProxyKind::kSocks4},
      {"socks4a", ProxyKind::kSocks4a}, {"socks5", ProxyKind::kSocks5}, {"socks5h", ProxyKind::kSocks5Hostname},
  };
  const auto found = kinds.find(scheme);
  return found == kinds.end() ? ProxyKind::kNone : found->second;
}

// Empty when libcurl cannot parse the URL or finds no host.
std::string HostOfUrl(const std::string& url) {
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

long CurlType(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kHttps: return CURLPROXY_HTTPS;
    case ProxyKind::kSocks4: return CURLPROXY_SOCKS4;
    case ProxyKind::kSocks4a: return CURLPROXY_SOCKS4A;
    case ProxyKind::kSocks5: return CURLPROXY_SOCKS5;
    case ProxyKind::kSocks5Hostname: return CURLPROXY_SOCKS5_HOSTNAME;
    default: return CURLPROXY_HTTP;
  }
}

}  // namespace

ProxySetting ConfiguredProxy(const CConfig& config) {
  // An unticked box gives an empty mode, which resolves to no proxy, though the address and
  // credentials are still copied.
  const std::string mode = config.GetProxyFlag() ? config.Get(CConfig::kProxyType) : std::string();
  return ProxySetting{mode, config.Get(CConfig::kProxyAddr), config.Get(CConfig::kProxyUser),
                      config.Get(CConfig::kProxyPasswd)};
}

ResolvedProxy ResolveProxy(const ProxySetting& setting) {
  const ProxyKind chosen = setting.mode == "HTTP"     ? ProxyKind::kHttp
                           : setting.mode == "SOCKS4" ? ProxyKind::kSocks4
                           : setting.mode == "SOCKS5" ? ProxyKind::kSocks5
                                                      : ProxyKind::kNone;
  if (chosen != ProxyKind::kNone) return ResolvedProxy{chosen, setting.address, setting.user, setting.password};
  platform::ProxyUrl system;
  if (!IsBrowserSettingsMode(setting.mode) || !platform::SystemProxy(system)) return ResolvedProxy{};
  const ProxyKind kind = KindOfScheme(system.scheme);
  if (kind == ProxyKind::kNone) return ResolvedProxy{};
  return ResolvedProxy{kind, system.address, system.user, system.password};
}

void ApplyCurlProxy(void* handle, const ProxySetting& setting, const std::string& url) {
  CURL* curl = static_cast<CURL*>(handle);
  ResolvedProxy proxy = ResolveProxy(setting);
  if (proxy.kind == ProxyKind::kNone) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
    return;
  }
  // SOCKS4 carries only an IPv4 address, so for a host this machine cannot resolve the proxy is
  // switched to SOCKS4a, which hands the name to the proxy.
  if (proxy.kind == ProxyKind::kSocks4 && !platform::ResolvesHere(HostOfUrl(url))) proxy.kind = ProxyKind::kSocks4a;
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, CurlType(proxy.kind));
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.address.c_str());
  // Credentials are set only when a user is given; a password alone is not sent.
  if (!proxy.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
}
