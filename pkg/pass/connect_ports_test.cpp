// The ports a pass process may reach: a port read wrongly is a pass that
// cannot connect once confined, or one that may connect where it should not.
#include "pkg/pass/connect_ports.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaryn::pass {
namespace {

using ::testing::ElementsAreArray;

TEST(ConnectPortsTest, AddressPortReadsThePortOrFallsBack) {
  struct Case {
    const char* address;
    std::uint16_t fallback;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"https://mgmt.example/api", 443, 443},
      {"https://mgmt.example:8443/api", 443, 8443},
      // A password's colon is no port.
      {"https://user:pw@mgmt.example/api", 443, 443},
      {"https://user:pw@mgmt.example:9443/api", 443, 9443},
      {"https://mgmt.example:8443?q=1", 443, 8443},
      {"https://mgmt.example:8443#frag", 443, 8443},
      {"127.0.0.1:31056", 0, 31056},
      {"[::1]:8080", 0, 8080},
      // An IPv6 address's colons are no port either.
      {"http://[fe80::1]/", 80, 80},
      {"[::1]", 7, 7},
      {"[::1", 7, 7},
      {"host:", 5, 5},
      {"host:0", 5, 5},
      {"host:65535", 5, 65535},
      {"host:65536", 5, 5},
      {"host:12ab", 5, 5},
      {"host:-1", 5, 5},
      {"", 9, 9},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace tells which address failed.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressPort(c.address, c.fallback), c.want);
  }
}

TEST(ConnectPortsTest, PassConnectPortsAreTheServersTheShieldsAndTheProxiesOnce) {
  struct Case {
    const char* name;
    std::string url;
    std::string shield;
    std::vector<std::string> proxies;
    // In ascending order without duplicates, as the matcher compares position and length too.
    std::vector<std::uint16_t> want;
  };
  // In the proxy row the url gives 443, the shield 31056 and the proxies 3128 and 1080, which sort
  // to 443, 1080, 3128, 31056. The unix address is cut at its first slash to "unix:", has no
  // digits after the colon, falls back to 0 and is dropped, leaving 443.
  const Case cases[] = {
      {"https default", "https://mgmt.example/api", "127.0.0.1:31056", {}, {443, 31056}},
      {"http default", "http://mgmt.example/api", "127.0.0.1:31056", {}, {80, 31056}},
      {"no scheme is https", "mgmt.example", "127.0.0.1:31056", {}, {443, 31056}},
      {"proxies, with and without a port",
       "https://mgmt.example",
       "127.0.0.1:31056",
       {"http://proxy.local:3128", "socks5://proxy.local"},
       {443, 1080, 3128, 31056}},
      {"the same port once", "https://mgmt.example:31056", "127.0.0.1:31056", {"proxy:31056"}, {31056}},
      {"a shield without a port adds nothing", "https://mgmt.example", "unix:/run/shield.sock", {}, {443}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(PassConnectPorts(c.url, c.shield, c.proxies), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace tessaryn::pass
