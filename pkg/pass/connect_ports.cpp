/*
 * Turns the addresses a pass is given into the list of TCP ports it may connect to. The caller
 * hands the result of ProxyAddresses to PassConnectPorts, which runs each address through
 * AddressPort with a fallback suited to its kind. Port 0 stands for no port and is dropped before
 * the list is sorted and made unique. Unreadable ports raise no error.
 */
#include "pkg/pass/connect_ports.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tessaryn::pass {

std::uint16_t AddressPort(std::string_view address, std::uint16_t fallback) {
  const std::size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // An unclosed bracket leaves rest empty, so the next check returns the fallback.
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    if (!rest.starts_with(':')) return fallback;
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fallback;
  const std::string_view digits = rest.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Empty digits and overflow set ec; "12ab" stops early, so end falls short.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return fallback;
  return static_cast<std::uint16_t>(port);
}

std::vector<std::string> ProxyAddresses() {
  std::vector<std::string> proxies;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // An empty value would otherwise count as a proxy without a port and add 1080.
    if (value != nullptr && *value != '\0') proxies.emplace_back(value);
  }
  return proxies;
}

std::vector<std::uint16_t> PassConnectPorts(std::string_view url, std::string_view shieldTarget,
                                            const std::vector<std::string>& proxies) {
  std::vector<std::uint16_t> ports;
  const std::uint16_t web = url.starts_with("http://") ? 80 : 443;
  ports.push_back(AddressPort(url, web));
  ports.push_back(AddressPort(shieldTarget, 0));
  // curl's default port of a proxy named without one.
  for (const std::string& proxy : proxies) ports.push_back(AddressPort(proxy, 1080));
  std::erase(ports, std::uint16_t{0});
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

}  // namespace tessaryn::pass
