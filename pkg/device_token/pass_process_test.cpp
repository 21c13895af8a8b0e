// The resident's side of a pass process: what it writes of the lines a pass
// sends, and how it tells a pass that failed as a process. The pass
// processes here are stand-ins (the module is the end-to-end tests'): their
// behaviour is named by the input's shield target.
#include "pkg/device_token/pass_process.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fd/fd.h"
#include "pkg/g/device_infos.h"
#include "pkg/log/log.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::device_token {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kCookie = "cookie-value-5a7e";

void Send(char kind, const std::string& payload) {
  (void)fd::WriteAll(passproc::kChannelFd, passproc::EncodeFrame(kind, payload));
}

void Line(logformat::Level level, const std::string& message, const std::string& error = {}) {
  logformat::Entry e;
  e.level = level;
  e.message = message;
  e.fields.push_back({"module", "DEVICE_TOKEN"});
  if (!error.empty()) e.fields.push_back({"error", error});
  Send(kLineFrame, EncodeEntry(e));
}

// A stand-in pass process.
void StandInPassMain() {
  passproc::FrameReader reader(kMaxInputFrame);
  passproc::Frame frame;
  char buf[65536];
  for (;;) {
    auto got = reader.Next(frame);
    if (!got) ::_exit(9);
    if (*got) break;
    const ssize_t n = ::read(passproc::kChannelFd, buf, sizeof buf);
    if (n <= 0) ::_exit(8);
    reader.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  auto input = DecodeInput(frame.payload);
  if (!input) ::_exit(7);
  const std::string& act = input->shieldTarget;
  if (act == "lines") {
    // Contained as a pass contains: one spelled escape; then a raw control
    // byte and the session's cookie, which a pass never sends raw.
    Line(logformat::Level::kInfo, "first line, spelled \\n stays");
    Line(logformat::Level::kDebug, "a debug line");
    Line(logformat::Level::kError, "raw \x1b byte and " + std::string(kCookie), "error text");
    Line(logformat::Level::kError, "its own line feed\n");
    Send(kOutcomeFrame, "refused: " + std::string(kCookie));
    ::_exit(0);
  }
  if (act == "crash") {
    Line(logformat::Level::kInfo, "before the crash");
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (act == "hang") {
    for (;;) ::pause();
  }
  if (act == "garbage") {
    Send('?', "what");
    for (;;) ::pause();
  }
  if (act == "bad field") {
    logformat::Entry e;
    e.message = "m";
    e.fields.push_back({"a key\nforged", "v"});
    Send(kLineFrame, EncodeEntry(e));
    for (;;) ::pause();
  }
  if (act == "flood") {
    for (int i = 0; i < 1000; ++i) Line(logformat::Level::kInfo, "again");
    for (;;) ::pause();
  }
  if (act == "silent") ::_exit(0);
  ::_exit(6);
}

std::shared_ptr<passproc::Launcher>& TheLauncher() {
  static std::shared_ptr<passproc::Launcher> launcher = [] {
    auto started = passproc::Launcher::Start({.passMain = StandInPassMain, .maxPasses = 4});
    return started ? std::shared_ptr<passproc::Launcher>(std::move(*started)) : nullptr;
  }();
  return launcher;
}
// Before main: the launcher forks while the test process has one thread.
[[maybe_unused]] const bool kStartedEarly = TheLauncher() != nullptr;

PassInput Input(const std::string& act) {
  PassInput in;
  in.request.url = "https://mgmt.example/api/esec/authn/device_token?os=Linux";
  in.request.secrets = logsafe::Secrets({kCookie});
  in.shieldTarget = act;
  in.level = logformat::Level::kDebug;
  return in;
}

class PassProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TheLauncher(), nullptr); }

  PassOutcome Run(const std::string& act, std::chrono::milliseconds limit = kPassTimeLimit, std::stop_token stop = {}) {
    return ProcessPassRunner(TheLauncher(), {}, limit)(Input(act), std::move(stop));
  }

  log::testing::ScopedLogCapture cap_{log::Level::kInfo};
};

// The lines arrive in order and as the pass wrote them where they were
// contained; what was not is escaped once here, the session's secrets masked,
// and the resident's level filters.
TEST_F(PassProcessTest, LinesOfThePassAreWrittenContainedInOrder) {
  const PassOutcome outcome = Run("lines");
  EXPECT_EQ(outcome.reason, "refused: " + std::string(kCookie)) << "contained again by the outcome line";
  const auto lines = cap_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "first line, spelled \\n stays");
  EXPECT_EQ(lines[1].level, log::Level::kError);
  EXPECT_EQ(lines[1].message, "raw \\x1b byte and ******");
  EXPECT_EQ(lines[1].error, "error text");
  EXPECT_EQ(lines[1].module, "DEVICE_TOKEN");
  EXPECT_EQ(lines[2].message, "its own line feed\n");
}

TEST_F(PassProcessTest, APassThatFailsAsAProcessIsAFailedPassWithItsReason) {
  struct Case {
    const char* act;
    std::chrono::milliseconds limit;
    bool stopped;
    const char* wantReason;
  } cases[] = {
      {"crash", kPassTimeLimit, false, "pass process was killed by signal 11 (SIGSEGV)"},
      {"silent", kPassTimeLimit, false, "pass process exited with status 0"},
      {"hang", std::chrono::milliseconds(1500), false, "the pass process did not end within 1 s"},
      {"hang", kPassTimeLimit, true, "the pass was stopped"},
      {"garbage", kPassTimeLimit, false, "the pass process sent malformed output"},
      {"bad field", kPassTimeLimit, false, "the pass process sent malformed output"},
      {"flood", kPassTimeLimit, false, "the pass process sent malformed output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.act);
    cap_->Clear();
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    const PassOutcome outcome = Run(c.act, c.limit, stop.get_token());
    EXPECT_EQ(outcome.reason, c.wantReason);
  }
  // The launcher took every one of them back: the next pass runs as usual.
  cap_->Clear();
  EXPECT_EQ(Run("lines").reason, "refused: " + std::string(kCookie));
}

// No address yet: the line the transport would write, and no process.
TEST_F(PassProcessTest, NoServerAddressStartsNoProcess) {
  PassInput in = Input("lines");
  in.request.url = "/api/esec/authn/device_token?os=Linux";
  const PassOutcome outcome = ProcessPassRunner(nullptr, "unused")(in, {});
  EXPECT_EQ(outcome.reason, "no host in request URL: failed to fetch device token");
  const auto lines = cap_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "failed to fetch device token");
  EXPECT_EQ(lines[0].error, "no host in request URL: failed to fetch device token");

  in.request.url = "https://mgmt.example/api";
  EXPECT_EQ(ProcessPassRunner(nullptr, "fork: out of memory")(in, {}).reason, "no pass launcher: fork: out of memory");
}

// The job with pass processes: the pass's lines, then its outcome line with
// the reason contained again and the pass's secrets masked.
TEST_F(PassProcessTest, TheJobEndsEveryPassWithItsOutcomeLine) {
  g::ParentProcCtx ctx;
  ctx.Domain = "https://mgmt.example";
  ctx.IsLogin = true;
  g::Cookie cookie;
  cookie.Name = "SESSION";
  cookie.Value = kCookie;
  ctx.Cookies = {cookie};
  g::SetParentProcCtx(ctx);
  g::SetHostFacts(helper::HostFacts{});
  TokenSyncCronJob job(kJobName, kInterval, jobmng::Clock::now(), ProcessPassRunner(TheLauncher()), "lines");
  job.Do({});
  const auto lines = cap_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, kNotRegisteredLine);
  EXPECT_EQ(lines.back().error, "refused: ******");
  g::ResetStoreForTest();
}

}  // namespace
}  // namespace tessaryn::device_token
