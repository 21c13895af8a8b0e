// Every thread of the running agent and of its launcher carries our name for
// it, as ps and top show it: the set is what ARCHITECTURE.md's "Threads"
// table lists, no more, no less.

#include <chrono>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/records.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/thread_names.h"

namespace tessaryn {
namespace {

using harness::testing::Describe;
using harness::testing::WaitForThreadNames;

constexpr auto kLong = std::chrono::seconds(60);  // generous bound for anything that should be quick

// The agent's threads once it runs, the short-lived host facts reader gone.
const std::multiset<std::string> kRunning = {
    "tessaryn-hwd",    // main
    "hwd-watchdog",    // entry::ParentWatchdog
    "hwd-scheduler",   // jobmng::JobManager: the schedule
    "hwd-daemon-job",  // jobmng::JobManager: the event handler job's run
    "hwd-link-read",   // ipc::Dispatcher
    "hwd-link-write",  // ipc::Dispatcher
    "hwd-link-event",  // ipc::Dispatcher, two of them
    "hwd-link-event",  //
    "hwd-log-clean",   // logformat::RotatingWriter
#if defined(__SANITIZE_THREAD__)
    "tessaryn-hwd",  // ThreadSanitizer's own background thread, under its creator's name
#endif
};

class ThreadNamesTest : public harness::testing::AgentTest {};

TEST_F(ThreadNamesTest, EveryThreadOfTheAgentAndItsLauncherIsNamed) {
  START_OR_RETURN(agent);
  const pid_t pid = agent->Pid();
  auto names = WaitForThreadNames(pid, kRunning, kLong);
  EXPECT_EQ(names, kRunning) << Describe(names);

  // The launcher is the one child besides a pass or the facts child, which
  // end; it runs one thread, its main one.
  bool sawLauncher = false;
  for (pid_t child : harness::testing::ChildPids(pid)) {
    const auto childNames = harness::testing::ThreadNames(child);
    if (childNames.count("hwd-launcher") == 0) continue;
    sawLauncher = true;
    std::multiset<std::string> launcherNames = {"hwd-launcher"};
#if defined(__SANITIZE_THREAD__)
    launcherNames.insert("tessaryn-hwd");  // ThreadSanitizer's thread, started again after the fork
#endif
    EXPECT_EQ(childNames, launcherNames) << Describe(childNames);
  }
  EXPECT_TRUE(sawLauncher);

  // A sign-in asks for a pass out of turn: its thread starts then and stays.
  ASSERT_TRUE(agent->SendEvent(
      harness::kEventUserToken,
      harness::SessionJson(
          {.domain = "127.0.0.1:1", .deviceId = "device-1", .cookies = {{.value = "cookie-secret", .domain = "x"}}})));
  auto withOutOfTurn = kRunning;
  withOutOfTurn.insert("hwd-out-of-turn");
  names = WaitForThreadNames(pid, withOutOfTurn, kLong);
  EXPECT_EQ(names, withOutOfTurn) << Describe(names);
}

}  // namespace
}  // namespace tessaryn
