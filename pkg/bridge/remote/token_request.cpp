#include "pkg/bridge/remote/token_request.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/constants.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// A cookie name is an HTTP token: visible ASCII without separators.
bool IsCookieNameByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// A value must not end the header line or the cookie pair early.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c != 0x7f && c != ';'; }

bool CookieIsSafe(const g::Cookie& c) {
  if (c.Name.empty()) return false;
  return std::ranges::all_of(c.Name, [](unsigned char ch) { return IsCookieNameByte(ch); }) &&
         std::ranges::all_of(c.Value, [](unsigned char ch) { return IsCookieValueByte(ch); });
}

bool HasControlByte(std::string_view s) {
  return std::ranges::any_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string Base64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (const std::size_t rest = s.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string CommonParams(const g::ParentProcCtx& ctx, const helper::HostFacts& facts) {
  // The version is escaped like the host facts, so a version text cannot add
  // parameters; a normal version (digits, letters, dots, dashes) is unchanged.
  return fmt::format("app_version={}&build_number={}&os=Linux&os_version={}&brand={}&model={}",
                     QueryEscape(ctx.TessarynVersion), ctx.TessarynBuild, QueryEscape(facts.osPrettyName),
                     QueryEscape(facts.manufacturer), QueryEscape(facts.deviceName));
}

std::string DeviceTokenAddress(std::string_view domain, std::string_view query) {
  // Domain's own query and fragment go before the API path is put behind its
  // path; neither can stand in the authority, so the first '?' or '#' ends
  // the path.
  std::string address(domain.substr(0, domain.find_first_of("?#")));
  address.append(kDeviceTokenPath);
  address.push_back('?');
  address.append(query);
  return address;
}

std::vector<std::string> SessionHeaders(const g::ParentProcCtx& ctx, std::string_view storedToken) {
  if (ctx.IsLogin && !ctx.Cookies.empty()) {
    // name -> value in first-seen order; a later cookie of a name replaces
    // the value in place.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const g::Cookie& c : ctx.Cookies) {
      if (!CookieIsSafe(c)) {
        log::API().Errorf("drop cookie [{}]: its name or value holds a byte a cookie header cannot carry",
                          logsafe::Outside(c.Name, logsafe::kNameLimit));
        continue;
      }
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == c.Name; });
      if (it != pairs.end()) {
        it->second = c.Value;
      } else {
        pairs.emplace_back(c.Name, c.Value);
      }
    }
    if (pairs.empty()) return {};
    std::string line = "Cookie: ";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) line += "; ";
      line.append(pairs[i].first).append("=").append(pairs[i].second);
    }
    return {std::move(line)};
  }
  if (storedToken.empty() || HasControlByte(storedToken)) {
    if (!storedToken.empty()) log::API().Errorf("stored device token holds a control character; sent empty");
    // "Name;" is how curl sends a header with an empty value.
    return {"Device-Token;"};
  }
  return {"Device-Token: " + std::string(storedToken)};
}

std::vector<std::string> URLCredentialForms(std::string_view domain) {
  const std::size_t scheme = domain.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = domain.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userInfo = authority.substr(0, at);
  const std::size_t colon = userInfo.find(':');
  const std::string_view user = userInfo.substr(0, colon);
  const std::string_view password = colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
  const std::string decodedUser = PercentDecode(user);
  const std::string decodedPassword = PercentDecode(password);
  const std::string decodedPair = decodedUser + ":" + decodedPassword;
  return {std::string(password), decodedPassword, std::string(userInfo), decodedPair, Base64(decodedPair)};
}

TokenRequest NewTokenRequest(const g::ParentProcCtx& ctx, const helper::HostFacts& facts,
                             std::string_view storedToken) {
  TokenRequest request;
  request.url = DeviceTokenAddress(ctx.Domain, CommonParams(ctx, facts));
  request.headers.emplace_back("Content-Type: application/json");
  for (std::string& line : SessionHeaders(ctx, storedToken)) request.headers.push_back(std::move(line));
  // What this request sends is a secret of every line of its pass, whatever
  // session the store holds by the time a line is written.
  std::vector<std::string> secrets = URLCredentialForms(ctx.Domain);
  if (ctx.IsLogin && !ctx.Cookies.empty()) {
    for (const g::Cookie& c : ctx.Cookies) secrets.push_back(c.Value);
  } else if (!storedToken.empty()) {
    secrets.emplace_back(storedToken);
  }
  request.secrets = logsafe::Secrets(std::move(secrets));
  return request;
}

bool NamesNoHost(std::string_view url) {
  const std::string_view address = url.substr(0, url.find('?'));
  if (address.empty() || address.starts_with('/')) return true;
  const std::size_t scheme = address.find("://");
  return scheme != std::string_view::npos && (scheme + 3 == address.size() || address[scheme + 3] == '/');
}

}  // namespace tessaryn::remote
