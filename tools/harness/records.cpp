/*
 * Builds the JSON text of session and company records from fixed layouts, so the keys come out in
 * the order written here. Text values go through the JSON serializer first, while numbers and
 * flags are formatted directly.
 */
#include "tools/harness/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tessaryn::harness {

namespace {

// The result carries its own surrounding quotes, so the layouts put none around it. Text that is
// not valid UTF-8 makes dump() throw.
std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

std::string SessionJson(const SessionRecord& session) {
  std::string cookies;
  for (const auto& c : session.cookies) {
    // Empty only before the first cookie, so two cookies are parted by one comma and none leaves
    // "Cookie":[].
    if (!cookies.empty()) cookies += ',';
    cookies += fmt::format(
        R"({{"Name":{},"Value":{},"Path":"/","Domain":{},"Expires":0,"MaxAge":0,"Secure":true,"HttpOnly":true,)"
        R"("SameSite":3}})",
        Quoted(c.name), Quoted(c.value), Quoted(c.domain));
  }
  return fmt::format(R"({{"Domain":{},"DeviceId":{},"Version":{},"Build":{},"Logout":{},"Cookie":[{}]}})",
                     Quoted(session.domain), Quoted(session.deviceId), Quoted(session.version), session.build,
                     session.logout, cookies);
}

std::string CompanyInfoJson(const CompanyRecord& company) {
  return fmt::format(R"({{"Code":{},"Name":{},"Domain":{},"SoftwarePublicKey":"","SelfSignedCA":{},)"
                     R"("EnableSoftwarePublicKey":false,"EnableSelfSignedCA":{}}})",
                     Quoted(company.code), Quoted(company.name), Quoted(company.domain),
                     nlohmann::json(company.caPems).dump(), company.enableSelfSignedCA);
}

}  // namespace tessaryn::harness
