// End to end: the real tessaryn-hwd under a broken or hostile parent. Memory
// stays bounded under the worst frames, no cookie value of a malformed
// session reaches a file, a flood of bad frames grows the capture file by
// little, quit is honoured at once while token sync passes hang, and a
// company CA sent in the same write as a sign-in is in place for the
// registration that follows.
//
// Every test here may start token sync passes, which end at the shield
// agent's fixed address: CTest runs them under the shield port's lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/records.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"

namespace tessaryn {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = seconds(60);  // generous bound for anything that should be quick
// A pass on a silent server gives up after 30 s on its own; a quit that waits
// behind it takes at least that long. Well below it, and far above a second.
constexpr auto kQuitWait = seconds(10);

// Resident memory the agent may reach under any input: the link's inbound
// byte budget (64 MiB), two events being decoded, and the agent at rest.
constexpr double kMemoryBoundMiB = 256;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes keep freed memory in quarantine and add shadow memory.
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif

std::string UserSession(const std::string& domain, bool logout, const std::string& cookieValue = "cookie-value") {
  return harness::SessionJson(
      {.domain = domain, .deviceId = "device-1", .logout = logout, .cookies = {{.value = cookieValue, .domain = "x"}}});
}

// Peak resident memory (VmHWM) of a process, in MiB; -1 when unreadable.
double PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    double kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %lf kB", &kib) == 1) return kib / 1024.0;
  }
  return -1;
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A listener that never accepts: a client's TLS handshake waits for an
// answer that never comes, like a silent management server.
class SilentServer {
 public:
  SilentServer() { EXPECT_NE(listener_.Port(), 0); }
  [[nodiscard]] std::string Base() const { return listener_.HttpsBase(); }

 private:
  harness::testing::LoopbackListener listener_{64};
};

// Every case runs the agent at debug level.
class HostileParentTest : public harness::testing::AgentTest {
 protected:
  HostileParentTest() : AgentTest(/*debug=*/true) {}

  // Sends a parent heartbeat and waits until its debug line is logged: every
  // frame written before it has been read by then.
  [[nodiscard]] bool HeartbeatHandled() {
    const std::size_t before = Count(agent_->LogText(), "receive heartbeat from parent process");
    if (!agent_->SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(agent_->LogText(), "receive heartbeat from parent process") > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the capture file holds `what` at least `n` times.
  [[nodiscard]] bool CaptureCount(std::string_view what, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(agent_->CaptureText(), what) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// One 15 MiB event of '[' (once 1.2 GB resident) and 32 padded 8 MiB events
// (once 1.4 GB) leave the agent within its bound, and it goes on.
TEST_F(HostileParentTest, WorstFramesStayWithinTheMemoryBoundAndTheAgentGoesOn) {
  START_OR_RETURN(agent);
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, std::string(15 << 20, '[')));
  std::string padded = R"({"Domain":"d","Pad":")";
  padded.append((8 << 20) - padded.size() - 2, 'x');
  padded += "\"}";
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, padded));
  ASSERT_TRUE(HeartbeatHandled()) << agent->CaptureText();
  EXPECT_TRUE(CaptureCount("prepareDataJson err : json: malformed text: nesting deeper than the limit", 1))
      << agent->CaptureText();
  const double peak = PeakMiB(agent->Pid());
  std::printf("agent peak resident memory: %.1f MiB\n", peak);
  if (kCheckMemory) {
    EXPECT_LT(peak, kMemoryBoundMiB);
  }
  // Still serving: a quit ends it as usual.
  ASSERT_TRUE(agent->SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
}

// A session malformed inside a cookie value: the decoding error says what
// and where, and the value reaches neither file.
TEST_F(HostileParentTest, CookieValueOfAMalformedSessionReachesNoFile) {
  START_OR_RETURN(agent);
  const std::string secret = "Zq8sEcReTcOoKiE";
  const std::string head = R"({"Domain":"d","DeviceId":"x","Version":"1","Build":1,"Cookie":[{"Name":"S","Value":")";
  const std::string cases[] = {
      head + secret,                           // cut short
      head + secret + "\x01" + R"("}]})",      // a raw control character
      head + secret + R"(\q"}]})",             // a bad escape
      head + secret + "\xC3\x28" + R"("}]})",  // invalid UTF-8
  };
  for (const auto& c : cases) ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, c));
  ASSERT_TRUE(CaptureCount("prepareDataJson err : json: malformed text", std::size(cases))) << agent->CaptureText();
  ASSERT_TRUE(HeartbeatHandled());
  EXPECT_THAT(agent->CaptureText(), Not(HasSubstr(secret.substr(0, 8))));
  EXPECT_THAT(agent->LogText(), Not(HasSubstr(secret.substr(0, 8))));
}

// 1 MiB of bad 8-byte headers (once 8.9 MB of lines) and a 1 MiB bad event
// (once a 1 MiB line) add a few short lines to the capture file.
TEST_F(HostileParentTest, FloodOfBadFramesGrowsTheCaptureFileByLittle) {
  START_OR_RETURN(agent);
  const std::size_t before = agent->CaptureText().size();
  std::string badHeaders;
  for (int i = 0; i < (1 << 20) / 8; ++i) badHeaders += std::string("\x08\x00\x00\x00\x08\x00\x01\x00", 8);
  ASSERT_TRUE(agent->SendRaw(badHeaders));
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, "{" + std::string(1 << 20, 'x')));
  ASSERT_TRUE(HeartbeatHandled());
  ASSERT_TRUE(CaptureCount("prepareDataJson err :", 1)) << agent->CaptureText().substr(0, 4096);
  const std::string capture = agent->CaptureText();
  EXPECT_LT(capture.size() - before, 16u * 1024) << capture.substr(0, 4096);
  EXPECT_THAT(capture, HasSubstr("<ipc>ReadRoutine Msg header format err: 8 8 1"));
  EXPECT_THAT(capture, Not(HasSubstr("xxxxxxxx")));
}

// Sign-in changes start passes that hang on a silent management server; the
// parent's heartbeat is handled meanwhile and its quit ends the agent at once.
TEST_F(HostileParentTest, QuitIsHonouredAtOnceWhilePassesHang) {
  SilentServer server;
  START_OR_RETURN(agent);
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, UserSession(server.Base(), i % 2)));
  ASSERT_TRUE(agent->WaitForLogText("invoke cron job [DEVICE_TOKEN_SYNC_CRONJOB] out of turn", kLong))
      << agent->LogText();
  ASSERT_TRUE(HeartbeatHandled()) << agent->LogText();
  ASSERT_TRUE(agent->SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
  auto status = agent->WaitExit(kQuitWait);
  ASSERT_TRUE(status) << "quit waited behind the passes: " << status.error().Text();
  EXPECT_TRUE(status->exited && status->code == 1) << status->Describe();
  // The changes made one pass under way and at most one more, not seven.
  EXPECT_LE(Count(agent->LogText(), "invoke cron job [DEVICE_TOKEN_SYNC_CRONJOB] out of turn"), 2u);
}

// The company's CA and a sign-in in one write: the two events are handled in
// the order sent, and the registration follows within seconds from a pass
// out of turn, not from the scheduled pass 30 s after start.
TEST_F(HostileParentTest, CompanyCAAndSignInInOneWriteRegister) {
  constexpr const char* kDeviceId = "hostile-e2e-device";
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();
  const std::string& caPem = (*backends)->CaPem();

  START_OR_RETURN(agent);
  ASSERT_TRUE(
      agent->SendRaw(harness::EncodeFrame(1, harness::kDataTypeJson, harness::kEventCompanyInfo,
                                          harness::testing::CompanyInfoJson(caPem)) +
                     harness::EncodeFrame(2, harness::kDataTypeJson, harness::kEventUserToken,
                                          harness::testing::SessionJson((*backends)->Server().Base(), kDeviceId))));

  const auto got = (*backends)->WaitForRegistration(kDeviceId, kLong);
  ASSERT_TRUE(got.has_value()) << "no registration arrived\nlog:\n" << agent->LogText();
  EXPECT_EQ(got->device_token(), harness::testing::kServerToken);
  EXPECT_THAT(got->self_signed_ca_pems(), ::testing::ElementsAre(caPem));
  EXPECT_THAT(agent->LogText(), Not(HasSubstr("invoke cron job [DEVICE_TOKEN_SYNC_CRONJOB]\n")))
      << "the registration came from the scheduled pass";
}

}  // namespace
}  // namespace tessaryn
