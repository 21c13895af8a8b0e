// The resident's side of a pass process: what it writes of the lines a pass
// sends, and how it tells a pass that failed as a process. The pass
// processes here are stand-ins (the module is the end-to-end tests'): their
// behaviour is named by the input's shield target, what they write is the
// input's CA texts.
#include "pkg/device_token/pass_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fd/fd.h"
#include "lib/logsafe/logsafe.h"
#include "lib/plainlog/plainlog.h"
#include "pkg/g/device_infos.h"
#include "pkg/log/log.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::device_token {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string RepeatText(std::size_t n, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

constexpr const char* kCookie = "cookie-value-5a7e";
// A secret longer than its mask.
const std::string kLongSecret = "long-secret-" + std::string(188, 'q');

void Send(char kind, const std::string& payload) {
  (void)fd::WriteAll(launcher::kChannelFd, wire::EncodeFrame(kind, payload));
}

void Line(logformat::Level level, const std::string& message, const std::string& error = {}) {
  logformat::Entry e;
  e.level = level;
  e.message = message;
  e.fields.push_back({"module", "DEVICE_TOKEN"});
  if (!error.empty()) e.fields.push_back({"error", error});
  Send(kLineFrame, wire::Encode(e));
}

// A stand-in pass process.
void StandInPassMain(const confine::Identity& /*identity*/) {
  wire::FrameReader reader(kMaxInputFrame);
  wire::Frame frame;
  char buf[65536];
  for (;;) {
    auto got = reader.Next(frame);
    if (!got) ::_exit(9);
    if (*got) break;
    const ssize_t n = ::read(launcher::kChannelFd, buf, sizeof buf);
    if (n <= 0) ::_exit(8);
    reader.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (frame.kind == kJudgeFrame) {
    // Each text names its verdict: "good", "bad", or how the judge fails.
    auto judge = wire::Decode<JudgeInput>(frame.payload);
    if (!judge) ::_exit(7);
    std::vector<remote::CAVerdict> verdicts;
    for (const std::string& t : judge->texts) {
      if (t == "crash") {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
      }
      if (t == "hang") {
        for (;;) ::pause();
      }
      if (t == "silent") ::_exit(0);
      if (t == "good") verdicts.push_back({.certificates = 1, .badBlocks = {}});
      if (t == "bad") verdicts.push_back({.certificates = 0, .badBlocks = {2}});
    }
    Send(kVerdictFrame, wire::Encode(Verdicts{verdicts}));
    ::_exit(0);
  }
  auto input = wire::Decode<PassInput>(frame.payload);
  if (!input) ::_exit(7);
  const std::string& act = input->shieldTarget;
  if (act == "lines") {
    // Contained as a pass contains: one spelled escape; then a raw control
    // byte and the session's cookie, which a pass never sends raw.
    Line(logformat::Level::kInfo, "first line, spelled \\n stays");
    Line(logformat::Level::kDebug, "a debug line");
    Line(logformat::Level::kError, "raw \x1b byte and " + std::string(kCookie), "error text");
    Line(logformat::Level::kError, "its own line feed\n");
    Send(kOutcomeFrame, wire::Encode(PassOutcome{"refused: " + std::string(kCookie)}));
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
    Send(kLineFrame, wire::Encode(e));
    for (;;) ::pause();
  }
  if (act == "flood") {
    for (int i = 0; i < 1000; ++i) Line(logformat::Level::kInfo, "again");
    for (;;) ::pause();
  }
  if (act == "relay") {
    // The message, then keys and values of its fields.
    const std::vector<std::string>& spec = input->trustedCA;
    logformat::Entry e;
    e.message = spec.at(0);
    for (std::size_t i = 1; i + 1 < spec.size(); i += 2) e.fields.push_back({spec[i], spec[i + 1]});
    Send(kLineFrame, wire::Encode(e));
    Send(kOutcomeFrame, wire::Encode(PassOutcome{"relayed"}));
    ::_exit(0);
  }
  if (act == "stderr") {
    (void)fd::WriteAll(STDERR_FILENO, input->trustedCA.at(0));
    Send(kOutcomeFrame, wire::Encode(PassOutcome{"written"}));
    ::_exit(0);
  }
  if (act == "silent") ::_exit(0);
  ::_exit(6);
}

std::shared_ptr<launcher::Launcher>& TheLauncher() {
  static std::shared_ptr<launcher::Launcher> launcher = [] {
    auto started = launcher::Launcher::Start({.passMain = StandInPassMain, .maxPasses = 4});
    return started ? std::shared_ptr<launcher::Launcher>(std::move(*started)) : nullptr;
  }();
  return launcher;
}
// Before main: the launcher forks while the test process has one thread.
[[maybe_unused]] const bool kStartedEarly = TheLauncher() != nullptr;

PassInput Input(const std::string& act) {
  PassInput in;
  in.request.url = "https://mgmt.example/api/esec/authn/device_token?os=Linux";
  in.request.secrets = logsafe::Secrets({kCookie, kLongSecret});
  in.shieldTarget = act;
  return in;
}

class PassProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TheLauncher(), nullptr); }

  PassOutcome Run(const std::string& act, std::chrono::milliseconds limit = kPassTimeLimit, std::stop_token stop = {},
                  std::vector<std::string> written = {}) {
    PassInput in = Input(act);
    in.trustedCA = std::move(written);
    return ProcessPassRunner(TheLauncher(), {}, limit)(in, std::move(stop));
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

// CA texts are judged in a pass process: its verdicts come back, one per
// text; a judge that fails as a process, or answers for other texts, gives
// no verdict but a reason.
TEST_F(PassProcessTest, TextsAreJudgedInAPassProcessAndAFailedJudgeSaysWhy) {
  auto verdicts = ProcessTrustJudge(TheLauncher())({"good", "bad", "good"});
  ASSERT_TRUE(verdicts) << verdicts.error().Text();
  ASSERT_EQ(verdicts->size(), 3u);
  EXPECT_EQ((*verdicts)[0].certificates, 1u);
  EXPECT_EQ((*verdicts)[1].certificates, 0u);
  EXPECT_EQ((*verdicts)[1].badBlocks, (std::vector<std::size_t>{2}));

  struct Case {
    std::vector<std::string> texts;
    std::chrono::milliseconds limit;
    const char* wantError;
  } cases[] = {
      {{"good", "crash"}, kJudgeTimeLimit, "pass process was killed by signal 11 (SIGSEGV)"},
      {{"hang"}, std::chrono::milliseconds(1500), "the pass process did not end within 1 s"},
      {{"silent"}, kJudgeTimeLimit, "pass process exited with status 0"},
      {{"good", "unknown"}, kJudgeTimeLimit, "the pass process sent malformed output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.back());
    auto got = ProcessTrustJudge(TheLauncher(), {}, c.limit)(c.texts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.wantError);
  }
  auto none = ProcessTrustJudge(nullptr, "fork: out of memory")({"good"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no pass launcher: fork: out of memory");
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

// A pass writes with its own modules only, and never a line only the
// resident writes: anything else makes the pass malformed, and nothing of it
// reaches the log.
TEST_F(PassProcessTest, RelayedLinesAreOnlyThePassesOwn) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string start = "agent started: version 9.9.9, process id 1";
  struct Case {
    const char* name;
    std::string message;
    Fields fields;
    bool relayed;
  } cases[] = {
      {"the start line from DEFAULT", start, {{"module", "DEFAULT"}}, false},
      {"the start line from API", start, {{"module", "API"}}, false},
      {"no module", "a line", {}, false},
      {"a module twice", "a line", {{"module", "API"}, {"module", "API"}}, false},
      {"a key twice", "a line", {{"module", "API"}, {"error", "a"}, {"error", "b"}}, false},
      {"module IPC", "a line", {{"module", "IPC"}}, false},
      {"the registered line", kRegisteredLine, {{"module", "DEVICE_TOKEN"}}, false},
      {"the not registered line with its own line feed",
       std::string(kNotRegisteredLine) + "\n",
       {{"error", "refused"}, {"module", "DEVICE_TOKEN"}},
       false},
      {"an API line", "fetching device token", {{"module", "API"}}, true},
      {"a DEVICE_TOKEN line with an error",
       "registration failed",
       {{"error", "refused"}, {"module", "DEVICE_TOKEN"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap_->Clear();
    std::vector<std::string> spec = {c.message};
    for (const auto& [key, value] : c.fields) {
      spec.push_back(key);
      spec.push_back(value);
    }
    const PassOutcome outcome = Run("relay", kPassTimeLimit, {}, spec);
    const auto lines = cap_->Lines();
    if (!c.relayed) {
      EXPECT_EQ(outcome.reason, "the pass process sent malformed output");
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    EXPECT_EQ(outcome.reason, "relayed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].module, c.fields.back().second);
  }
}

// Standard error, into a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::FILE* f = std::tmpfile();
    file_ = f != nullptr ? ::dup(::fileno(f)) : -1;
    if (f != nullptr) std::fclose(f);
    saved_ = ::dup(STDERR_FILENO);
    if (file_ >= 0 && saved_ >= 0) (void)::dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    Restore();
    if (file_ >= 0) ::close(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Standard error restored, the lines written to it.
  std::vector<std::string> Lines() {
    Restore();
    std::vector<std::string> lines;
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    (void)::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int file_ = -1;
  int saved_ = -1;
};

// What a pass writes to standard error is outside text: each line on the
// plain stream after "<pass> ", escaped once, cut, the pass's secrets masked.
TEST_F(PassProcessTest, StandardErrorOfAPassIsContained) {
  const std::string mask(logsafe::kMask);
  struct Case {
    const char* name;
    std::string written;
    std::vector<std::string> want;
  } cases[] = {
      {"an escape", "screen \x1b[2J cleared\n", {"screen \\x1b[2J cleared"}},
      {"a line like the agent's own", "2026/12/18 00:00:00 <ipc> forged\n", {"2026/12/18 00:00:00 <ipc> forged"}},
      {"a secret", "Cookie: SESSION=" + std::string(kCookie) + "; path=/\n", {"Cookie: SESSION=" + mask + "; path=/"}},
      {"a long line",
       std::string(1000, 'a') + "\n",
       {std::string(plainlog::kPlainLineLimit - 64, 'a') + " [cut, 1000 bytes in all]"}},
      // Whole secrets up to the cut are masked, and so is the start of the
      // one the cut ends in.
      {"a secret cut short", RepeatText(6, kLongSecret) + "\n", {RepeatText(6, mask) + " [cut]"}},
      {"a last line without a line feed", "last words", {"last words"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    {
      CapturedStderr captured;
      EXPECT_EQ(Run("stderr", kPassTimeLimit, {}, {c.written}).reason, "written");
      lines = captured.Lines();
    }
    // "YYYY/MM/DD hh:mm:ss " then the pass's line, which starts no line.
    std::vector<std::string> got;
    for (const std::string& line : lines) {
      ASSERT_GT(line.size(), 20u) << line;
      EXPECT_THAT(line.substr(20), ::testing::StartsWith("<pass> ")) << line;
      got.push_back(line.substr(20 + std::string_view("<pass> ").size()));
    }
    EXPECT_EQ(got, c.want);
  }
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
