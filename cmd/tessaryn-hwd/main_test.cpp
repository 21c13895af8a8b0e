// End-to-end tests of the real tessaryn-hwd binary, with this test process
// playing its parent through the harness (pipes on descriptors 3 and 4, a
// private mount namespace whose /opt/Tessaryn/logs is a temporary directory).
// A few of these wait real periods: the 10 s heartbeat and the 60 s watchdog.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/records.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"
#include "tools/harness/testing/stand_in_dev_log.h"

namespace tessaryn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = seconds(60);  // generous bound for anything that should be quick
constexpr std::string_view kVersionLine = "2.0.13_e58013f_2023-03-09\n";

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// A valid user session; `domain` as the parent would send it.
std::string UserSession(const std::string& domain, const std::string& deviceId = "device-1", bool logout = false) {
  return harness::SessionJson({.domain = domain,
                               .deviceId = deviceId,
                               .logout = logout,
                               .cookies = {{.value = "cookie-secret", .domain = "x"}}});
}

class AgentTest : public harness::testing::AgentTest {};

TEST_F(AgentTest, VersionAloneOnlyPrintsTheVersion) {
  harness::Options o;
  o.args = {"version"};
  auto* agent = Start(o);
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
  EXPECT_EQ(agent->StdoutText(), kVersionLine);
  EXPECT_EQ(agent->StderrText(), "");
  EXPECT_TRUE(std::filesystem::is_empty(agent->LogDir())) << "version must not create any file";
  EXPECT_FALSE(agent->ReadFrame(milliseconds(1)).has_value()) << "version must not start the link";
}

TEST_F(AgentTest, OtherCommandLinesStartTheAgent) {
  const std::vector<std::vector<std::string>> cases = {{"version", "extra"}, {"Version"}, {"--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    harness::Options o;
    o.args = args;
    START_OR_RETURN(agent, o);
    EXPECT_EQ(startFrame_.eventType, harness::kEventChildStart);
    ASSERT_TRUE(agent->Signal(SIGTERM));
    ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
    EXPECT_THAT(agent->StdoutText(), Not(HasSubstr(std::string(kVersionLine))));
    EXPECT_TRUE(std::filesystem::exists(agent->LogFilePath()));
  }
}

TEST_F(AgentTest, MissingLogDirectoryFailsToOpenTheCaptureFile) {
  harness::Options o;
  o.createLogDir = false;
  auto* agent = Start(o);
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
  EXPECT_EQ(agent->StdoutText(), "open /opt/Tessaryn/logs/hwd.stderr.log: no such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(agent->LogDir())) << "nothing may create the log directory";
}

TEST_F(AgentTest, MissingParentDescriptorFailsToCreateTheEventHandler) {
  struct Case {
    bool passFd3, passFd4;
    const char* stdoutText;
  } cases[] = {
      {false, true, "failed to open /proc/self/fd/3: failed to create ipc daemon job\n"},
      {true, false, "failed to open /proc/self/fd/4: failed to create ipc daemon job\n"},
      {false, false, "failed to open /proc/self/fd/3: failed to create ipc daemon job\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdoutText);
    harness::Options o;
    o.passFd3 = c.passFd3;
    o.passFd4 = c.passFd4;
    auto* agent = Start(o);
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
    EXPECT_EQ(agent->StdoutText(), c.stdoutText);
    // The agent's own capture file never stood in for the parent's pipe.
    EXPECT_THAT(agent->CaptureText(), Not(HasSubstr("<ipc>")));
    // A run that cannot start (by hand, `--help`) leaves no start line.
    EXPECT_THAT(agent->LogText(), Not(HasSubstr("agent started")));
  }
}

TEST_F(AgentTest, FirstLineGoesToInheritedStandardErrorOnly) {
  START_OR_RETURN(agent);
  EXPECT_THAT(agent->StderrText(), HasSubstr(R"(level=info msg="set log level: debug" module=DEFAULT)"));
  EXPECT_THAT(agent->CaptureText(), Not(HasSubstr("set log level")));
  EXPECT_THAT(agent->LogText(), Not(HasSubstr("set log level")));
}

// The log's first line says which build runs under which process id.
TEST_F(AgentTest, FirstLogLineNamesVersionAndProcessId) {
  START_OR_RETURN(agent);
  const std::string log = agent->LogText();
  const std::string first = log.substr(0, log.find('\n'));
  const std::string want = "[INFO] [DEFAULT] agent started: version " +
                           std::string(kVersionLine.substr(0, kVersionLine.size() - 1)) + ", process id " +
                           std::to_string(agent->Pid());
  EXPECT_THAT(first, ::testing::EndsWith(" " + want)) << log;
  EXPECT_EQ(Count(log, "agent started: "), 1u);
}

TEST_F(AgentTest, StartEventIsTheFortyNineByteFrame) {
  START_OR_RETURN(agent);
  std::string expected = std::string("\x31\x00\x00\x00\x08\x00\x01\x00", 8) +
                         std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(8, '\0') +
                         std::string("\x01\x00\x02\x00\x00\x00\x00\x00", 8) + R"({"Placeholder":0})";
  std::string got = startFrame_.raw;
  ASSERT_EQ(got.size(), 49u) << harness::HexBytes(got);
  got[7] = got[29] = got[30] = got[31] = '\0';  // reserved bytes: any content
  EXPECT_EQ(harness::HexBytes(got), harness::HexBytes(expected));
}

// Waits the real 10 s period.
TEST_F(AgentTest, HeartbeatFollowsTheStartEvent) {
  START_OR_RETURN(agent);
  const auto startSeen = std::chrono::steady_clock::now();
  auto beat = agent->ReadFrame(kLong);
  ASSERT_TRUE(beat) << beat.error().Text();
  const auto waited = std::chrono::steady_clock::now() - startSeen;
  EXPECT_EQ(beat->eventType, harness::kEventHeartbeat);
  EXPECT_EQ(beat->sequenceNum, 2u);
  EXPECT_EQ(beat->dataType, harness::kDataTypeJson);
  EXPECT_EQ(beat->data, harness::kEmptyEventData);
  // The first tick is one period after the start, not at once.
  EXPECT_GE(waited, seconds(8));
}

TEST_F(AgentTest, SigtermStopsWithStatusZeroAfterQueueingTheQuitEvent) {
  START_OR_RETURN(agent);
  ASSERT_TRUE(agent->Signal(SIGTERM));
  auto quit = agent->ReadUntilEvent(harness::kEventChildQuit, kLong);
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
  EXPECT_THAT(agent->LogText(), HasSubstr("[INFO] [DEFAULT] received signal: terminated\n"));
  // The job queued its quit event before the process ended; it is normally
  // written too, but nothing waits for that, so only a failure to queue it
  // is an error.
  EXPECT_THAT(agent->LogText(), Not(HasSubstr("failed to send child process quit event")));
  if (quit) {
    EXPECT_EQ(quit->data, harness::kEmptyEventData);
  }
}

// A second SIGINT while the first stop runs starts no second stop.
TEST_F(AgentTest, SigintStopsOnceWithStatusZero) {
  START_OR_RETURN(agent);
  ASSERT_TRUE(agent->Signal(SIGINT));
  (void)agent->Signal(SIGINT);  // fails harmlessly if the agent is already gone
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
  EXPECT_EQ(Count(agent->LogText(), "[INFO] [DEFAULT] received signal: interrupt\n"), 1u) << agent->LogText();
}

TEST_F(AgentTest, ParentQuitEventEndsWithStatusOneAndNoQuitEvent) {
  START_OR_RETURN(agent);
  ASSERT_TRUE(agent->SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
  EXPECT_THAT(agent->LogText(), HasSubstr("[INFO] [IPC] receive quit notification from parent process\n"));
  for (;;) {
    auto frame = agent->ReadFrame(seconds(5));
    if (!frame) break;  // end of stream once the agent is gone
    EXPECT_NE(frame->eventType, harness::kEventChildQuit) << harness::DescribeFrame(*frame);
  }
}

// The parent's quit ends the agent through the same stop as a signal: every
// job stopped, and its stopped line written before the process ends.
TEST_F(AgentTest, ParentQuitEventWritesTheJobsStoppedLines) {
  START_OR_RETURN(agent);
  ASSERT_TRUE(agent->SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
  const std::string log = agent->LogText();
  const std::size_t quit = log.find("[INFO] [IPC] receive quit notification from parent process\n");
  ASSERT_NE(quit, std::string::npos) << log;
  for (const std::string_view line : {"[INFO] [GO_ROUTINE] JobMng Scheduler stopped\n",
                                      "[INFO] [JOB_MANAGER] stop daemon job [IPC_EVENT_HANDLER_DAEMONJOB]\n",
                                      "[INFO] [GO_ROUTINE] IPC_EVENT_HANDLER_DAEMONJOB stopped\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(log.find(line, quit), std::string::npos) << log;
  }
}

// A plain TCP listener on loopback that reports the first byte a client sends.
class FirstByteListener {
 public:
  FirstByteListener() { EXPECT_NE(listener_.Port(), 0); }
  int Port() const { return listener_.Port(); }
  // The first byte of the first connection, or -1 after the timeout.
  int FirstByte(milliseconds timeout) {
    pollfd pfd{listener_.Fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return -1;
    int conn = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return -1;
    unsigned char byte = 0;
    pollfd cfd{conn, POLLIN, 0};
    const bool readable = ::poll(&cfd, 1, static_cast<int>(timeout.count())) == 1;
    const int got = readable && ::read(conn, &byte, 1) == 1 ? byte : -1;
    ::close(conn);
    return got;
  }

 private:
  harness::testing::LoopbackListener listener_{4};
};

// The session's bare host name is stored with "https://": the sign-in runs a
// token sync at once, whose request opens with a TLS handshake (first byte
// 0x16), not a plain HTTP request line. The session shows in the debug line
// only after SIGUSR1, and debug lines stop after SIGUSR2.
TEST_F(AgentTest, UserSessionWithBareHostAndLogLevelSignals) {
  START_OR_RETURN(agent);
  constexpr std::string_view kSessionLine = "[DEBU] [IPC] receive user session from parent process, ";
  FirstByteListener server;
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());

  ASSERT_TRUE(agent->Signal(SIGUSR1));
  ASSERT_TRUE(harness::testing::AtDebugLevel(*agent)) << agent->LogText();

  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, UserSession(host)));
  EXPECT_EQ(server.FirstByte(kLong), 0x16) << "the request must go out over https";
  ASSERT_TRUE(agent->WaitForLogText(kSessionLine, kLong)) << agent->LogText();
  const std::string log = agent->LogText();
  EXPECT_THAT(log, HasSubstr(std::string(kSessionLine) + "{"));
  EXPECT_THAT(log, HasSubstr(host));
  EXPECT_THAT(log, Not(HasSubstr("cookie-secret"))) << "cookie values never reach the log";

  // After SIGUSR2 the handler of an invalid session logs its error line but
  // no longer the debug line before it.
  ASSERT_TRUE(agent->Signal(SIGUSR2));
  std::size_t errors = 0;
  auto sendInvalid = [&] {
    EXPECT_TRUE(agent->SendEvent(harness::kEventUserToken, UserSession(host, /*deviceId=*/"")));
    ++errors;
    // The error field comes before the module: "[ERRO] [<error>] [IPC] invalid user token".
    const std::string marker = "[IPC] invalid user token";
    for (int i = 0; i < 600 && Count(agent->LogText(), marker) < errors; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(Count(agent->LogText(), marker), errors);
  };
  // The signal is taken asynchronously: wait until a session passes without
  // its debug line, then check that the next ones do too.
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; ++i) {
    const std::size_t before = Count(agent->LogText(), kSessionLine);
    sendInvalid();
    quiet = Count(agent->LogText(), kSessionLine) == before;
  }
  ASSERT_TRUE(quiet);
  const std::size_t settled = Count(agent->LogText(), kSessionLine);
  for (int i = 0; i < 3; ++i) sendInvalid();
  EXPECT_EQ(Count(agent->LogText(), kSessionLine), settled);

  ASSERT_TRUE(agent->Signal(SIGTERM));
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
}

TEST_F(AgentTest, ParentClosingItsEndsNeitherCrashesNorSpins) {
  START_OR_RETURN(agent);
  agent->CloseParentEnds();
  // Let the link notice the closed pipes, then measure over a few seconds.
  std::this_thread::sleep_for(seconds(1));
  auto before = agent->CpuTicks();
  ASSERT_TRUE(before) << before.error().Text();
  constexpr auto kWindow = seconds(4);
  std::this_thread::sleep_for(kWindow);
  auto after = agent->CpuTicks();
  ASSERT_TRUE(after) << after.error().Text();
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // An idle agent uses next to nothing; a spinning thread would use about a
  // whole core. A quarter of one core is a generous bound.
  EXPECT_LT(*after - *before, ticksPerSecond * kWindow.count() / 4);
  EXPECT_TRUE(agent->WaitExit(milliseconds(0)).error().Is(harness::ErrTimeout())) << "the agent must still run";
  ASSERT_TRUE(agent->Signal(SIGTERM));
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
}

// Waits for the real 60 s watchdog period. The agent runs under an
// intermediate process that exits; this process is a child sub-reaper, so the
// agent is re-parented here and not to init, as under a desktop session
// manager.
TEST_F(AgentTest, LostParentIsNoticedEvenUnderASubreaper) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  harness::Options o;
  o.viaIntermediate = true;
  START_OR_RETURN(agent, o);
  ASSERT_TRUE(agent->ReleaseIntermediate());
  auto ppid = agent->AgentParentPid();
  ASSERT_TRUE(ppid) << ppid.error().Text();
  ASSERT_EQ(*ppid, ::getpid());
  ASSERT_NE(*ppid, 1);
  ASSERT_TRUE(agent->WaitForLogText("[ERRO] [DEFAULT] lose parent process\n", seconds(75))) << agent->LogText();
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
}

// ---- A hostile environment: what a careless administrator or parent leaves.

// Makes log lines at the default level: each invalid session sent is refused
// with an error line.
class ErrorLines {
 public:
  explicit ErrorLines(harness::AgentProcess* agent) : agent_(agent) {}
  static constexpr std::string_view kMarker = "[IPC] invalid user token";
  [[nodiscard]] bool Make(int n = 1) {
    for (int i = 0; i < n; ++i) {
      if (!agent_->SendEvent(harness::kEventUserToken, UserSession("127.0.0.1:1", /*deviceId=*/""))) return false;
    }
    return true;
  }

 private:
  harness::AgentProcess* agent_;
};

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every line of `text` is a whole log line: it starts with a time stamp and
// holds no other (a fragment glued to the next line holds two), and the text
// ends with a line feed.
::testing::AssertionResult OnlyWholeLines(const std::string& text) {
  // A line's head: its time and level. Two in one line are two lines run
  // together; times inside a message (the lost-lines line names two) are not.
  static const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\S* \[[A-Z]{4}\] )");
  static const std::regex kLine(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\S* \[[A-Z]{4}\] .*)");
  if (!text.empty() && text.back() != '\n') return ::testing::AssertionFailure() << "no final line feed";
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    const auto stamps = std::distance(std::sregex_iterator(line.begin(), line.end(), kStamp), std::sregex_iterator());
    if (!std::regex_match(line, kLine) || stamps != 1) {
      return ::testing::AssertionFailure() << "not a whole line: " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

// Stops the agent with SIGTERM and expects status 0 and every stop line.
void StopNormally(harness::AgentProcess* agent, bool checkLog = true) {
  ASSERT_TRUE(agent->Signal(SIGTERM));
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
  if (checkLog) {
    EXPECT_THAT(agent->LogText(), HasSubstr("[INFO] [GO_ROUTINE] IPC_EVENT_HANDLER_DAEMONJOB stopped\n"));
  }
}

// A link, a FIFO or a directory planted in the log directory is never
// followed, opened or waited on: the agent starts, runs and stops as usual,
// with its log lines refused, and the link's target is untouched.
TEST_F(AgentTest, PlantedLinksAndFifoInTheLogDirectory) {
  struct Case {
    const char* label;
    std::function<void(const std::string& dir)> plant;
  } cases[] = {
      {"hwd.log links to a file",
       [](const std::string& dir) { std::filesystem::create_symlink("/opt/Tessaryn/victim", dir + "/hwd.log"); }},
      {"hwd.log is a dangling link",
       [](const std::string& dir) {
         std::filesystem::create_symlink("/opt/Tessaryn/created-by-agent", dir + "/hwd.log");
       }},
      {"hwd.log is a FIFO", [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/hwd.log").c_str(), 0644), 0); }},
      {"hwd.log is a directory", [](const std::string& dir) { std::filesystem::create_directory(dir + "/hwd.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string victim;
    harness::Options o;
    o.prepareLogDir = [&](const std::string& dir) {
      victim = dir + "/../victim";
      WriteText(victim, "precious\n");
      c.plant(dir);
    };
    START_OR_RETURN(agent, o);
    ErrorLines lines(agent);
    ASSERT_TRUE(lines.Make(3));
    ASSERT_TRUE(agent->WaitForCaptureText("Failed to write to log, ", kLong)) << agent->CaptureText();
    StopNormally(agent, /*checkLog=*/false);
    EXPECT_EQ(ReadText(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(agent->LogDir() + "/../created-by-agent"));
    EXPECT_THAT(agent->CaptureText(), Not(HasSubstr("invalid user token")));
  }
}

// The capture file follows the same rule; a link there fails the start.
TEST_F(AgentTest, LinkedCaptureFileFailsTheStart) {
  std::string victim;
  harness::Options o;
  o.prepareLogDir = [&](const std::string& dir) {
    victim = dir + "/../victim";
    WriteText(victim, "precious\n");
    std::filesystem::create_symlink("/opt/Tessaryn/victim", dir + "/hwd.stderr.log");
  };
  auto* agent = Start(o);
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
  EXPECT_EQ(agent->StdoutText(), "open /opt/Tessaryn/logs/hwd.stderr.log: too many levels of symbolic links\n");
  EXPECT_EQ(ReadText(victim), "precious\n");
}

// A full disk refuses lines; once space returns the file holds only whole
// lines, the refused ones left out and none glued onto a fragment.
TEST_F(AgentTest, FullDiskLeavesOnlyWholeLines) {
  harness::Options o;
  o.logDirTmpfsSize = "256k";
  START_OR_RETURN(agent, o);
  ErrorLines lines(agent);
  const std::string filler = agent->LogDir() + "/filler";
  {
    // Fill the file system to the last byte.
    std::ofstream f(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size())) f.flush();
    f.clear();
    for (int i = 0; i < 4096 && f.put('f') && f.flush(); ++i) {
    }
  }
  ASSERT_TRUE(lines.Make(40));
  // Nothing shows when the refused lines have been handled (the capture file
  // is full too): give the agent a moment before space returns.
  std::this_thread::sleep_for(seconds(1));
  std::filesystem::remove(filler);
  ASSERT_TRUE(lines.Make(3));
  const std::string marker = std::string(ErrorLines::kMarker);
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = agent->LogText();
    if (Count(text, marker) >= 3 && OnlyWholeLines(text)) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(OnlyWholeLines(text)) << text;
  EXPECT_GE(Count(text, marker), 3u);
  EXPECT_LT(Count(text, marker), 43u) << "the disk was full: some lines must have been refused";
  StopNormally(agent, /*checkLog=*/false);
}

// A log that cannot be written is reported to the system log once when it
// starts, and once when lines come through again, with the log's path, the
// system's reason and what was lost; the log itself then says how many lines
// it lost, between which times and why, before the lines that follow; the
// agent is confined all the while.
TEST_F(AgentTest, FullDiskIsReportedToTheSystemLogOncePerEpisodeAndInTheLog) {
  harness::testing::StandInDevLog devLog;
  if (!devLog.Ready()) GTEST_SKIP() << "needs a stand-in /dev/log: " << devLog.Why();
  harness::Options o;
  o.logDirTmpfsSize = "256k";
  START_OR_RETURN(agent, o);
  ErrorLines lines(agent);
  // The start's last lines written first: only the lines made here are lost.
  ASSERT_TRUE(agent->WaitForLogText("IPC_EVENT_HANDLER_DAEMONJOB started", kLong));
  ASSERT_TRUE(agent->WaitForLogText("JobMng Scheduler started", kLong));
  const std::string filler = agent->LogDir() + "/filler";
  // Fill the file system to the last byte, the room left in the log file's
  // last page included, so that every line fails until space returns.
  for (const std::string& path : {filler, agent->LogFilePath()}) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
    f.clear();
    for (int i = 0; i < 4096 && f.put('f') && f.flush(); ++i) {
    }
  }
  ASSERT_TRUE(lines.Make(20));
  const std::optional<std::string> failing = devLog.Next(kLong);
  ASSERT_TRUE(failing.has_value()) << "no line reached the system log";
  // <27>: facility daemon (3), level err (3).
  EXPECT_THAT(*failing, ::testing::StartsWith("<27>"));
  EXPECT_THAT(*failing, HasSubstr(" tessaryn-hwd[" + std::to_string(agent->Pid()) +
                                  "]: cannot write the log /opt/Tessaryn/logs/hwd.log: "));
  EXPECT_THAT(*failing, HasSubstr(": no space left on device; its lines are lost until it can be written again"));

  // More lost lines make no more system-log lines; space back, the next
  // line that comes through says so, once.
  ASSERT_TRUE(lines.Make(20));
  std::filesystem::remove(filler);
  ASSERT_TRUE(lines.Make(3));
  const auto again = devLog.Next(kLong);
  ASSERT_TRUE(again.has_value());
  // <29>: daemon, notice.
  std::smatch m;
  static const std::regex kAgain(
      "<29>.* tessaryn-hwd\\[[0-9]+\\]: the log /opt/Tessaryn/logs/hwd.log can be written again; ([0-9]+) lines? "
      "(was|were) lost");
  ASSERT_TRUE(std::regex_match(*again, m, kAgain)) << *again;
  const std::string lostCount = m[1];
  ASSERT_TRUE(agent->WaitForLogText(ErrorLines::kMarker, kLong));
  EXPECT_FALSE(devLog.Next(milliseconds(200)).has_value()) << "a second line for one episode";

  // In the log: the lost lines told once, with the system log's count, before
  // every line made after the disk filled; each of the 43 lines made is
  // either in the log or counted as lost (no other line is due meanwhile:
  // the first pass comes 30 s after start).
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = agent->LogText();
    if (Count(text, ErrorLines::kMarker) + std::stoul(lostCount) >= 43) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  static const std::regex kLost(
      "(\\S+) \\[WARN\\] \\[DEFAULT\\] ([0-9]+) log lines? (was|were) lost between (\\S+) and (\\S+): the log "
      "could not be written \\(write /opt/Tessaryn/logs/hwd.log: no space left on device\\)\n");
  std::smatch lost;
  ASSERT_TRUE(std::regex_search(text, lost, kLost)) << text;
  EXPECT_EQ(lost[2], lostCount);
  EXPECT_LE(lost[4].str(), lost[5].str()) << "the first lost line before the last";
  EXPECT_LE(lost[5].str(), lost[1].str()) << "told after the last lost line";
  EXPECT_EQ(Count(text, "log lines were lost") + Count(text, "log line was lost"), 1u);
  EXPECT_LT(static_cast<std::size_t>(lost.position(0)), text.find(ErrorLines::kMarker));
  EXPECT_EQ(Count(text, ErrorLines::kMarker) + std::stoul(lostCount), 43u);
  StopNormally(agent, /*checkLog=*/false);
}

// hwd.log deleted while the agent runs: the next lines are in a new hwd.log.
TEST_F(AgentTest, DeletedLogFileIsRecreatedAtTheNextLine) {
  START_OR_RETURN(agent);
  ASSERT_TRUE(std::filesystem::remove(agent->LogFilePath()));
  ErrorLines lines(agent);
  ASSERT_TRUE(lines.Make());
  ASSERT_TRUE(agent->WaitForLogText(ErrorLines::kMarker, kLong)) << agent->CaptureText();
  StopNormally(agent);
}

// Rotated files named in the future count as the oldest: the rotation the
// agent makes is kept, and at most three rotated files remain.
TEST_F(AgentTest, FutureDatedRotatedFilesDoNotEatTheNewRotation) {
  const std::vector<std::string> future = {"hwd-2999-01-01T00-00-00.000.log", "hwd-2999-01-02T00-00-00.000.log",
                                           "hwd-2999-01-03T00-00-00.000.log"};
  harness::Options o;
  o.prepareLogDir = [&](const std::string& dir) {
    for (const auto& n : future) WriteText(dir + "/" + n, "future\n");
    // A full hwd.log (sparse): the first line rotates it.
    WriteText(dir + "/hwd.log", "old\n");
    std::filesystem::resize_file(dir + "/hwd.log", 10 * 1024 * 1024 - 10);
  };
  START_OR_RETURN(agent, o);
  std::vector<std::string> rotated;
  // Three future files and the fresh rotation: one must go.
  for (int i = 0; i < 600; ++i) {
    rotated.clear();
    for (const auto& e : std::filesystem::directory_iterator(agent->LogDir())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("hwd-")) rotated.push_back(n);
    }
    if (rotated.size() == 3 &&
        std::ranges::any_of(rotated, [](const std::string& n) { return !n.starts_with("hwd-2999-"); }))
      break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(rotated.size(), 3u);
  std::size_t kept = 0;
  for (const auto& n : rotated) {
    if (!n.starts_with("hwd-2999-")) {
      EXPECT_EQ(std::filesystem::file_size(agent->LogDir() + "/" + n), 10u * 1024 * 1024 - 10) << n;
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1u) << "the fresh rotation must be kept";
  StopNormally(agent);
}

// A parent that blocked every signal the agent handles and ignores SIGCHLD,
// and a host name of the longest legal length: the facts are whole, and
// SIGUSR1 and SIGTERM work.
TEST_F(AgentTest, InheritedSignalStateAndLongHostName) {
  struct Case {
    const char* label;
    std::vector<int> blocked;
    bool ignoreSigchld;
    std::string hostName;
  } cases[] = {
      {"signals blocked, SIGCHLD ignored", {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE}, true, "hwd-e2e-host"},
      {"64-character host name", {}, false, std::string(60, 'h') + "-e2e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LE(c.hostName.size(), 64u);
    auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/false);
    ASSERT_TRUE(backends) << backends.error().Text();

    harness::Options o;
    o.blockedSignals = c.blocked;
    o.ignoreSigchld = c.ignoreSigchld;
    o.hostName = c.hostName;
    START_OR_RETURN(agent, o);
    ASSERT_TRUE(agent->Signal(SIGUSR1));
    // The signal and the record travel apart: under load the record could be
    // handled before the signal is delivered.
    ASSERT_TRUE(harness::testing::AtDebugLevel(*agent)) << agent->LogText();
    ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson((*backends)->CaPem())));
    // A debug line: SIGUSR1 took effect.
    ASSERT_TRUE(agent->WaitForLogText("append trusted ca to cert pool:", kLong)) << agent->LogText();
    // The answer "session expired" ends the pass before any registration.
    ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                                 harness::testing::SessionJson((*backends)->Server().Base() + "/s/code1", "dev-e2e")));
    const auto records = (*backends)->Dir() / "records.jsonl";
    std::string recorded;
    for (int i = 0; i < 600 && recorded.find("device_token") == std::string::npos; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      recorded = harness::testing::ReadFile(records);
    }
    ASSERT_THAT(recorded, HasSubstr("device_token")) << agent->LogText();
    EXPECT_THAT(recorded, Not(HasSubstr("os_version=&"))) << "the OS name must not be empty";
    EXPECT_THAT(recorded, HasSubstr("&model=" + c.hostName + "\""));
    StopNormally(agent);
  }
}

// A parent that stops the agent as soon as it has announced itself gets a
// stop in order: status 0 and the quit event whole, every time, whichever
// stop signal it sends (the start event now comes before the link's run
// has begun: a stop read before it would pass it by).
TEST_F(AgentTest, SigtermRightAfterTheStartEventStopsInOrderWithTheQuitEvent) {
  for (const int sig : {SIGTERM, SIGINT}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(::testing::Message() << "signal " << sig << ", run " << run);
      auto* agent = Start();
      if (IsSkipped()) return;
      ASSERT_NE(agent, nullptr);
      auto start = agent->ReadFrame(kLong);
      ASSERT_TRUE(start) << start.error().Text();
      ASSERT_TRUE(agent->Signal(sig));
      auto quit = agent->ReadUntilEvent(harness::kEventChildQuit, kLong);
      ASSERT_TRUE(quit) << quit.error().Text() << "\n" << agent->LogText();
      EXPECT_EQ(quit->data, harness::kEmptyEventData);
      ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
    }
  }
}

// A level signal sent right after the start event takes effect every time,
// also for the record sent right after it: whichever thread the kernel
// chose for the signal, and however late that thread runs, the record is
// handled at the new level.
TEST_F(AgentTest, SigusrOneRightAfterTheStartEventTakesEffectEveryTime) {
  constexpr std::string_view kCompanyLine = "[DEBU] [IPC] receive company info from parent process, ";
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    auto* agent = Start();
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    auto start = agent->ReadFrame(kLong);
    ASSERT_TRUE(start) << start.error().Text();
    ASSERT_TRUE(agent->Signal(SIGUSR1));
    ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo,
                                 harness::CompanyInfoJson({.code = "run", .caPems = {}, .enableSelfSignedCA = false})));
    // Written before anything the agent logs later; a record handled at the
    // old level would never write it.
    ASSERT_TRUE(agent->WaitForLogText(kCompanyLine, kLong)) << agent->LogText();
    ASSERT_TRUE(agent->Signal(SIGTERM));
    ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0));
  }
}

// A parent that asks for debug right after the start event gets it.
// SIGHUP asks for a token pass at once, coalesced like every pass out of
// turn: a burst never runs more passes than signals taken (the kernel
// merges a burst of one signal too).
TEST_F(AgentTest, SighupRunsATokenPassNowAndBurstsCoalesce) {
  auto* agent = Start();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  auto start = agent->ReadFrame(kLong);
  ASSERT_TRUE(start) << start.error().Text();
  ASSERT_TRUE(agent->Signal(SIGHUP));
  ASSERT_TRUE(agent->WaitForLogText("[DEVICE_TOKEN] device token not registered", kLong)) << agent->LogText();
  const std::string outOfTurn = "invoke cron job [DEVICE_TOKEN_SYNC_CRONJOB] out of turn";
  EXPECT_EQ(Count(agent->LogText(), outOfTurn), 1u) << agent->LogText();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(agent->Signal(SIGHUP));
  const auto hangups = [&] { return Count(agent->LogText(), "received signal: hangup, a token pass runs now"); };
  for (int i = 0; i < 500 && hangups() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(hangups(), 2u) << agent->LogText();
  // Once every pass asked for has written its outcome.
  const auto passes = [&] { return Count(agent->LogText(), outOfTurn); };
  const auto outcomes = [&] { return Count(agent->LogText(), "device token not registered"); };
  for (int i = 0; i < 500 && (passes() < 2 || outcomes() < passes()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(passes(), 2u) << agent->LogText();
  EXPECT_LE(passes(), hangups()) << agent->LogText();
  StopNormally(agent);
}

TEST_F(AgentTest, SigusrRightAfterTheStartEventIsNotLost) {
  auto* agent = Start();
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  auto start = agent->ReadFrame(kLong);
  ASSERT_TRUE(start) << start.error().Text();
  ASSERT_TRUE(agent->Signal(SIGUSR1));
  EXPECT_TRUE(harness::testing::AtDebugLevel(*agent)) << agent->LogText();
  StopNormally(agent);
}

}  // namespace
}  // namespace tessaryn
