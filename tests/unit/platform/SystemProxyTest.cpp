/*
 * Checks SystemProxy against the proxy environment variables. Each case clears the six names and
 * then sets its own values. Both overloads are checked: one fills a ProxyUrl with scheme, user,
 * password and host:port, and the other gives only the address. Both must agree on whether a proxy
 * was found.
 */
#include "platform/SystemProxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// The six names each case clears, so only that case's own settings are seen.
constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The first set variable wins; its scheme (a SOCKS proxy stays one) and
// credentials are kept.
TEST(SystemProxyTest, ReadsTheFirstSetVariableWithItsScheme) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    bool found;
    platform::ProxyUrl expected;
  };
  // An empty value counts as unset, and a value without a scheme is read as http. A trailing slash
  // is dropped and an upper-case scheme is lowered. The user ends at the first colon, so "u:p:w"
  // gives user u and password p:w.
  const Case cases[] = {
      {{}, false, {}},
      {{{"http_proxy", ""}, {"all_proxy", ""}}, false, {}},
      {{{"http_proxy", "proxy:8080"}}, true, {"http", "", "", "proxy:8080"}},
      {{{"http_proxy", "http://proxy.lan:3128/"}}, true, {"http", "", "", "proxy.lan:3128"}},
      {{{"http_proxy", "http://user:pw@proxy:3128"}}, true, {"http", "user", "pw", "proxy:3128"}},
      {{{"HTTP_PROXY", "HTTP://upper:80"}}, true, {"http", "", "", "upper:80"}},
      {{{"http_proxy", ""}, {"all_proxy", "socks5://all:1080"}}, true, {"socks5", "", "", "all:1080"}},
      {{{"ALL_PROXY", "socks5h://u:p:w@far:1080"}}, true, {"socks5h", "u", "p:w", "far:1080"}},
      {{{"https_proxy", "socks4a://s4:1080"}, {"all_proxy", "socks5://all:1080"}}, true, {"socks4a", "", "", "s4:1080"}},
      {{{"http_proxy", "first:1"}, {"HTTP_PROXY", "second:2"}, {"all_proxy", "third:3"}},
       true,
       {"http", "", "", "first:1"}},
      {{{"http_proxy", "proxyhost"}}, true, {"http", "", "", "proxyhost"}},
  };
  for (const Case& c : cases) {
    // setenv values outlive the case, so every name is cleared first.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : c.set) setenv(name, value, 1);
    platform::ProxyUrl proxy;
    EXPECT_EQ(platform::SystemProxy(proxy), c.found) << c.expected.address;
    EXPECT_EQ(proxy.scheme, c.expected.scheme) << c.expected.address;
    EXPECT_EQ(proxy.user, c.expected.user) << c.expected.address;
    EXPECT_EQ(proxy.password, c.expected.password) << c.expected.address;
    EXPECT_EQ(proxy.address, c.expected.address);
    std::string address;
    EXPECT_EQ(platform::SystemProxy(address), c.found);
    EXPECT_EQ(address, c.expected.address);
  }
  // Cleared again so later tests in the same process see no proxy.
  for (const char* name : kNames) unsetenv(name);
}

}  // namespace
