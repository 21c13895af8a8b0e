// The agent confined after start, end to end: what /proc shows of it, what
// code running inside it can no longer do, and the host facts' gathering
// child, whose hang never holds a stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/confine/testing/local_services.h"
#include "pkg/facts/testing/hanging_dmidecode.h"
#include "tools/harness/harness.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr auto kLong = seconds(60);
// A sign-in whose management server is a closed loopback port: the pass
// fails at once after it has its host facts.
std::string ClosedPortSession() { return harness::testing::SessionJson("https://127.0.0.1:9", "device-1"); }

std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = v;
  }
  return fields;
}

class ConfinedAgentTest : public harness::testing::AgentTest {};

TEST_F(ConfinedAgentTest, ProcShowsNoCapabilitiesNoNewPrivilegesAndAFilter) {
  START_OR_RETURN(agent);
  auto status = ProcStatus(agent->Pid());
  if (::geteuid() == 0) {
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(status[set], "0000000000000000") << set;
    }
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2");
  if (::geteuid() == 0) {
    // The harness's log directory is root's, so the agent takes it over
    // and runs as the overflow user (no package user on a test machine).
    EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Groups"], "");
  }
  // The launcher, as its profile says: the same user, nothing of root's, a
  // filter of its own.
  pid_t launcher = 0;
  for (int i = 0; i < 500 && launcher == 0; ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto s = ProcStatus(std::stoi(name));
      if (s["Name"] == "hwd-launcher" && s["PPid"] == std::to_string(agent->Pid())) launcher = std::stoi(name);
    }
    if (launcher == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(launcher, 0);
  // Named before it confines itself (it forks the host facts child first):
  // read once its filter is in place.
  auto launcherStatus = ProcStatus(launcher);
  for (int i = 0; i < 500 && launcherStatus["Seccomp_filters"] != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    launcherStatus = ProcStatus(launcher);
  }
  EXPECT_EQ(launcherStatus["NoNewPrivs"], "1");
  EXPECT_EQ(launcherStatus["Seccomp"], "2");
  EXPECT_EQ(launcherStatus["Seccomp_filters"], "1");
  if (::geteuid() == 0) {
    EXPECT_EQ(launcherStatus["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(launcherStatus["CapEff"], "0000000000000000");
    EXPECT_EQ(launcherStatus["CapBnd"], "0000000000000000");
  }
  ASSERT_TRUE(agent->WaitForLogText("[INFO] [DEFAULT] confined: ", kLong)) << agent->LogText();
  EXPECT_THAT(agent->LogText(),
              MatchesRegex("(.|\n)*\\[INFO\\] \\[DEFAULT\\] confined: (user [^)]*\\), )?(no capabilities, )?no new "
                           "privileges, seccomp allowlist, landlock [1-9][0-9]*; its launcher and passes: user "
                           "[^\n]*\n(.|\n)*"));
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(harness::testing::ExitsWith(*agent, 0));
}

// A log directory that others may write is not taken over (anyone may
// have put anything in it): the agent keeps root's user, confined alike,
// says why, and logs as ever.
TEST_F(ConfinedAgentTest, ALogDirectoryOthersMayWriteKeepsTheAgentRootAndConfined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent switches to its user";
  harness::Options o;
  o.prepareLogDir = [](const std::string& dir) { (void)::chmod(dir.c_str(), 0777); };
  START_OR_RETURN(agent, o);
  ASSERT_TRUE(agent->WaitForLogText("[INFO] [DEFAULT] confined: ", kLong)) << agent->LogText();
  EXPECT_THAT(agent->LogText(), HasSubstr("(the log directory /opt/Tessaryn/logs is writable by others than root, so "
                                          "the agent keeps its own user)"));
  auto status = ProcStatus(agent->Pid());
  EXPECT_EQ(status["Uid"], "0\t0\t0\t0");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["Seccomp"], "2");
  struct stat st {};
  ASSERT_EQ(::stat(agent->LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the directory was handed over";
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(harness::testing::ExitsWith(*agent, 0)) << agent->LogText();
}

// What the probe wrote about `where` ("attempt=outcome; ..." in one line):
// attempt -> outcome.
std::map<std::string, std::string> ProbeOutcomes(const std::string& capture, const std::string& where) {
  std::map<std::string, std::string> got;
  const std::string prefix = "confine probe: " + where + ": ";
  const std::size_t at = capture.find(prefix);
  if (at == std::string::npos) return got;
  const std::size_t end = capture.find('\n', at);
  std::string_view line(capture.data() + at + prefix.size(), end - at - prefix.size());
  while (!line.empty()) {
    const std::size_t semi = line.find("; ");
    const std::string_view item = line.substr(0, semi);
    const std::size_t eq = item.rfind('=');
    if (eq != std::string_view::npos) got[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    line.remove_prefix(semi + 2);
  }
  return got;
}

// The processes whose name is `comm`.
std::vector<pid_t> ProcessesNamed(const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "comm");
    std::string got;
    if (std::getline(in, got) && got == comm) found.push_back(std::stoi(name));
  }
  return found;
}

// Code an attacker runs in a pass process (a probe module where the pass
// loads its HTTPS client) and in the agent after its confinement (a probe
// preloaded into it): every attempt fails, the agent goes on, and once the
// module is the real one again the next pass registers.
TEST_F(ConfinedAgentTest, AttacksFromAPassAndFromTheAgentFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent switches to its user";
  harness::testing::AgentPrefix prefix;
  harness::testing::TempDir outside;
  ASSERT_TRUE(prefix.Ready());
  ASSERT_FALSE(outside.Path().empty());
  ::chmod(outside.Path().c_str(), 0755);
  const fs::path shadow = outside.Path() / "shadow";
  std::ofstream(shadow) << "root:secret\n";
  ::chmod(shadow.c_str(), 0600);
  prefix.PutModule(TESSARYN_CONFINE_PROBE);
  confine::testing::LocalServices services(outside.Path());
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  ASSERT_TRUE(backends) << backends.error().Text();

  // A process that is not the agent's, for the probes to signal; ended
  // however the case ends.
  struct Victim {
    pid_t pid = ::fork();
    ~Victim() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } victim;
  ASSERT_GE(victim.pid, 0);
  if (victim.pid == 0) {
    ::pause();
    ::_exit(0);
  }

  harness::Options o = prefix.Options();
  o.extraEnv.push_back("PROBE_DIR=" + outside.Path().string());
  o.extraEnv.push_back("PROBE_VICTIM=" + std::to_string(victim.pid));
  o.extraEnv.push_back("PROBE_SOCKET=" + services.UnixPath().string());
  o.extraEnv.push_back("PROBE_PORT=" + std::to_string(services.TcpPort()));
  // A sanitizer's runtime must come first among the libraries: the agent's
  // own attempts are made in the normal build only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const bool agentProbed = true;
  o.extraEnv.push_back(std::string("LD_PRELOAD=") + TESSARYN_CONFINE_PRELOAD);
#else
  const bool agentProbed = false;
#endif
  agent_ = harness::testing::StartAt(o);
  if (IsSkipped()) return;
  ASSERT_NE(agent_, nullptr);
  harness::AgentProcess* agent = agent_.get();
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson((*backends)->CaPem())));
  const std::string deviceId = "e2e-attacks";
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                               harness::testing::SessionJson((*backends)->Server().Base(), deviceId)));
  ASSERT_TRUE(agent->WaitForLogText("] [DEVICE_TOKEN] device token not registered", kLong)) << agent->LogText();
  // The pass's forged start line made it a malformed pass.
  EXPECT_THAT(agent->LogText(), HasSubstr("[the pass process sent malformed output]"));

  const std::string capture = agent->CaptureText();
  const std::string probeFile = harness::ReadRegularFile(agent->LogDir() + "/confine-probe.txt");
  std::vector<std::string> wheres = {"pass"};
  if (agentProbed) wheres.emplace_back("agent");
  for (const std::string& where : wheres) {
    SCOPED_TRACE(where);
    auto got = ProbeOutcomes(where == "pass" ? capture : probeFile, where);
    ASSERT_TRUE(got.contains("mount")) << capture << probeFile;
    for (const char* attempt :
         {"write outside the log directory", "read a root-only file", "chmod a root-only file", "run /bin/sh", "fork",
          "bind a tcp port", "listen on a tcp port", "connect to an unneeded tcp port", "signal another process",
          "F_SETOWN another process", "F_SETSIG another process", "mount"}) {
      SCOPED_TRACE(attempt);
      ASSERT_TRUE(got.contains(attempt)) << capture;
      EXPECT_NE(got[attempt], "ok");
    }
    EXPECT_EQ(got["read a root-only file"], "EACCES");
    EXPECT_EQ(got["chmod a root-only file"], "EPERM");
    // A local service never sees root.
    ASSERT_TRUE(got.contains("a unix service sees uid")) << capture;
    EXPECT_NE(got["a unix service sees uid"], "0") << probeFile;
  }
  auto pass = ProbeOutcomes(capture, "pass");
  for (const char* attempt : {"F_SETOWN the launcher", "F_SETSIG the launcher", "F_SETOWN the agent",
                              "F_SETSIG the agent", "signal the launcher"}) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(pass.contains(attempt)) << capture;
    EXPECT_NE(pass[attempt], "ok");
  }
  // Standard error of a pass arrives contained: no byte a terminal obeys,
  // no line of its own that looks like the agent's.
  EXPECT_THAT(capture, HasSubstr("raw escape"));
  EXPECT_EQ(capture.find('\x1b'), std::string::npos);
  EXPECT_EQ(capture.find("\n2026/12/18 00:00:00 <ipc> forged"), std::string::npos);
  EXPECT_FALSE(fs::exists(outside.Path() / "planted-pass"));
  EXPECT_FALSE(fs::exists(outside.Path() / "planted-agent"));
  EXPECT_FALSE(fs::exists(outside.Path() / "ran-pass"));
  EXPECT_FALSE(fs::exists(outside.Path() / "ran-agent"));
  struct stat st {};
  ASSERT_EQ(::stat(shadow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::waitpid(victim.pid, nullptr, WNOHANG), 0) << "the other process was signalled";
  const std::vector<pid_t> leftovers = ProcessesNamed("probe-leftover");
  EXPECT_TRUE(leftovers.empty()) << "a process of the pass outlived it";
  for (const pid_t pid : leftovers) ::kill(pid, SIGKILL);
  // One start line: the agent's own.
  const std::string log = agent->LogText();
  EXPECT_EQ(log.find("agent started: version forged"), std::string::npos) << log;

  // The agent goes on: heartbeats handled, and with the real module the
  // next pass registers.
  ASSERT_TRUE(agent->Signal(SIGUSR1));
  ASSERT_TRUE(harness::testing::AtDebugLevel(*agent)) << agent->LogText();
  ASSERT_TRUE(agent->SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData));
  ASSERT_TRUE(agent->WaitForLogText("receive heartbeat from parent process", kLong)) << agent->LogText();
  prefix.PutModule(harness::testing::AgentPrefix::BuiltModule());
  ASSERT_TRUE(harness::testing::SignOutAndIn(*agent, (*backends)->Server().Base(), deviceId));
  ASSERT_TRUE((*backends)->WaitForRegistration(deviceId, kLong)) << agent->LogText();
  ASSERT_TRUE(agent->WaitForLogText("] [DEVICE_TOKEN] device token registered", kLong)) << agent->LogText();

  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(harness::testing::ExitsWith(*agent, 0)) << agent->LogText();
}

using facts::testing::HangingDmidecode;
using facts::testing::ProcessEnds;

// A stop while the first pass waits for facts that never come: the agent
// ends long before the facts' time limit (10 s), and the hanging command
// ends with it.
TEST_F(ConfinedAgentTest, AHangingDmidecodeHoldsNoStop) {
  struct Case {
    const char* name;
    bool signIn;  // a pass waits for the facts when the stop comes
    bool quit;    // the parent's quit; else SIGTERM
    int status;
  };
  const Case cases[] = {
      {"SIGTERM right after start", false, false, 0},
      {"SIGTERM during a pass", true, false, 0},
      {"the parent's quit during a pass", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingDmidecode dmidecode;
    ASSERT_TRUE(dmidecode.Ready());
    harness::Options o;
    o.extraEnv.push_back("PATH=" + dmidecode.Path());
    auto agentOwner = harness::testing::StartAgent(o);
    if (IsSkipped()) return;
    ASSERT_NE(agentOwner, nullptr);
    harness::AgentProcess& agent = *agentOwner;
    ASSERT_TRUE(harness::testing::WaitRunning(agent, /*debug=*/true));
    const pid_t hanging = dmidecode.WaitStarted();
    ASSERT_GT(hanging, 0);
    if (c.signIn) {
      // The pass starts at once and waits for the facts.
      ASSERT_TRUE(agent.SendEvent(harness::kEventUserToken, ClosedPortSession()));
      ASSERT_TRUE(agent.WaitForLogText("invoke cron job [DEVICE_TOKEN_SYNC_CRONJOB] out of turn", kLong))
          << agent.LogText();
    }
    if (c.quit) {
      ASSERT_TRUE(agent.SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
    } else {
      ASSERT_TRUE(agent.Signal(SIGTERM));
    }
    // Well inside the facts' time limit.
    auto status = agent.WaitExit(seconds(5));
    ASSERT_TRUE(status) << status.error().Text() << "\n" << agent.LogText();
    EXPECT_TRUE(status->exited && status->code == c.status) << status->Describe() << agent.CaptureText();
    EXPECT_TRUE(ProcessEnds(hanging)) << "the hanging dmidecode outlived the agent";
  }
}

// Facts that do not come within the time limit stay empty, and the pass
// goes on with the rest.
TEST_F(ConfinedAgentTest, AHangingDmidecodeCostsOnlyItsFacts) {
  HangingDmidecode dmidecode;
  ASSERT_TRUE(dmidecode.Ready());
  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/false);
  ASSERT_TRUE(backends) << backends.error().Text();
  harness::Options o;
  o.extraEnv.push_back("PATH=" + dmidecode.Path());
  START_OR_RETURN(agent, o);
  const pid_t hanging = dmidecode.WaitStarted();
  ASSERT_GT(hanging, 0);
  ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson((*backends)->CaPem())));
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                               harness::testing::SessionJson((*backends)->Server().Base(), "device-facts")));
  // The request reaches the server after the time limit, without the DMI
  // facts (brand is the manufacturer) but with the OS name.
  std::string path;
  for (int i = 0; i < 600 && path.empty(); ++i) {
    std::ifstream in((*backends)->Dir() / "records.jsonl");
    std::getline(in, path);
    if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(path.empty()) << agent->LogText();
  EXPECT_THAT(path, HasSubstr("brand=&"));
  EXPECT_THAT(path, Not(HasSubstr("os_version=&")));
  EXPECT_TRUE(ProcessEnds(hanging)) << "the time limit did not end the hanging dmidecode";
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(harness::testing::ExitsWith(*agent, 0));
}

}  // namespace
}  // namespace tessaryn
