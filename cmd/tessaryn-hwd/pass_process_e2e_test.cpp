// Token passes in processes of their own, end to end: a pass module that
// crashes, hangs or writes garbage costs one pass, never the agent; the
// agent keeps handling its parent meanwhile, a repaired module registers
// again, and no stop waits for a pass or leaves one behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(60);

// The parent process id of `pid`, or -1.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return -1;
  // After ") ": the state, then the parent's id.
  if (line[close + 2] == 'Z') return -1;  // a zombie is no process left behind
  return static_cast<pid_t>(std::stol(line.substr(close + 4)));
}

// The live processes below `root`: its children, theirs, and so on.
std::set<pid_t> Descendants(pid_t root) {
  std::set<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const pid_t parent = ParentOf(pid);
      if ((parent == root || found.contains(parent)) && found.insert(pid).second) grew = true;
    }
  }
  return found;
}

std::string ProcStatusText(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CommOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The agent's pass launcher and pass processes among its descendants (the
// host facts child and its pipelines may still be there too).
std::set<pid_t> PassHelpers(pid_t agent, std::size_t* passes = nullptr) {
  std::set<pid_t> out;
  std::size_t n = 0;
  for (const pid_t pid : Descendants(agent)) {
    const std::string comm = CommOf(pid);
    if (comm == "hwd-pass") ++n;
    if (comm == "hwd-launcher" || comm == "hwd-pass") out.insert(pid);
  }
  if (passes != nullptr) *passes = n;
  return out;
}

// True once none of `pids` is a live process, waiting at most kLong.
bool AllEnd(const std::set<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (const pid_t pid : pids) any = any || ParentOf(pid) != -1;
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until `agent` runs a pass process; its launcher and passes.
std::set<pid_t> WaitForAPass(harness::AgentProcess& agent) {
  std::set<pid_t> found;
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t passes = 0;
    found = PassHelpers(agent.Pid(), &passes);
    if (passes > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

struct Broken {
  const char* name;
  const char* module;
  const char* wantReason;  // in the outcome line of the broken pass
};

// A crash or garbage costs the pass, logged with its reason; heartbeats are
// handled meanwhile; the pass process is gone; once the module is repaired
// the next pass registers.
TEST(PassProcessEndToEnd, ABrokenModuleCostsOnePassAndARepairedOneRegisters) {
  const Broken cases[] = {
  // AddressSanitizer catches the fault itself, reports it and exits.
#if defined(__SANITIZE_ADDRESS__)
    {"crash", TESSARYN_CRASHING_MODULE, "[pass process exited with status "},
#else
    {"crash", TESSARYN_CRASHING_MODULE, "[pass process was killed by signal 11 (SIGSEGV)]"},
#endif
    {"garbage", TESSARYN_GARBAGE_MODULE, "[the pass process sent malformed output]"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
    ASSERT_TRUE(backends) << backends.error().Text();
    harness::testing::AgentPrefix prefix;
    ASSERT_TRUE(prefix.Ready());
    prefix.PutModule(c.module);
    auto agent = harness::testing::StartBinary(prefix.Options());
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));
    ASSERT_TRUE(agent->SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson((*backends)->CaPem())));
    ASSERT_TRUE(agent->WaitForLogText("append trusted ca to cert pool:", kLong)) << agent->LogText();

    const std::string deviceId = std::string("e2e-broken-") + c.name;
    ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                                 harness::testing::SessionJson((*backends)->Server().Base(), deviceId)));
    ASSERT_TRUE(agent->WaitForLogText(std::string("] [DEVICE_TOKEN] device token not registered"), kLong))
        << agent->LogText();
    const std::string log = agent->LogText();
    const std::size_t outcome = log.find("] [DEVICE_TOKEN] device token not registered");
    const std::size_t lineStart = log.rfind('\n', outcome) + 1;
    EXPECT_THAT(log.substr(lineStart, outcome + 1 - lineStart), HasSubstr(c.wantReason));

    // The link is handled as ever.
    ASSERT_TRUE(agent->SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData));
    ASSERT_TRUE(agent->WaitForLogText("receive heartbeat from parent process", kLong)) << agent->LogText();
    // Only the launcher is left.
    std::size_t passes = 1;
    std::set<pid_t> left = PassHelpers(agent->Pid(), &passes);
    for (int i = 0; i < 500 && passes > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = PassHelpers(agent->Pid(), &passes);
    }
    EXPECT_EQ(passes, 0u) << "the broken pass's process is still there";
    EXPECT_EQ(left.size(), 1u) << "no launcher";

    // Repaired: a sign-out and a sign-in each run a pass; the second registers.
    prefix.PutModule(harness::testing::AgentPrefix::BuiltModule());
    ASSERT_TRUE(harness::testing::SignOutAndIn(*agent, (*backends)->Server().Base(), deviceId));
    ASSERT_TRUE((*backends)->WaitForRegistration(deviceId, kLong)) << agent->LogText();
    ASSERT_TRUE(agent->WaitForLogText("] [DEVICE_TOKEN] device token registered", kLong)) << agent->LogText();
    EXPECT_EQ(::kill(agent->Pid(), 0), 0) << "the agent is gone";

    const std::set<pid_t> helpers = PassHelpers(agent->Pid());
    ASSERT_TRUE(agent->Signal(SIGTERM));
    ASSERT_TRUE(harness::testing::ExitsWith(*agent, 0)) << agent->LogText();
    EXPECT_TRUE(AllEnd(helpers));
  }
}

// A pass whose module hangs: the agent keeps handling its parent, and a
// SIGTERM or the parent's quit ends it at once, the hung pass process with
// it.
TEST(PassProcessEndToEnd, AStopDuringAHungPassEndsItAndLeavesNoProcess) {
  struct Stop {
    const char* name;
    bool quit;
    int wantStatus;
  } stops[] = {{"SIGTERM", false, 0}, {"quit", true, 1}};
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    harness::testing::AgentPrefix prefix;
    ASSERT_TRUE(prefix.Ready());
    prefix.PutModule(TESSARYN_HANGING_MODULE);
    auto agent = harness::testing::StartBinary(prefix.Options());
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(harness::testing::WaitRunning(*agent, /*debug=*/true));
    ASSERT_TRUE(agent->SendEvent(harness::kEventUserToken,
                                 harness::testing::SessionJson("https://127.0.0.1:1", "e2e-hung-pass")));
    // The launcher and the hung pass process.
    const std::set<pid_t> helpers = WaitForAPass(*agent);
    ASSERT_EQ(helpers.size(), 2u);
    // Both live as their profiles say: the agent's user (the overflow ids
    // on a test machine) without a capability, no new privileges, the
    // launcher's filter and, in the pass, its own on top.
    for (const pid_t pid : helpers) {
      const std::string comm = CommOf(pid);
      SCOPED_TRACE(comm);
      const std::string wantFilters = comm == "hwd-pass" ? "\nSeccomp_filters:\t2\n" : "\nSeccomp_filters:\t1\n";
      // A pass process is named before it applies its own filter: give it
      // the moment that takes (long under a sanitizer).
      std::string status = ProcStatusText(pid);
      for (const auto until = std::chrono::steady_clock::now() + kLong;
           status.find(wantFilters) == std::string::npos && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = ProcStatusText(pid);
      }
      EXPECT_THAT(status, HasSubstr("\nNoNewPrivs:\t1\n"));
      EXPECT_THAT(status, HasSubstr("\nSeccomp:\t2\n"));
      EXPECT_THAT(status, HasSubstr(wantFilters));
      if (::geteuid() == 0) {
        EXPECT_THAT(status, HasSubstr("\nUid:\t65534\t65534\t65534\t65534\n"));
        EXPECT_THAT(status, HasSubstr("\nGroups:\t \n"));
        EXPECT_THAT(status, HasSubstr("\nCapEff:\t0000000000000000\n"));
        EXPECT_THAT(status, HasSubstr("\nCapBnd:\t0000000000000000\n"));
      }
    }

    ASSERT_TRUE(agent->SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData));
    ASSERT_TRUE(agent->WaitForLogText("receive heartbeat from parent process", kLong)) << agent->LogText();

    const auto before = std::chrono::steady_clock::now();
    if (s.quit) {
      ASSERT_TRUE(agent->SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
    } else {
      ASSERT_TRUE(agent->Signal(SIGTERM));
    }
    ASSERT_TRUE(harness::testing::ExitsWith(*agent, s.wantStatus)) << agent->LogText();
    // Shown, not asserted: how long the stop took.
    std::cout
        << s.name << ": the agent ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count()
        << " ms after the stop\n";
    EXPECT_TRUE(AllEnd(helpers)) << "a pass process outlived the agent";
    EXPECT_THAT(agent->LogText(), Not(HasSubstr("device token registered")));
  }
}

}  // namespace
}  // namespace tessaryn
