// `tessaryn-hwd check --json` of the real binary, laid out as installed in a
// temporary prefix: all well beside a running agent and a listening
// stand-in shield agent; a problem when nothing listens; and run by a user
// who may not read the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/harness/harness.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"
#include "tools/harness/testing/stand_in_dev_log.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;
constexpr auto kWait = std::chrono::seconds(60);  // generous bound for anything that should be quick
// What the system log and the check say to do about a removed log
// directory (loglines::kRemovedDirFix), as an administrator reads it.
constexpr std::string_view kRemovedDirFix =
    "make the directory again if it is missing (/opt/Tessaryn/bin/tessaryn-hwd check shows how), then restart the "
    "Tessaryn client, which starts a new agent";

struct CheckRun {
  int status = -1;  // exit status, -1 when it did not exit
  std::string out;
  std::string err;
};

// Everything until end of stream; closes `fd`.
std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// Runs `binary check <args>`, as `user` when given; standard output and
// error captured (each small enough for its pipe).
CheckRun RunCheck(const fs::path& binary, const std::vector<std::string>& args, std::optional<uid_t> user = {}) {
  int pipeFds[2];
  int errFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  if (::pipe2(errFds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argvText = {binary.string(), "check"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
    if (::dup2(pipeFds[1], STDOUT_FILENO) < 0 || ::dup2(errFds[1], STDERR_FILENO) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::close(errFds[1]);
  CheckRun run;
  run.out = Drain(pipeFds[0]);
  run.err = Drain(errFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

nlohmann::json Parsed(const CheckRun& run) {
  auto j = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << run.out;
  return j;
}

// A prefix with the built module in place and a log directory of its own.
class CheckE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prefix_.Ready());
    fs::copy_file(fs::path(TESSARYN_HWD_BINARY).parent_path() / "../lib/tessaryn-hwd-remote.so", prefix_.Module());
    fs::permissions(prefix_.Module(), fs::perms(0644));
    ASSERT_FALSE(logs_.Path().empty());
    fs::permissions(logs_.Path(), fs::perms(0755));
  }

  void WriteLog(const std::string& text) const { std::ofstream(logs_.Path() / "hwd.log") << text; }

  harness::testing::AgentPrefix prefix_;
  harness::testing::TempDir logs_;
};

TEST_F(CheckE2ETest, AllWellBesideARunningAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the module and log directory must be root's";
  auto agent = harness::testing::StartAt(prefix_.Options());
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  WriteLog(
      fmt::format("2026-12-16T14:57:01Z [INFO] [DEFAULT] agent started: version {}, process id {}\n"
                  "2026-12-16T14:57:31Z [INFO] [DEVICE_TOKEN] device token registered\n",
                  TESSARYN_VERSION_TEXT, agent->Pid()));
  const harness::testing::LoopbackListener shield(4);
  ASSERT_NE(shield.Port(), 0);

  const CheckRun run = RunCheck(prefix_.Binary(), {"--json", "--log-dir", logs_.Path().string(), "--shield-address",
                                                   fmt::format("127.0.0.1:{}", shield.Port())});
  const nlohmann::json j = Parsed(run);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(j["healthy"], true);
  for (const char* key : {"log_dir", "module", "shield", "agent", "last_pass"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(j[key]["status"], "ok") << j[key]["detail"];
    EXPECT_EQ(j[key]["fix"], "");
  }
  // The module where the agent finds it, named resolved.
  EXPECT_EQ(j["module"]["path"], prefix_.Module().string());
  EXPECT_EQ(j["log_dir"]["mode"], "0755");
  EXPECT_EQ(j["last_pass"]["time"], "2026-12-16T14:57:31Z");
  EXPECT_EQ(j["last_pass"]["registered"], true);
  // Other agents of the machine may run too; ours is among them.
  bool found = false;
  for (const auto& p : j["agent"]["processes"]) {
    if (p["pid"] != agent->Pid()) continue;
    found = true;
    EXPECT_EQ(p["version"], TESSARYN_VERSION_TEXT);
    EXPECT_GE(p["uptime_seconds"].get<long>(), 0);
  }
  EXPECT_TRUE(found) << j["agent"].dump();

  // The plain form: one line per item, each ok.
  const CheckRun text = RunCheck(prefix_.Binary(), {"--log-dir", logs_.Path().string(), "--shield-address",
                                                    fmt::format("127.0.0.1:{}", shield.Port())});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 5) << text.out;
  EXPECT_THAT(text.out, HasSubstr(fmt::format("ok       HTTPS module: {}: owner root:root, mode 0644",
                                              prefix_.Module().string())));
}

TEST_F(CheckE2ETest, AProblemWhenNothingListens) {
  // Bound but not listening: connects are refused, and no one else takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  WriteLog("2026-12-16T14:57:31Z [INFO] [failed to connect: x] [DEVICE_TOKEN] device token not registered\n");

  const CheckRun run =
      RunCheck(prefix_.Binary(), {"--json", "--log-dir", logs_.Path().string(), "--shield-address", address});
  ::close(fd);
  const nlohmann::json j = Parsed(run);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(j["healthy"], false);
  EXPECT_EQ(j["shield"]["status"], "problem");
  EXPECT_EQ(j["shield"]["detail"], address + " does not listen: connection refused");
  EXPECT_THAT(j["shield"]["fix"].get<std::string>(), HasSubstr("start the shield agent"));
  EXPECT_EQ(j["last_pass"]["status"], "problem");
  EXPECT_EQ(j["last_pass"]["reason"], "failed to connect: x");
}

TEST_F(CheckE2ETest, WithoutRootWhatItMayNotReadIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "drops to another user";
  // The prefix reachable by that user; the log directory root's alone.
  fs::permissions(prefix_.Binary().parent_path().parent_path(), fs::perms(0755));
  fs::permissions(logs_.Path(), fs::perms(0700));
  WriteLog("2026-12-16T14:57:31Z [INFO] [DEVICE_TOKEN] device token registered\n");

  const CheckRun run = RunCheck(prefix_.Binary(), {"--json", "--log-dir", logs_.Path().string()}, kNobody);
  const nlohmann::json j = Parsed(run);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(j["log_dir"]["status"], "ok") << j["log_dir"]["detail"];
  EXPECT_EQ(j["module"]["status"], "ok") << j["module"]["detail"];
  EXPECT_EQ(j["last_pass"]["status"], "problem");
  EXPECT_THAT(j["last_pass"]["detail"].get<std::string>(), HasSubstr("permission denied"));
  EXPECT_EQ(j["last_pass"]["fix"], "run the check as root");
}

// The log directory deleted under a running agent, and the administrator's
// way back to a log, word for word: the system log says the lines are lost
// until the agent is restarted; the check's fix for the missing directory
// is run as it stands; the check then says the running agent must be
// restarted (and no pass is to be waited for); the agent never writes in the
// new directory; after a restart (the client starts a new agent on the
// directory there now) lines come again and the check is content.
TEST_F(CheckE2ETest, DeletedLogDirectoryIsToldAndARestartBringsTheLinesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes the directory as root and reads the agent's descriptors";
  harness::testing::StandInDevLog devLog;
  if (!devLog.Ready()) GTEST_SKIP() << "needs a stand-in /dev/log: " << devLog.Why();
  auto first = harness::testing::StartAt(prefix_.Options());
  if (IsSkipped()) return;
  ASSERT_NE(first, nullptr);
  const std::string dir = first->LogDir();
  ASSERT_TRUE(first->WaitForLogText("agent started: ", kWait));
  auto check = [&] {
    return Parsed(RunCheck(prefix_.Binary(), {"--json", "--log-dir", dir, "--shield-address", "127.0.0.1:1"}));
  };
  auto badSession = [](harness::AgentProcess& agent) {
    // A session without a device id: one error line.
    return agent.SendEvent(harness::kEventUserToken,
                           harness::SessionJson({.domain = "127.0.0.1:1",
                                                 .deviceId = "",
                                                 .logout = false,
                                                 .cookies = {{.value = "cookie-e2e", .domain = "x"}}}));
  };

  // The start's last lines may still be on their way, and the writer makes
  // hwd.log again at its next line: removed until the directory is gone.
  ASSERT_TRUE(first->WaitForLogText("IPC_EVENT_HANDLER_DAEMONJOB started", kWait));
  for (int i = 0; i < 100 && fs::exists(dir); ++i) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (fs::exists(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(fs::exists(dir));
  ASSERT_TRUE(badSession(*first));
  const std::optional<std::string> told = devLog.Next(kWait);
  ASSERT_TRUE(told.has_value()) << "no line reached the system log";
  // <27>: facility daemon, level err.
  EXPECT_THAT(*told, ::testing::StartsWith("<27>"));
  EXPECT_THAT(*told,
              ::testing::EndsWith(fmt::format(
                  " tessaryn-hwd[{}]: the log directory /opt/Tessaryn/logs was removed while the agent runs: its "
                  "lines are lost until the agent is restarted; to fix: {}",
                  first->Pid(), kRemovedDirFix)));

  // The check's fix for the missing directory, run as it is written.
  nlohmann::json j = check();
  ASSERT_EQ(j["log_dir"]["status"], "problem");
  const std::string fix = j["log_dir"]["fix"];
  ASSERT_THAT(fix, ::testing::StartsWith("as root: install -d "));
  const std::string command = fix.substr(std::string_view("as root: ").size(), fix.find(" (") - 9);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  j = check();
  EXPECT_EQ(j["log_dir"]["status"], "ok") << j["log_dir"]["detail"];
  EXPECT_EQ(j["agent"]["status"], "problem");
  EXPECT_THAT(j["agent"]["detail"].get<std::string>(),
              HasSubstr(fmt::format("process {} writes no log lines: the log directory it opened at start, "
                                    "/opt/Tessaryn/logs, was removed while it runs",
                                    first->Pid())));
  EXPECT_EQ(j["agent"]["fix"], kRemovedDirFix);
  bool seen = false;
  for (const auto& p : j["agent"]["processes"]) {
    if (p["pid"] != first->Pid()) continue;
    seen = true;
    EXPECT_EQ(p["log_dir_removed"], true);
  }
  EXPECT_TRUE(seen) << j["agent"].dump();
  EXPECT_EQ(j["last_pass"]["status"], "problem");
  EXPECT_THAT(j["last_pass"]["fix"].get<std::string>(), HasSubstr("see the running agent"));
  ASSERT_TRUE(badSession(*first));
  EXPECT_FALSE(devLog.Next(std::chrono::milliseconds(500)).has_value()) << "told once";
  EXPECT_FALSE(fs::exists(dir + "/hwd.log")) << "the agent wrote in a directory made after its start";

  // The restart: this agent stops, the client starts a new one, on the
  // directory there now.
  ASSERT_TRUE(first->Signal(SIGTERM));
  ASSERT_TRUE(harness::testing::ExitsWith(*first, 0));
  harness::Options o = prefix_.Options();
  o.optBinds = {{dir, "/opt/Tessaryn/logs"}};
  auto second = harness::testing::StartAt(o);
  ASSERT_NE(second, nullptr);
  const std::string started =
      fmt::format("agent started: version {}, process id {}", TESSARYN_VERSION_TEXT, second->Pid());
  for (int i = 0; i < 600 && harness::ReadRegularFile(dir + "/hwd.log").find(started) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(badSession(*second));
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = harness::ReadRegularFile(dir + "/hwd.log");
    if (text.find("[IPC] invalid user token") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(text, HasSubstr(started));
  EXPECT_THAT(text, HasSubstr("[IPC] invalid user token"));
  j = check();
  for (const auto& p : j["agent"]["processes"]) {
    if (p["pid"] == second->Pid()) {
      EXPECT_EQ(p["log_dir_removed"], false);
    }
  }
  EXPECT_EQ(j["agent"]["status"], "ok") << j["agent"]["detail"];
  ASSERT_TRUE(second->Signal(SIGTERM));
  ASSERT_TRUE(harness::testing::ExitsWith(*second, 0));
}

// Run as the parent runs the agent (its pipes on 3 and 4, the log directory
// at its production place in a private /opt): the check starts nothing,
// sends nothing and writes nothing, and looks where the agent does.
TEST(CheckCommandTest, StartsNothingAndWritesNothing) {
  harness::Options o;
  o.args = {"check", "--json"};
  auto agent = harness::testing::StartAgent(o);
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(harness::testing::ExitsWith(*agent, 1));
  EXPECT_TRUE(fs::is_empty(agent->LogDir())) << "check must not create any file";
  EXPECT_FALSE(agent->ReadFrame(std::chrono::milliseconds(1)).has_value()) << "check must not start the link";
  EXPECT_EQ(agent->StderrText(), "");
  const auto j = nlohmann::json::parse(agent->StdoutText(), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << agent->StdoutText();
  EXPECT_EQ(j["log_dir"]["path"], "/opt/Tessaryn/logs");
  EXPECT_EQ(j["shield"]["address"], "127.0.0.1:31056");
  EXPECT_EQ(j["last_pass"]["detail"], "no pass recorded in /opt/Tessaryn/logs/hwd.log");
  EXPECT_EQ(j["module"]["path"],
            (fs::path(TESSARYN_HWD_BINARY).parent_path().parent_path() / "lib/tessaryn-hwd-remote.so")
                .lexically_normal()
                .string());
}

TEST(CheckCommandTest, HelpVersionAndUsage) {
  const fs::path binary = TESSARYN_HWD_BINARY;
  const CheckRun help = RunCheck(binary, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: tessaryn-hwd check"));
  const CheckRun version = RunCheck(binary, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(TESSARYN_VERSION_TEXT) + "\n");
  // A wrong command line: status 1, the usage on standard error, the
  // argument not echoed.
  const CheckRun wrong = RunCheck(binary, {"--secret-value"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_THAT(wrong.err, ::testing::StartsWith("tessaryn-hwd check: unknown argument\nusage: "));
  EXPECT_THAT(wrong.err, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tessaryn
