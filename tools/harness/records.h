// The records a parent sends, as JSON text: one builder for the end-to-end
// tests, the benchmarks and the kit's hwd-parent, so the session's and the
// company's layout is written down once outside the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaryn::harness {

// One cookie of a session, with the attributes the client sends.
struct CookieRecord {
  std::string name = "SESSION";
  std::string value;
  std::string domain;  // the cookie's Domain attribute
};

// Event 5 (UpdateUserToken): what the client sends at sign-in and sign-out.
struct SessionRecord {
  std::string domain;  // the management server's address, as the client writes it
  std::string deviceId;
  std::string version = "5.2.0";
  std::int64_t build = 1234;
  bool logout = false;
  std::vector<CookieRecord> cookies;
};

// Event 7 (CompanyInfo): the company's settings, trusting `caPems`.
struct CompanyRecord {
  std::string code = "acme";
  std::string name = "Acme";
  std::string domain = "acme.example";
  std::vector<std::string> caPems;
  bool enableSelfSignedCA = true;
};

// JSON text of the record: keys in the client's order, texts escaped.
[[nodiscard]] std::string SessionJson(const SessionRecord& session);
[[nodiscard]] std::string CompanyInfoJson(const CompanyRecord& company);

}  // namespace tessaryn::harness
