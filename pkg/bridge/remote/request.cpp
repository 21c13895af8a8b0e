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
#include "pkg/bridge/remote/remote.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {
namespace {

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

errs::Result<std::string> CheckedURL(std::string_view full) {
  // The query is ours (query-escaped); what stands before it came from
  // Domain and is left to curl's parser.
  const std::size_t queryAt = full.find('?');
  const std::string_view query = queryAt == std::string_view::npos ? std::string_view() : full.substr(queryAt + 1);
  const std::string address(full.substr(0, queryAt));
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

std::string HostOf(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return {};
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStrDeleter> owned(raw);
  return raw;
}

std::string DescribeAnswer(const AnswerFacts& facts, const logsafe::Secrets& secrets) {
  if (!facts.answered) return {};
  std::string out = fmt::format("HTTP {}, ", facts.status);
  if (facts.contentType.empty()) {
    out += "no content type";
  } else {
    out += "content type " + logsafe::Contain(facts.contentType, kAnswerFactLogLimit, secrets);
  }
  if (!facts.redirectTo.empty()) {
    out += ", a redirect to " + logsafe::Contain(facts.redirectTo, kAnswerFactLogLimit, secrets) + ", not followed";
  }
  return out;
}

bool IsErrorResponse(long status, std::string_view contentType, const logsafe::Outside& body) {
  if (contentType.find("application/json") != std::string_view::npos) {
    const nlohmann::json doc = ParseAnswer(body.Raw());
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
                      body.Derived(std::move(action)), body.Derived(std::move(message)));
    return true;
  }
  if (contentType.find("text/plain") != std::string_view::npos) {
    log::API().Errorf("error status code: {}, body: {}", status, body);
    return true;
  }
  return status != 200;
}

errs::Result<std::string> ReadToken(const logsafe::Outside& body) {
  const nlohmann::json doc = ParseAnswer(body.Raw());
  if (doc.is_discarded()) return errs::Fail(errs::Error::New("answer is not a JSON document"));
  if (!doc.is_object()) return errs::Fail(errs::Error::New("member \"data\" not found"));
  auto it = doc.find("data");
  if (it == doc.end()) return errs::Fail(errs::Error::New("member \"data\" not found"));
  if (!it->is_string()) return errs::Fail(errs::Error::New("member \"data\" is not a string"));
  return it->get<std::string>();
}

}  // namespace tessaryn::remote
