#include "pkg/bridge/remote/request.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// A value must not end the header line or the cookie pair early.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c != 0x7f && c != ';'; }

bool CookieIsSafe(const g::Cookie& c) {
  if (c.Name.empty()) return false;
  for (unsigned char ch : c.Name) {
    if (!IsCookieNameByte(ch)) return false;
  }
  for (unsigned char ch : c.Value) {
    if (!IsCookieValueByte(ch)) return false;
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// Top-level members of a JSON object answer; a missing document is an empty
// object for the judgement.
nlohmann::json ParseAnswer(std::string_view body) {
  return nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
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

errs::Result<std::string> DeviceTokenURL(std::string_view domain, std::string_view query) {
  // Domain's own query and fragment go before the API path is put behind its
  // path; neither can stand in the authority, so the first '?' or '#' ends
  // the path.
  std::string address(domain.substr(0, domain.find_first_of("?#")));
  address.append(kDeviceTokenPath);
  // curl would read "https:///api/..." as the host "api".
  if (auto scheme = address.find("://"); scheme != std::string::npos && address[scheme + 3] == '/') {
    return errs::Fail(errs::Error::New("no host in request URL"));
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return errs::Fail(errs::Error::New("out of memory"));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    if (rc == CURLUE_NO_HOST || address.starts_with('/')) return errs::Fail(errs::Error::New("no host in request URL"));
    return errs::Fail(errs::Error::New(fmt::format("malformed request address: {}", curl_url_strerror(rc))));
  }
  char* rawHost = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK || rawHost == nullptr || rawHost[0] == '\0') {
    curl_free(rawHost);
    return errs::Fail(errs::Error::New("no host in request URL"));
  }
  curl_free(rawHost);
  // The query is appended as it is: curl's URL writer would re-case its
  // percent escapes.
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
    return errs::Fail(errs::Error::New(fmt::format("malformed request address: {}", curl_url_strerror(rc))));
  }
  std::unique_ptr<char, CurlStrDeleter> owned(raw);
  std::string out(raw);
  out.push_back('?');
  out.append(query);
  return out;
}

std::vector<std::string> SessionHeaders(const g::ParentProcCtx& ctx, std::string_view storedToken) {
  if (ctx.IsLogin && !ctx.Cookies.empty()) {
    // name -> value in first-seen order; a later cookie of a name replaces
    // the value in place.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const g::Cookie& c : ctx.Cookies) {
      if (!CookieIsSafe(c)) {
        log::API().Errorf("drop cookie [{}]: its name or value holds a byte a cookie header cannot carry",
                          logsafe::Contain(c.Name, kCookieNameLogLimit));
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

bool IsErrorResponse(long status, std::string_view contentType, std::string_view body,
                     const logsafe::Secrets& secrets) {
  if (contentType.find("application/json") != std::string_view::npos) {
    const nlohmann::json doc = ParseAnswer(body);
    // Success needs the number 0 exactly; 1.0, 2.5 or an integer too large
    // for 64 bits are codes other than 0. A missing code, or one that is not
    // a number, counts as 0.
    bool codeIsZero = true;
    std::string code = "0";
    std::string message;
    std::string action;
    if (doc.is_object()) {
      if (auto it = doc.find("code"); it != doc.end() && it->is_number()) {
        codeIsZero = it->is_number_float() ? it->get<double>() == 0.0 : it->get<std::uint64_t>() == 0;
        // The number as the parser read it: an integer in decimal, any other
        // number in its shortest exact form ("1.0", "2.5", "1e+20").
        code = it->dump();
      }
      if (auto it = doc.find("message"); it != doc.end() && it->is_string()) message = it->get<std::string>();
      if (auto it = doc.find("action"); it != doc.end() && it->is_string()) action = it->get<std::string>();
    }
    if (status == 200 && codeIsZero) return false;
    log::API().Errorf("error status code: {}, body code: {}, action: {}, msg: {}", status, code,
                      logsafe::Contain(action, logsafe::kDefaultLimit, secrets),
                      logsafe::Contain(message, logsafe::kDefaultLimit, secrets));
    return true;
  }
  if (contentType.find("text/plain") != std::string_view::npos) {
    log::API().Errorf("error status code: {}, body: {}", status,
                      logsafe::Contain(body, logsafe::kDefaultLimit, secrets));
    return true;
  }
  return status != 200;
}

errs::Result<std::string> ReadToken(std::string_view body) {
  const nlohmann::json doc = ParseAnswer(body);
  if (doc.is_discarded()) return errs::Fail(errs::Error::New("answer is not a JSON document"));
  if (!doc.is_object()) return errs::Fail(errs::Error::New("member \"data\" not found"));
  auto it = doc.find("data");
  if (it == doc.end()) return errs::Fail(errs::Error::New("member \"data\" not found"));
  if (!it->is_string()) return errs::Fail(errs::Error::New("member \"data\" is not a string"));
  return it->get<std::string>();
}

}  // namespace tessaryn::remote
