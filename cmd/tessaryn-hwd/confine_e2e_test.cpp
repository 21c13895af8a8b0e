// The agent confined after start, end to end: what /proc shows of it, what
// code running inside it can no longer do, and the host facts' gathering
// child, whose hang never holds a stop.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/helper/testing/hanging_dmidecode.h"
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
  ASSERT_TRUE(agent->WaitForLogText("[INFO] [DEFAULT] confined: ", kLong)) << agent->LogText();
  EXPECT_THAT(agent->LogText(), MatchesRegex("(.|\n)*\\[INFO\\] \\[DEFAULT\\] confined: (no capabilities, )?no new "
                                             "privileges, seccomp, landlock [1-9][0-9]*\n(.|\n)*"));
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(harness::testing::ExitsWith(*agent, 0));
}

// The probe module stands where the agent loads its HTTPS client; every
// attempt of its constructor must fail, and the agent goes on.
TEST_F(ConfinedAgentTest, CodeInsideTheAgentCanTouchNothingButItsLogs) {
  harness::testing::AgentPrefix prefix;
  harness::testing::TempDir outside;
  ASSERT_TRUE(prefix.Ready());
  ASSERT_FALSE(outside.Path().empty());
  fs::copy_file(TESSARYN_CONFINE_PROBE, prefix.Module());
  fs::permissions(prefix.Module(), fs::perms(0644));

  // A process that is not the agent's, for the probe to signal; ended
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
  agent_ = harness::testing::StartAt(o);
  if (IsSkipped()) return;
  ASSERT_NE(agent_, nullptr);
  harness::AgentProcess* agent = agent_.get();
  // A sign-in makes the pass load the module.
  ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken, ClosedPortSession()));
  ASSERT_TRUE(agent->WaitForLogText("failed to fetch device token", kLong)) << agent->LogText();
  const std::string log = agent->LogText();
  EXPECT_THAT(log, HasSubstr("load HTTPS client"));
  EXPECT_THAT(log, HasSubstr("not the module of this build"));

  const std::string capture = agent->CaptureText();
  for (const char* attempt :
       {"write outside the log directory", "run /bin/sh", "listen on a tcp port", "signal another process", "mount"}) {
    SCOPED_TRACE(attempt);
    const std::string line = std::string("confine probe: ") + attempt + ": ";
    ASSERT_THAT(capture, HasSubstr(line));
    EXPECT_THAT(capture, Not(HasSubstr(line + "ok\n")));
  }
  EXPECT_FALSE(fs::exists(outside.Path() / "planted"));
  EXPECT_FALSE(fs::exists(outside.Path() / "ran"));
  EXPECT_EQ(::waitpid(victim.pid, nullptr, WNOHANG), 0) << "the other process was signalled";

  // The agent goes on: a quit still ends it as always.
  ASSERT_TRUE(agent->SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
  EXPECT_TRUE(harness::testing::ExitsWith(*agent, 1)) << agent->LogText();
}

using helper::testing::HangingDmidecode;
using helper::testing::ProcessEnds;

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
    EXPECT_TRUE(status->exited && status->code == c.status) << status->Describe();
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
