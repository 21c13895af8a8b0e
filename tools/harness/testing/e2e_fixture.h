// GoogleTest support for end-to-end tests of the real tessaryn-hwd under the
// parent harness: starting the agent, waiting until it runs, checking how it
// ended, and a fixture that owns it. TESSARYN_HWD_BINARY names the binary.
//
// Under ThreadSanitizer the agent's thread-leak report is turned off by
// CTest's settings for these tests (TESSARYN_AGENT_TEST_PROPERTIES): the
// agent ends with _exit while its tasks still exist, by design.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/testing/e2e_support.h"

namespace tessaryn::harness::testing {

// Bound for the agent to start or end.
inline constexpr std::chrono::seconds kAgentWait{60};

// Starts the binary `options` names (proxies bypassed, since every server of
// these tests is on loopback). When it cannot start, records why (a skip
// when private mount namespaces are unavailable, a failure otherwise) and
// returns nullptr: callers return when IsSkipped().
inline std::unique_ptr<harness::AgentProcess> StartBinary(harness::Options options) {
  options.extraEnv.push_back("no_proxy=127.0.0.1");
  options.extraEnv.push_back("NO_PROXY=127.0.0.1");
  auto agent = harness::AgentProcess::Start(options);
  if (!agent) {
    if (harness::NamespacesUnavailable(agent.error())) {
      [&] { GTEST_SKIP() << "needs a private mount namespace: " << agent.error().Text(); }();
    } else {
      ADD_FAILURE() << agent.error().Text();
    }
    return nullptr;
  }
  return std::move(*agent);
}

// StartBinary with the build's agent.
inline std::unique_ptr<harness::AgentProcess> StartAgent(harness::Options options = {}) {
  options.binary = TESSARYN_HWD_BINARY;
  return StartBinary(std::move(options));
}

// A copy of the agent laid out as installed, in a temporary prefix:
// <prefix>/bin/tessaryn-hwd beside an empty <prefix>/lib, where it looks for
// its HTTPS client module; open to every user, as /opt/Tessaryn is (the
// pass processes run as the agent's user). Removed with everything in it.
class AgentPrefix {
 public:
  AgentPrefix() {
    if (dir_.Path().empty()) return;
    std::error_code ec;
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755), ec);
    ready_ = std::filesystem::create_directories(dir_.Path() / "bin", ec) &&
             std::filesystem::create_directories(Lib(), ec) &&
             std::filesystem::copy_file(TESSARYN_HWD_BINARY, Binary(), ec);
  }
  AgentPrefix(const AgentPrefix&) = delete;
  AgentPrefix& operator=(const AgentPrefix&) = delete;

  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] std::filesystem::path Binary() const { return dir_.Path() / "bin/tessaryn-hwd"; }
  [[nodiscard]] std::filesystem::path Lib() const { return dir_.Path() / "lib"; }
  [[nodiscard]] std::filesystem::path Module() const { return Lib() / "tessaryn-hwd-remote.so"; }
  // The pass module the build made, beside the build's agent.
  [[nodiscard]] static std::filesystem::path BuiltModule() {
    return std::filesystem::path(TESSARYN_HWD_BINARY).parent_path() / "../lib/tessaryn-hwd-remote.so";
  }
  // Puts `from` where this copy loads its module, root's and 0644 as
  // installed (whatever was there goes).
  void PutModule(const std::filesystem::path& from) const {
    std::filesystem::remove(Module());
    std::filesystem::copy_file(from, Module());
    std::filesystem::permissions(Module(), std::filesystem::perms(0644));
  }
  // Options that run this copy.
  [[nodiscard]] harness::Options Options() const {
    harness::Options options;
    options.binary = Binary().string();
    return options;
  }

 private:
  TempDir dir_;
  bool ready_ = false;
};

// StartBinary, then reads the start event; nullptr (the failure recorded)
// when the agent does not start.
inline std::unique_ptr<harness::AgentProcess> StartAt(const harness::Options& options) {
  auto agent = StartBinary(options);
  if (agent == nullptr) return nullptr;
  auto start = agent->ReadUntilEvent(harness::kEventChildStart, kAgentWait);
  EXPECT_TRUE(start) << start.error().Text() << "\nstdout: " << agent->StdoutText();
  if (!start) return nullptr;
  return agent;
}

// Waits until a started agent runs: its first frame (the start event) read
// and its handlers for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 installed. With
// `debug` it is then switched to debug level (SIGUSR1), and the wait lasts
// until debug lines are written, so a record sent next is logged in full.
// The first frame, or nullopt with the failure recorded.
inline std::optional<harness::Frame> WaitRunning(harness::AgentProcess& agent, bool debug = false) {
  auto start = agent.ReadFrame(kAgentWait);
  EXPECT_TRUE(start) << start.error().Text() << "\nstdout: " << agent.StdoutText();
  if (!start) return std::nullopt;
  EXPECT_TRUE(agent.WaitForCaughtSignals({SIGINT, SIGTERM, SIGUSR1, SIGUSR2}, kAgentWait));
  if (debug) {
    EXPECT_TRUE(agent.Signal(SIGUSR1));
    EXPECT_TRUE(AtDebugLevel(agent)) << agent.LogText();
  }
  return std::move(*start);
}

// The agent ends with exit status `code` within kAgentWait.
inline ::testing::AssertionResult ExitsWith(harness::AgentProcess& agent, int code) {
  auto status = agent.WaitExit(kAgentWait);
  if (!status) return ::testing::AssertionFailure() << status.error().Text();
  if (!status->exited || status->code != code) return ::testing::AssertionFailure() << status->Describe();
  return ::testing::AssertionSuccess();
}

// Owns the agent of one test. After each case no sanitizer report may have
// reached the agent's standard error, captured or inherited.
class AgentTest : public ::testing::Test {
 protected:
  // `debug`: StartRunning switches the agent to debug level.
  explicit AgentTest(bool debug = false) : debug_(debug) {}

  // StartAgent, the agent kept by the fixture.
  harness::AgentProcess* Start(harness::Options options = {}) {
    auto agent = StartAgent(std::move(options));
    if (agent == nullptr) return nullptr;
    agent_ = std::move(agent);
    return agent_.get();
  }

  // Start, then WaitRunning; the first frame in startFrame_.
  harness::AgentProcess* StartRunning(harness::Options options = {}) {
    auto* agent = Start(std::move(options));
    if (agent == nullptr) return nullptr;
    auto start = WaitRunning(*agent, debug_);
    if (!start) return nullptr;
    startFrame_ = std::move(*start);
    return agent;
  }

  void TearDown() override {
    if (agent_ == nullptr) return;
    for (const std::string& text : {agent_->CaptureText(), agent_->StderrText()}) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Sanitizer")));
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("runtime error:")));
    }
  }

  std::unique_ptr<harness::AgentProcess> agent_;
  harness::Frame startFrame_;

 private:
  const bool debug_;
};

}  // namespace tessaryn::harness::testing

// In a case of an AgentTest: `var` is the running agent, or the case returns
// (skipped or failed).
#define START_OR_RETURN(var, ...)        \
  auto* var = StartRunning(__VA_ARGS__); \
  if (IsSkipped()) return;               \
  ASSERT_NE(var, nullptr)
