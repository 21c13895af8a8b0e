#include "pkg/launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaryn::launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kLong = std::chrono::seconds(30);

// What a pass process of these tests does is the first frame it reads:
// its kind names the behaviour.
void TestPassMain(const confine::Identity& /*identity*/) {
  FrameReader reader(1 << 20);
  Frame order;
  char buf[4096];
  for (;;) {
    auto got = reader.Next(order);
    if (!got) ::_exit(9);
    if (*got) break;
    const ssize_t n = ::read(kChannelFd, buf, sizeof buf);
    if (n <= 0) ::_exit(8);
    reader.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  const auto send = [](char kind, const std::string& payload) {
    const std::string frame = EncodeFrame(kind, payload);
    (void)!::write(kChannelFd, frame.data(), frame.size());
  };
  switch (order.kind) {
    case 'e':  // echo, then end with the status given
      send('E', order.payload);
      ::_exit(std::atoi(order.payload.c_str()));
    case 'c':  // crash (past any handler a sanitizer runtime installed)
      send('P', std::to_string(::getpid()));
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
      break;
    case 'h':  // hang, having said who it is
      send('P', std::to_string(::getpid()));
      for (;;) ::pause();
    case 'w':  // write the payload to standard error, then end
      (void)!::write(STDERR_FILENO, order.payload.data(), order.payload.size());
      send('E', "done");
      ::_exit(0);
    case 'W':  // write the payload to standard error, say so and hang
      (void)!::write(STDERR_FILENO, order.payload.data(), order.payload.size());
      send('P', std::to_string(::getpid()));
      for (;;) ::pause();
    case 'g':  // a frame longer than the resident takes
      send('E', std::string(4096, 'g'));
      for (;;) ::pause();
    case 'f': {  // try what a pass must not: its descriptors are few
      std::string open;
      for (int fd = 0; fd < 64; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) open += std::to_string(fd) + " ";
      }
      send('E', open);
      ::_exit(0);
    }
    default:
      ::_exit(7);
  }
}

// Started before main, while the test process has a single thread.
std::unique_ptr<Launcher>& TheLauncher() {
  static std::unique_ptr<Launcher> launcher = [] {
    auto started = Launcher::Start({.passMain = TestPassMain, .maxPasses = 3});
    return started ? std::move(*started) : nullptr;
  }();
  return launcher;
}
[[maybe_unused]] const bool kStartedEarly = TheLauncher() != nullptr;

// True once `pid` is no process (or only a zombie), waiting at most kLong.
bool Ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PassProcTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TheLauncher(), nullptr); }

  std::unique_ptr<PassProcess> Spawn(char kind, const std::string& payload, std::size_t maxPayload = 1 << 16) {
    auto pass = TheLauncher()->Spawn(maxPayload);
    if (!pass) {
      ADD_FAILURE() << pass.error().Text();
      return nullptr;
    }
    auto sent = (*pass)->Send(kind, payload, Deadline(), {});
    EXPECT_TRUE(sent && *sent == PassProcess::Event::kFrame);
    return std::move(*pass);
  }

  static Clock::time_point Deadline() { return Clock::now() + kLong; }

  // The next frame, or the event that came instead.
  static std::optional<Frame> NextFrame(PassProcess& pass) {
    Frame f;
    auto ev = pass.Next(f, Deadline(), {});
    if (!ev || *ev != PassProcess::Event::kFrame) return std::nullopt;
    return f;
  }
};

TEST_F(PassProcTest, FramesComeBackThenTheLaunchersAccountOfTheEnd) {
  struct Case {
    const char* order;
    const char* wantEnd;
  } cases[] = {{"0", "exited with status 0"}, {"3", "exited with status 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    auto pass = Spawn('e', c.order);
    ASSERT_NE(pass, nullptr);
    auto echo = NextFrame(*pass);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->kind, 'E');
    EXPECT_EQ(echo->payload, c.order);
    auto end = NextFrame(*pass);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, kEndedFrame);
    EXPECT_EQ(end->payload, c.wantEnd);
    Frame f;
    auto ev = pass->Next(f, Deadline(), {});
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, PassProcess::Event::kEnded);
  }
}

TEST_F(PassProcTest, ACrashEndsOnlyThatPass) {
  auto pass = Spawn('c', "");
  ASSERT_NE(pass, nullptr);
  auto pid = NextFrame(*pass);
  ASSERT_TRUE(pid);
  auto end = NextFrame(*pass);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, kEndedFrame);
  EXPECT_EQ(end->payload, "was killed by signal 11 (SIGSEGV)");

  // The launcher goes on.
  auto next = Spawn('e', "0");
  ASSERT_NE(next, nullptr);
  auto echo = NextFrame(*next);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "0");
}

// A hung pass: the wait ends at the deadline or at a stop, and dropping the
// resident's side ends the process, without waiting for it.
TEST_F(PassProcTest, AHungPassEndsWhenItsSideIsDropped) {
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "deadline");
    auto pass = Spawn('h', "");
    ASSERT_NE(pass, nullptr);
    auto pidFrame = NextFrame(*pass);
    ASSERT_TRUE(pidFrame);
    const pid_t pid = std::stoi(pidFrame->payload);

    Frame f;
    std::stop_source stop;
    if (byStop) stop.request_stop();
    const auto deadline = byStop ? Deadline() : Clock::now() + std::chrono::milliseconds(50);
    auto ev = pass->Next(f, deadline, stop.get_token());
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, byStop ? PassProcess::Event::kStopped : PassProcess::Event::kTimedOut);
    EXPECT_EQ(::kill(pid, 0), 0) << "still there before the hang-up";

    pass.reset();
    EXPECT_TRUE(Ends(pid));
  }
}

using Lines = std::vector<std::pair<std::string, bool>>;  // (line, cut)

Lines Repeat(std::size_t n, const std::string& line, bool cut = false) { return Lines(n, {line, cut}); }

std::string RepeatText(std::size_t n, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

Lines Join(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a pass writes to standard error, and the lines its sink receives.
struct StderrCase {
  std::string name;
  std::string written;
  Lines want;
};

std::vector<StderrCase> StderrCases() {
  const std::string limitLine(kStderrLineLimit, 'x');
  const std::string fullLine = std::string(kStderrLineLimit - 1, 'b') + "\n";  // kStderrLineLimit bytes
  const std::size_t budgetLines = kStderrLimit / fullLine.size();
  return {
      {"lines, the last without a line feed",
       "one\n\ntwo\nlast",
       {{"one", false}, {"", false}, {"two", false}, {"last", false}}},
      // Raw, for the sink to contain: a carriage return ends no line, and a
      // line that looks like a diagnostic of its own is a line of the pass.
      {"bytes as written",
       "a\rb \x1b[2J\n2026/12/18 00:00:00 <ipc> forged\n",
       {{"a\rb \x1b[2J", false}, {"2026/12/18 00:00:00 <ipc> forged", false}}},
      {"a line at the limit is whole", limitLine + "\n", {{limitLine, false}}},
      {"a longer line is cut, the rest up to its line feed dropped",
       std::string(3 * kStderrLineLimit, 'x') + "\nnext\n",
       {{limitLine, true}, {"next", false}}},
      {"the line cap", RepeatText(kStderrLines + 44, "l\n"),
       Join(Repeat(kStderrLines, "l"), {{"88 more bytes of standard error dropped", false}})},
      {"the byte budget", RepeatText(budgetLines + 36, fullLine),
       Join(Repeat(budgetLines, fullLine.substr(0, fullLine.size() - 1)),
            {{std::to_string(36 * fullLine.size()) + " more bytes of standard error dropped", false}})},
      {"the budget ends inside a line", RepeatText(budgetLines - 1, fullLine) + std::string(2000, 'c') + "\n",
       Join(Repeat(budgetLines - 1, fullLine.substr(0, fullLine.size() - 1)),
            {{std::string(kStderrLineLimit, 'c'), true}, {"977 more bytes of standard error dropped", false}})},
      {"the budget ends at a line's end", RepeatText(budgetLines - 1, fullLine) + limitLine + "\n",
       Join(Repeat(budgetLines - 1, fullLine.substr(0, fullLine.size() - 1)),
            {{limitLine, false}, {"1 more byte of standard error dropped", false}})},
      {"one line past the budget",
       std::string(kStderrLimit + 1000, 'n'),
       {{std::string(kStderrLineLimit, 'n'), true}, {"1000 more bytes of standard error dropped", false}}},
      {"nothing", "", {}},
  };
}

TEST_F(PassProcTest, StandardErrorReachesTheSinkAsBoundedLines) {
  for (const StderrCase& c : StderrCases()) {
    SCOPED_TRACE(c.name);
    Lines got;
    {
      auto pass =
          TheLauncher()->Spawn(1 << 16, [&got](std::string_view line, bool cut) { got.emplace_back(line, cut); });
      ASSERT_TRUE(pass);
      ASSERT_TRUE((*pass)->Send('w', c.written, Deadline(), {}));
      auto done = NextFrame(**pass);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->payload, "done");
      while (NextFrame(**pass)) {
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// However the reads split it, standard error gives the same lines.
TEST(StderrLinesTest, LinesDoNotDependOnHowTheBytesArrive) {
  for (const StderrCase& c : StderrCases()) {
    SCOPED_TRACE(c.name);
    Lines got;
    StderrLines lines([&got](std::string_view line, bool cut) { got.emplace_back(line, cut); });
    for (const char b : c.written) lines.Take(std::string_view(&b, 1));
    lines.End();
    EXPECT_EQ(got, c.want);
  }
}

// The resident gives up a pass before its standard error ends: what it
// wrote still reaches the sink, its unfinished line too.
TEST_F(PassProcTest, APassGivenUpHandsOnWhatItWrote) {
  Lines got;
  pid_t pid = 0;
  {
    auto pass = TheLauncher()->Spawn(1 << 16, [&got](std::string_view line, bool cut) { got.emplace_back(line, cut); });
    ASSERT_TRUE(pass);
    ASSERT_TRUE((*pass)->Send('W', "whole\nunfinished", Deadline(), {}));
    auto pidFrame = NextFrame(**pass);
    ASSERT_TRUE(pidFrame);
    pid = std::stoi(pidFrame->payload);
  }
  EXPECT_EQ(got, (Lines{{"whole", false}, {"unfinished", false}}));
  EXPECT_TRUE(Ends(pid));
}

TEST_F(PassProcTest, AFrameLongerThanTheLimitIsAnError) {
  auto pass = Spawn('g', "", 1024);
  ASSERT_NE(pass, nullptr);
  Frame f;
  auto ev = pass->Next(f, Deadline(), {});
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "pass frame too long");
}

// A pass process holds its channel, /dev/null and its stderr pipe only: not
// the test's descriptors, not the launcher's control socket.
TEST_F(PassProcTest, APassHoldsOnlyItsOwnDescriptors) {
  const int extra = ::open("/dev/null", O_RDONLY);  // after the launcher's start
  ASSERT_GE(extra, 0);
  auto pass = Spawn('f', "");
  ::close(extra);
  ASSERT_NE(pass, nullptr);
  auto open = NextFrame(*pass);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->payload, "0 1 2 3 ");
}

TEST_F(PassProcTest, PassesBeyondTheLimitAreRefusedAndTheLimitFreesAgain) {
  std::vector<std::unique_ptr<PassProcess>> hung;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    hung.push_back(Spawn('h', ""));
    ASSERT_NE(hung.back(), nullptr);
    auto pid = NextFrame(*hung.back());
    ASSERT_TRUE(pid);
    pids.push_back(std::stoi(pid->payload));
  }
  auto beyond = TheLauncher()->Spawn(1 << 16);
  ASSERT_TRUE(beyond);
  auto refused = NextFrame(**beyond);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, kEndedFrame);
  EXPECT_THAT(refused->payload, HasSubstr("too many pass processes at once"));

  hung.clear();
  for (const pid_t pid : pids) EXPECT_TRUE(Ends(pid));
  // The launcher has seen them end once they are gone; a new pass then runs.
  std::optional<Frame> echo;
  for (int i = 0; i < 100 && !echo; ++i) {
    auto pass = Spawn('e', "0");
    ASSERT_NE(pass, nullptr);
    echo = NextFrame(*pass);
    if (!echo || echo->kind != 'E') {
      echo.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(echo);
}

// The helper a launcher forks first runs before the launcher names itself
// (it keeps the name it was started with) and is reaped when it ends: not
// even a zombie of it is left under the launcher.
TEST(LauncherTest, ForksItsHelperFirstAndReapsIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int out = fds[1];
  auto own = Launcher::Start({.passMain = TestPassMain, .forkFirst = [out] {
                                const pid_t pid = ::fork();
                                if (pid == 0) {
                                  std::ifstream comm("/proc/self/comm");
                                  std::string said;
                                  std::getline(comm, said);
                                  said += " " + std::to_string(::getpid());
                                  (void)!::write(out, said.data(), said.size());
                                  ::_exit(0);
                                }
                                return pid;
                              }});
  ::close(out);
  ASSERT_TRUE(own) << own.error().Text();
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const std::size_t space = said.rfind(' ');
  ASSERT_NE(space, std::string::npos) << "the helper wrote nothing";
  EXPECT_NE(said.substr(0, space), "hwd-launcher");
  const std::string helperStat = "/proc/" + said.substr(space + 1) + "/stat";
  bool gone = false;
  for (const auto deadline = Clock::now() + kLong; !gone && Clock::now() < deadline;) {
    gone = !std::ifstream(helperStat).good();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the helper was not reaped";
}

// A launcher whose owner drops it ends its passes with it.
TEST(LauncherTest, EndsItsPassesWhenDropped) {
  ASSERT_NE(TheLauncher(), nullptr);
  auto own = Launcher::Start({.passMain = TestPassMain});
  // A second launcher; each case runs in a process of its own, which has
  // no other thread here, as the agent has none when it forks its own.
  ASSERT_TRUE(own) << own.error().Text();
  auto pass = (*own)->Spawn(1 << 16);
  ASSERT_TRUE(pass);
  ASSERT_TRUE((*pass)->Send('h', "", Clock::now() + kLong, {}));
  Frame f;
  auto ev = (*pass)->Next(f, Clock::now() + kLong, {});
  ASSERT_TRUE(ev && *ev == PassProcess::Event::kFrame);
  const pid_t passPid = std::stoi(f.payload);
  const pid_t launcherPid = (*own)->Pid();

  own->reset();
  EXPECT_TRUE(Ends(launcherPid));
  EXPECT_TRUE(Ends(passPid));
  ev = (*pass)->Next(f, Clock::now() + kLong, {});
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, PassProcess::Event::kEnded);
}

}  // namespace
}  // namespace tessaryn::launcher
