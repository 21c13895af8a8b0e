// End to end: the real tessaryn-hwd, driven through the parent harness, gets
// a signed-in session and registers the device token with a shield peer on
// the agent's fixed address 127.0.0.1:31056. The management server is the
// bridge's Python HTTPS test server with a CA made for this test, trusted
// through the company information.

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tessaryn-hwd/e2e_fixture.h"
#include "cmd/tessaryn-hwd/e2e_support.h"
#include "tools/harness/harness.h"

namespace tessaryn::device_token {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(60);
constexpr const char* kDeviceId = "e2e-device-7d1c";

TEST(TokenSyncEndToEnd, SignedInSessionRegistersTheTokenWithTheShield) {
  auto backends = e2e::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  const std::string& caPem = (*backends)->CaPem();
  e2e::ManagementServer& server = (*backends)->Server();

  auto agent = e2e::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  // Debug level: the bridge then logs the CA it adds, and the pass its
  // masked success line.
  ASSERT_TRUE(e2e::WaitRunning(*agent, /*debug=*/true));

  // The company's CA first, so the bridge trusts the test server. Parent
  // events are handled on two tasks: the session must not overtake it.
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, e2e::CompanyInfoJson(caPem)));
  ASSERT_TRUE(agent->WaitForLogText("append trusted ca to cert pool:", kLong)) << agent->LogText();

  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, e2e::SessionJson(server.Base(), kDeviceId)));

  // Signing in runs a pass at once; wait for this agent's registration.
  const auto got = (*backends)->WaitForRegistration(kDeviceId, kLong);
  ASSERT_TRUE(got.has_value()) << "no registration arrived\nlog:\n" << agent->LogText();

  EXPECT_EQ(got->device_token(), e2e::kServerToken);
  EXPECT_EQ(got->endpoint(), server.Base());
  EXPECT_EQ(got->app_version(), "5.2.0");
  EXPECT_EQ(got->app_build_number(), "1234");
  EXPECT_EQ(got->os(), "Linux");
  EXPECT_EQ(got->device_name(), got->device_hostname());
  EXPECT_THAT(got->self_signed_ca_pems(), ElementsAre(caPem));
  EXPECT_THAT(server.Cookies(), Contains(HasSubstr("SESSION=cookie-e2e")));

  // The success line shows the request with the token masked; the token
  // itself reaches neither log file.
  ASSERT_TRUE(agent->WaitForLogText("success to invoke RegisterAppContext service: ", kLong)) << agent->LogText();
  EXPECT_THAT(agent->LogText(), HasSubstr(R"(device_token: "******")"));
  EXPECT_THAT(agent->LogText(), Not(HasSubstr(e2e::kServerToken)));
  EXPECT_THAT(agent->CaptureText(), Not(HasSubstr(e2e::kServerToken)));
}

// Outside text reaching the real log: an error page that echoes the request
// (cookies included), forges a line and runs to 300 KB; a shield message that
// does the same; a private key pasted among the company's CAs; a password in
// Domain. The log gets no forged line, no long line and no secret.
TEST(TokenSyncEndToEnd, ForeignTextIsContainedInTheLog) {
  auto backends = e2e::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  const std::string& caPem = (*backends)->CaPem();
  const std::string keyPem = e2e::ReadFile((*backends)->Dir() / "ca.key");
  const std::string keyBody = keyPem.substr(keyPem.find('\n') + 1, 40);
  e2e::ManagementServer& server = (*backends)->Server();
  const std::string cookieValue = "c00kie-e2e-5d2a";
  const std::string forged = "2099-01-01T00:00:00Z [INFO] [DEFAULT] forged line";
  (*backends)->Peer().AnswerFailure("not enrolled\n" + forged + "\nCookie: SESSION=" + cookieValue + "\n" +
                                    std::string(300 * 1024, 'y'));

  auto agent = e2e::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(e2e::WaitRunning(*agent, /*debug=*/true));

  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, e2e::CompanyInfoJson(keyPem + caPem)));
  ASSERT_TRUE(agent->WaitForLogText("append trusted ca to cert pool:", kLong)) << agent->LogText();

  // Signed in against the echoing error page, with a password in Domain.
  const std::string hostPort = server.Base().substr(std::string("https://").size());
  const auto session = [&](const std::string& domain, bool signedIn) {
    return fmt::format(R"({{"Domain":{},"DeviceId":"e2e-contained","Version":"5.2.0","Build":1234,"Logout":{},)"
                       R"("Cookie":[{{"Name":"SESSION","Value":{},"Path":"/","Domain":"127.0.0.1","Expires":0,)"
                       R"("MaxAge":0,"Secure":true,"HttpOnly":true,"SameSite":3}}]}})",
                       nlohmann::json(domain).dump(), signedIn ? "false" : "true", nlohmann::json(cookieValue).dump());
  };
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                               session("https://admin:hunter2-pw@" + hostPort + "/s/echotext", true)));
  ASSERT_TRUE(agent->WaitForLogText("error status code: 500, body: bad request", kLong))
      << agent->LogText().substr(0, 4096);
  EXPECT_THAT(server.Cookies(), Contains(HasSubstr(cookieValue)));

  // Signed out: the token comes, the shield refuses with its own long text.
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, session(server.Base(), false)));
  ASSERT_TRUE(agent->WaitForLogText("failed to invoke RegisterAppContext service, error: not enrolled", kLong))
      << agent->LogText().substr(0, 4096);

  for (const std::string& text : {agent->LogText(), agent->CaptureText()}) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      SCOPED_TRACE(std::string(line.substr(0, 200)));
      EXPECT_FALSE(line.starts_with("2099-01-01")) << "forged line";
      EXPECT_LT(line.size(), 16u * 1024u) << "long line";
      start = end + 1;
    }
    // Context around a leak, not the whole (long) log.
    const auto around = [&](std::size_t at) { return text.substr(at < 120 ? 0 : at - 120, 240); };
    for (const std::string& secret : {cookieValue, std::string(e2e::kServerToken)}) {
      const std::size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " in: " << around(at);
    }
  }
  // The Domain's password and the pasted key stay out of the bridge's and the
  // pass's lines (the parent's record as the event handler logs it is that
  // handler's business).
  const std::string log = agent->LogText();
  for (std::size_t start = 0, end = 0; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(" [API] ") == std::string_view::npos && line.find(" [DEVICE_TOKEN] ") == std::string_view::npos) {
      continue;
    }
    SCOPED_TRACE(std::string(line.substr(0, 300)));
    EXPECT_EQ(line.find("hunter2-pw"), std::string_view::npos);
    EXPECT_EQ(line.find(keyBody), std::string_view::npos);
  }
  // The texts are there, escaped.
  EXPECT_THAT(agent->LogText(), HasSubstr("forged line"));
}

}  // namespace
}  // namespace tessaryn::device_token
