// End to end: the real tessaryn-hwd, driven through the parent harness, gets
// a signed-in session and registers the device token with a shield peer on
// the agent's fixed address 127.0.0.1:31056. The management server is the
// bridge's Python HTTPS test server with a CA made for this test, trusted
// through the company information.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"

namespace tessaryn::device_token {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(60);
constexpr const char* kDeviceId = "e2e-device-7d1c";

TEST(TokenSyncEndToEnd, SignedInSessionRegistersTheTokenWithTheShield) {
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  const std::string& caPem = (*backends)->CaPem();
  harness::testing::ManagementServer& server = (*backends)->Server();

  auto agent = harness::testing::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  // Debug level: the bridge then logs the CA it adds, and the pass its
  // masked success line.
  ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));

  // The company's CA first, so the bridge trusts the test server. Parent
  // events are handled on two tasks: the session must not overtake it.
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson(caPem)));
  ASSERT_TRUE(agent->WaitForLogText("append trusted ca to cert pool:", kLong)) << agent->LogText();

  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, harness::testing::SessionJson(server.Base(), kDeviceId)));

  // Signing in runs a pass at once; wait for this agent's registration.
  const auto got = (*backends)->WaitForRegistration(kDeviceId, kLong);
  ASSERT_TRUE(got.has_value()) << "no registration arrived\nlog:\n" << agent->LogText();

  EXPECT_EQ(got->device_token(), harness::testing::kServerToken);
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
  EXPECT_THAT(agent->LogText(), Not(HasSubstr(harness::testing::kServerToken)));
  EXPECT_THAT(agent->CaptureText(), Not(HasSubstr(harness::testing::kServerToken)));
}

// Outside text reaching the real log: an error page that echoes the request
// (cookies included), forges a line and runs to 300 KB; a shield message that
// does the same; a private key pasted among the company's CAs; a password in
// Domain. The log gets no forged line, no long line and no secret.
TEST(TokenSyncEndToEnd, ForeignTextIsContainedInTheLog) {
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  const std::string& caPem = (*backends)->CaPem();
  const std::string keyPem = harness::testing::ReadFile((*backends)->Dir() / "ca.key");
  const std::string keyBody = keyPem.substr(keyPem.find('\n') + 1, 40);
  harness::testing::ManagementServer& server = (*backends)->Server();
  const std::string cookieValue = "c00kie-e2e-5d2a";
  const std::string forged = "2099-01-01T00:00:00Z [INFO] [DEFAULT] forged line";
  (*backends)->Peer().AnswerFailure("not enrolled\n" + forged + "\nCookie: SESSION=" + cookieValue + "\n" +
                                    std::string(300 * 1024, 'y'));

  auto agent = harness::testing::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));

  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson(keyPem + caPem)));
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
    // The Domain's password raw and in the Basic form curl sent it in
    // (base64 of "admin:hunter2-pw"), which the echoing page returned.
    for (const std::string& secret : {cookieValue, std::string(harness::testing::kServerToken),
                                      std::string("hunter2-pw"), std::string("YWRtaW46aHVudGVyMi1wdw")}) {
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
  EXPECT_THAT(agent->LogText(), HasSubstr("Authorization: Basic ******"));
}

// Polls `done` until it holds or `timeout` passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of `text` that hold `marker`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view marker) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A signed-in session against `domain` with one cookie.
std::string SignedIn(const std::string& domain, const std::string& deviceId, const std::string& cookieValue) {
  return fmt::format(R"({{"Domain":{},"DeviceId":{},"Version":"5.2.0","Build":1234,"Logout":false,)"
                     R"("Cookie":[{{"Name":"SESSION","Value":{},"Path":"/","Domain":"127.0.0.1","Expires":0,)"
                     R"("MaxAge":0,"Secure":true,"HttpOnly":true,"SameSite":3}}]}})",
                     nlohmann::json(domain).dump(), nlohmann::json(deviceId).dump(),
                     nlohmann::json(cookieValue).dump());
}

// Backends with the shield peer and a running agent at debug level that
// trusts the test CA.
class TrustingAgentTest : public ::testing::Test {
 protected:
  // Leaves agent_ null when the case is skipped.
  void StartTrusting() {
    auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
    ASSERT_TRUE(backends) << backends.error().Text();
    backends_ = std::move(*backends);
    auto agent = harness::testing::StartAgent();
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));
    ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson(backends_->CaPem())));
    ASSERT_TRUE(agent->WaitForLogText("append trusted ca to cert pool:", kLong)) << agent->LogText();
    agent_ = std::move(agent);
  }

  std::unique_ptr<harness::testing::Backends> backends_;
  std::unique_ptr<harness::AgentProcess> agent_;
};

// The server holds its answer while the parent replaces the session twice;
// then its sign-in page echoes the Cookie header it got. The pass masks the
// cookie it sent, though the store has moved on by two sessions, and no
// cookie value of any session reaches a file.
TEST_F(TrustingAgentTest, SessionReplacedTwiceWhileTheServerHoldsStaysMasked) {
  ASSERT_NO_FATAL_FAILURE(StartTrusting());
  if (agent_ == nullptr) return;  // skipped
  harness::testing::ManagementServer& server = backends_->Server();
  harness::AgentProcess* agent = agent_.get();

  const std::string domain = server.Base() + "/s/holdecho";
  const std::string cookies[] = {"cookie-held-a-51f0", "cookie-held-b-8e2d", "cookie-held-c-07b9"};
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, SignedIn(domain, "e2e-held-a", cookies[0])));
  ASSERT_TRUE(WaitUntil([&] { return server.Requests() == 1; }, kLong));
  // Still signed in: no pass of their own.
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, SignedIn(domain, "e2e-held-b", cookies[1])));
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, SignedIn(domain, "e2e-held-c", cookies[2])));
  ASSERT_TRUE(agent->WaitForLogText("e2e-held-b", kLong)) << agent->LogText();
  ASSERT_TRUE(agent->WaitForLogText("e2e-held-c", kLong)) << agent->LogText();
  server.Release();
  ASSERT_TRUE(agent->WaitForLogText("error status code: 401, body: bad request", kLong))
      << agent->LogText().substr(0, 4096);
  ASSERT_TRUE(agent->WaitForLogText("failed to fetch device token", kLong));

  EXPECT_THAT(server.Cookies(), ElementsAre("SESSION=" + cookies[0]));
  EXPECT_THAT(agent->LogText(), HasSubstr("Cookie: SESSION=******"));
  for (const std::string& text : {agent->LogText(), agent->CaptureText()}) {
    for (const std::string& cookie : cookies) {
      const std::size_t at = text.find(cookie);
      EXPECT_EQ(at, std::string::npos) << cookie << " in: " << text.substr(at < 200 ? 0 : at - 200, 400);
    }
  }
}

// A server text that spells escapes logs apart from the characters it
// spells, and U+2028, U+202E and the escape byte never reach a file raw.
TEST_F(TrustingAgentTest, SpelledEscapesLogApartFromRealCharacters) {
  ASSERT_NO_FATAL_FAILURE(StartTrusting());
  if (agent_ == nullptr) return;  // skipped
  harness::testing::ManagementServer& server = backends_->Server();
  harness::AgentProcess* agent = agent_.get();

  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                               harness::testing::SessionJson(server.Base() + "/s/oddtext", "e2e-odd")));
  ASSERT_TRUE(agent->WaitForLogText("error status code: 500, body: ", kLong)) << agent->LogText();

  // The server's text: spelled "\n", a line feed, spelled "\x1b", an escape
  // byte, U+2028, U+202E.
  EXPECT_THAT(agent->LogText(),
              HasSubstr(R"(error status code: 500, body: A\\nB|C\nD|E\\x1bF|G\x1bH|I\u2028J|K\u202eL)"));
  for (const std::string& text : {agent->LogText(), agent->CaptureText()}) {
    EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
}

// `n` certificates of the system's store, each a PEM text of its own.
std::vector<std::string> SystemCertificates(std::size_t n) {
  const std::string bundle = harness::testing::ReadFile("/etc/ssl/certs/ca-certificates.crt");
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
  std::vector<std::string> out;
  for (std::size_t from = 0; out.size() < n;) {
    const std::size_t begin = bundle.find("-----BEGIN CERTIFICATE-----", from);
    const std::size_t end = bundle.find(kEnd, begin);
    if (begin == std::string::npos || end == std::string::npos) break;
    out.push_back(bundle.substr(begin, end + kEnd.size() - begin));
    from = end;
  }
  return out;
}

std::string CompanyWith(const std::vector<std::string>& cas, bool enabled) {
  return fmt::format(
      R"({{"Code":"acme","Name":"Acme","Domain":"acme.example","SoftwarePublicKey":"","SelfSignedCA":{},)"
      R"("EnableSoftwarePublicKey":false,"EnableSelfSignedCA":{}}})",
      nlohmann::json(cas).dump(), enabled ? "true" : "false");
}

// A company with four ordinary CA texts: every text shows whole, its line
// feeds escaped once, in each debug line that shows the record or the
// registration. A record that then only switches the CA off while signed in
// changes neither trust nor texts: no request, no registration; one that
// changes the texts makes one of each.
TEST(TokenSyncEndToEnd, FourCATextsShowWholeAndTheSwitchAloneMakesNoPass) {
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  harness::testing::ManagementServer& server = (*backends)->Server();
  std::vector<std::string> cas = SystemCertificates(3);
  ASSERT_EQ(cas.size(), 3u);
  cas.insert(cas.begin(), (*backends)->CaPem());
  auto agent = harness::testing::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));

  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, CompanyWith(cas, true)));
  ASSERT_TRUE(WaitUntil([&] { return Count(agent->LogText(), "append trusted ca to cert pool:") == 4; }, kLong));
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, harness::testing::SessionJson(server.Base(), "e2e-four")));
  ASSERT_TRUE((*backends)->WaitForRegistration("e2e-four", kLong)) << agent->LogText().substr(0, 4096);
  ASSERT_TRUE(agent->WaitForLogText("success to invoke RegisterAppContext service: ", kLong));

  const std::string log = agent->LogText();
  EXPECT_EQ(log.find(R"(\\n)"), std::string::npos) << "a line feed escaped twice";
  for (const std::string_view marker : {"receive company info from parent process, ",
                                        "save company info: ", "success to invoke RegisterAppContext service: "}) {
    SCOPED_TRACE(marker);
    const auto lines = LinesWith(log, marker);
    ASSERT_EQ(lines.size(), 1u);
    for (std::size_t i = 0; i < cas.size(); ++i) {
      SCOPED_TRACE(i);
      std::string shown = cas[i];
      for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2)) {
        shown.replace(at, 1, R"(\n)");
      }
      EXPECT_THAT(lines[0], HasSubstr(shown));
    }
  }

  // The switch alone: once its record is handled, one that changes the
  // texts follows; only that one makes a request and a registration.
  ASSERT_EQ(server.Requests(), 1u);
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, CompanyWith(cas, false)));
  ASSERT_TRUE(WaitUntil([&] { return Count(agent->LogText(), "save company info: ") == 2; }, kLong));
  cas.pop_back();
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, CompanyWith(cas, false)));
  ASSERT_TRUE((*backends)->Peer().WaitForRequests(2, kLong));
  ASSERT_TRUE(
      WaitUntil([&] { return Count(agent->LogText(), "success to invoke RegisterAppContext service: ") == 2; }, kLong));
  EXPECT_EQ(server.Requests(), 2u);
  const auto registrations = (*backends)->Peer().Requests();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].self_signed_ca_pems_size(), 3);
}

// What a client does right after start: the company record (with the CA the
// management server's certificate needs) and then the session, in one write.
// The pass the session asks for runs with that CA in force and registers:
// no failure line, no error line, whether the write comes after the start
// event or before the agent has even registered its jobs.
TEST(TokenSyncEndToEnd, CompanyThenSessionInOneWriteRegistersWithoutAFailureLine) {
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  const std::string company = harness::testing::CompanyInfoJson((*backends)->CaPem());
  const std::string base = (*backends)->Server().Base();
  struct Case {
    const char* name;
    bool afterStartEvent;  // else written before the agent has read anything
    int runs;
  };
  const Case cases[] = {{"right after the start event", true, 20}, {"at once, before the start event", false, 10}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(fmt::format("{}, run {}", c.name, run));
      const std::string deviceId = fmt::format("e2e-one-write-{}-{}", c.afterStartEvent ? "after" : "before", run);
      auto agent = harness::testing::StartAgent();
      if (IsSkipped()) return;
      ASSERT_NE(agent, nullptr);
      if (c.afterStartEvent) {
        ASSERT_TRUE(harness::testing::WaitRunning(*agent));
      }
      const std::string write = harness::EncodeFrame(1, harness::kDataTypeJson, harness::kEventCompanyInfo, company) +
                                harness::EncodeFrame(2, harness::kDataTypeJson, harness::kEventUserToken,
                                                     harness::testing::SessionJson(base, deviceId));
      ASSERT_TRUE(agent->SendRaw(write));
      if (!c.afterStartEvent) {
        ASSERT_TRUE(harness::testing::WaitRunning(*agent));
      }

      ASSERT_TRUE((*backends)->WaitForRegistration(deviceId, kLong)) << agent->LogText();
      ASSERT_TRUE(agent->WaitForLogText("device token registered", kLong)) << agent->LogText();
      ASSERT_TRUE(agent->Signal(SIGTERM));
      ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
      const std::string log = agent->LogText();
      EXPECT_EQ(Count(log, "[DEVICE_TOKEN] device token registered"), 1u) << log;
      for (const std::string_view bad : {"[ERRO]", "[WARN]", "failed", "not registered", "not found"}) {
        EXPECT_THAT(LinesWith(log, bad), IsEmpty()) << bad;
      }
    }
  }
}

// A company record whose CA text holds no certificate is reported when it
// comes, before anything else runs: the error line, then the text's debug
// line, with no request made. A record that repeats the texts is reported
// again the same way.
TEST(TokenSyncEndToEnd, AnUnusableCATextIsReportedWhenItsRecordComes) {
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/false);
  ASSERT_TRUE(backends) << backends.error().Text();
  auto agent = harness::testing::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));

  const std::vector<std::string> cas = {"no certificate in this text", (*backends)->CaPem()};
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, CompanyWith(cas, true)));
    ASSERT_TRUE(
        WaitUntil([&] { return Count(agent->LogText(), "append trusted ca to cert pool:") == 2 * round; }, kLong))
        << agent->LogText();
  }
  const std::string log = agent->LogText();
  const auto errors = LinesWith(log, "failed to append certificate to http client");
  ASSERT_EQ(errors.size(), 2u) << log;
  EXPECT_THAT(errors[0], HasSubstr("[ERRO] [API] failed to append certificate to http client"));
  // Each error line comes right before the debug line of its text.
  const auto shown = LinesWith(log, "[API] ");
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    if (shown[i].find("failed to append certificate") == std::string::npos) continue;
    EXPECT_THAT(shown[i + 1], HasSubstr("append trusted ca to cert pool:no certificate in this text"));
  }
  EXPECT_EQ((*backends)->Server().Requests(), 0u);
  EXPECT_THAT(LinesWith(log, "cannot judge"), IsEmpty());
}

// A level raised while a pass waits on the shield agent holds for that
// pass's own lines: its debug line is written.
TEST(TokenSyncEndToEnd, ALevelRaisedDuringAPassHoldsForThePassLines) {
  // The shield peer holds the first registration until the test lets it go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  auto backends = harness::testing::Backends::Start(
      /*withShieldPeer=*/true, [gate](const harrowind::RegisterAppContextRequest&) {
        std::unique_lock lock(gate->mu);
        gate->cv.wait_for(lock, kLong, [&] { return gate->open; });
      });
  ASSERT_TRUE(backends) << backends.error().Text();
  const struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } openAtEnd{gate};
  auto agent = harness::testing::StartAgent();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::WaitRunning(*agent));

  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson((*backends)->CaPem())));
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                               harness::testing::SessionJson((*backends)->Server().Base(), "e2e-level")));
  ASSERT_TRUE((*backends)->Peer().WaitForRequests(1, kLong)) << agent->LogText();
  ASSERT_TRUE(agent->Signal(SIGUSR1));
  ASSERT_TRUE(harness::testing::AtDebugLevel(*agent));
  gate->Open();
  ASSERT_TRUE(agent->WaitForLogText("device token registered", kLong)) << agent->LogText();
  EXPECT_THAT(agent->LogText(), HasSubstr("[DEBU] [DEVICE_TOKEN] success to invoke RegisterAppContext service: "));
}

// The outcome line says what answered: the status and content type, and for
// a redirect, where to (it is not followed); an error answer in JSON or plain
// text is on the line before it. A compressed answer the client did not ask
// for registers; a compression bomb stops at the body's bound.
TEST_F(TrustingAgentTest, TheOutcomeSaysWhatAnsweredAndCompressedAnswersAreRead) {
  ASSERT_NO_FATAL_FAILURE(StartTrusting());
  if (agent_ == nullptr) return;  // skipped
  harness::testing::ManagementServer& server = backends_->Server();
  harness::AgentProcess* agent = agent_.get();

  struct Case {
    const char* scenario;
    const char* wantReason;
    const char* wantLineBefore;  // the API's line with the answer's own words, if any
  } cases[] = {
      {"found",
       "failed to fetch device token (HTTP 302, content type text/html, a redirect to login.example.net, "
       "not followed)",
       nullptr},
      {"maintenance", "failed to fetch device token (HTTP 503, content type text/html", nullptr},
      {"notfound", "failed to fetch device token (HTTP 404, content type text/html", nullptr},
      {"gzipbomb", "response body exceeds 1048576 bytes", nullptr},
      {"status401", "[failed to fetch device token (HTTP 401, content type application/json; charset=utf-8)]",
       "[ERRO] [API] error status code: 401, body code: 401, action: relogin, msg: not signed in\n"},
      {"status500", "[failed to fetch device token (HTTP 500, content type application/json; charset=utf-8)]",
       "[ERRO] [API] error status code: 500, body code: 0, action: , msg: \n"},
      {"code1", "[failed to fetch device token (HTTP 200, content type application/json; charset=utf-8)]",
       "[ERRO] [API] error status code: 200, body code: 1, action: relogin, msg: session expired\n"},
      {"textplain", "[failed to fetch device token (HTTP 200, content type text/plain; charset=utf-8)]",
       "[ERRO] [API] error status code: 200, body: access denied\n"},
      {"html",
       "[answer is not a JSON document: failed to fetch device token (HTTP 200, content type text/html; "
       "charset=utf-8)]",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(harness::testing::SignOutAndIn(*agent, server.Base() + "/s/" + c.scenario,
                                               std::string("e2e-why-") + c.scenario));
    // The passes a sign-out and a sign-in ask for may coalesce into one.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto lines = LinesWith(agent->LogText(), "device token not registered");
          return !lines.empty() && lines.back().find(c.wantReason) != std::string::npos;
        },
        kLong))
        << agent->LogText();
    if (c.wantLineBefore != nullptr) {
      EXPECT_THAT(agent->LogText(), HasSubstr(c.wantLineBefore));
    }
  }
  ASSERT_TRUE(harness::testing::SignOutAndIn(*agent, server.Base() + "/s/gzip", "e2e-gzip"));
  const auto got = backends_->WaitForRegistration("e2e-gzip", kLong);
  ASSERT_TRUE(got.has_value()) << agent->LogText();
  EXPECT_EQ(got->device_token(), "tok-gzip");
}

// Roots of one name in the system's store and in the company record: a
// company renews its root under the same name (new key) and the new one is
// in the system's store while the record still carries the old; or a root
// re-issued with the same key and new dates is in the system's store while
// the record carries the expired copy. The server sends its certificate
// with an intermediate. Each registers. The system's store is a private
// directory mounted over /etc/ssl/certs in this test's own mount namespace,
// which the agent inherits.
TEST(TokenSyncEndToEnd, ARootRenewedUnderItsNameIsTrustedBesideTheRecordsCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  struct Case {
    const char* name;
    const char* makeRoots;  // system.pem (in the system's store) and company.pem (in the record)
  } cases[] = {
      {"renewed with a new key", "sh {0} ca company && sh {0} renewed system company"},
      {"re-issued, the record's copy expired", "sh {0} expired-ca company && sh {0} reissued system company"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::testing::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string script = std::string(TESSARYN_MGMT_SERVER_DIR) + "/make_cert.sh";
    ASSERT_TRUE(harness::testing::Run(
        fmt::format("cd {} && {} && sh {} intermediate inter system && "
                    "sh {} server leaf inter && cat leaf.pem inter.pem > srv.pem && "
                    "cp leaf.key srv.key && mkdir store && cp system.pem store/ && "
                    "openssl rehash store",
                    dir.Path().string(), fmt::format(fmt::runtime(c.makeRoots), script), script, script)));
    harness::testing::ManagementServer server(dir.Path());
    ASSERT_NE(server.Port(), 0);
    auto peer = shield::testing::TestPeer::Start(kShieldTarget);
    ASSERT_TRUE(peer) << peer.error().Text();

    // The private store, gone again (in this namespace) when the case ends.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount((dir.Path() / "store").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const struct Unmount {
      ~Unmount() { (void)::umount2("/etc/ssl/certs", MNT_DETACH); }
    } unmount;

    auto agent = harness::testing::StartAgent();
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(harness::testing::WaitRunning(*agent));
    const std::string deviceId = fmt::format("e2e-root-{}", &c - cases);
    ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo,
                                 CompanyWith({harness::testing::ReadFile(dir.Path() / "company.pem")}, true)));
    ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, harness::testing::SessionJson(server.Base(), deviceId)));
    bool registered = false;
    for (const auto until = std::chrono::steady_clock::now() + kLong;
         !registered && std::chrono::steady_clock::now() < until;) {
      for (const auto& r : (*peer)->Requests()) registered = registered || r.device_id() == deviceId;
      if (!registered) (void)(*peer)->WaitForRequests((*peer)->Requests().size() + 1, std::chrono::seconds(1));
    }
    EXPECT_TRUE(registered) << agent->LogText();
    EXPECT_TRUE(agent->WaitForLogText("] [DEVICE_TOKEN] device token registered", kLong)) << agent->LogText();
    ASSERT_TRUE(agent->Signal(SIGTERM));
    ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
  }
}

}  // namespace
}  // namespace tessaryn::device_token
