// Where a pass process may connect: the ports its input and its
// environment name, for confine::RestrictConnect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::pass {

// The TCP ports a pass may connect to: the request's address's (443 for
// https, 80 for http, when it names none), the shield agent's, and each
// proxy's (1080 when it names none). An address without a usable port adds
// its default or nothing.
[[nodiscard]] std::vector<std::uint16_t> PassConnectPorts(std::string_view url, std::string_view shieldTarget,
                                                          const std::vector<std::string>& proxies);
// The port `address` ("scheme://user@host:port/path", "host:port",
// "[::1]:port") names, or `fallback`.
[[nodiscard]] std::uint16_t AddressPort(std::string_view address, std::uint16_t fallback);
// The proxies of the environment curl may use (https_proxy, HTTPS_PROXY,
// http_proxy, all_proxy, ALL_PROXY), as set.
[[nodiscard]] std::vector<std::string> ProxyAddresses();

}  // namespace tessaryn::pass
