// The agent loads its HTTPS client from <binary dir>/../lib when its first
// pass needs it. These tests lay the binary out in a temporary prefix with
// the module missing, replaceable by others, behind a link or in place, and
// check that the agent starts and keeps working whatever it finds, and
// loads only a module it can trust.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/harness/harness.h"
#include "tools/harness/records.h"
#include "tools/harness/testing/e2e_fixture.h"
#include "tools/harness/testing/e2e_support.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(60);
// A sign-in whose management server is a closed loopback port.
const std::string kSession = harness::SessionJson({.domain = "https://127.0.0.1:9",
                                                   .deviceId = "device-1",
                                                   .build = 1,
                                                   .cookies = {{.value = "cookie-value", .domain = "x"}}});

// The built module, beside the built binary as installed.
fs::path BuiltModule() { return fs::path(TESSARYN_HWD_BINARY).parent_path() / "../lib/tessaryn-hwd-remote.so"; }

struct Layout {
  const char* name;
  std::function<void(const fs::path& lib)> prepare;  // lays out <prefix>/lib
  const char* wantInLog;                             // in the first pass's failure line
  bool loads;                                        // the module is taken
};

TEST(ModuleLoadTest, TakesOnlyATrustworthyModuleAndRunsWithoutOne) {
  const Layout layouts[] = {
      {"in place", [](const fs::path& lib) { fs::copy_file(BuiltModule(), lib / "tessaryn-hwd-remote.so"); }, "", true},
      {"missing", [](const fs::path&) {}, "no such file or directory", false},
      {"writable by the group",
       [](const fs::path& lib) {
         fs::copy_file(BuiltModule(), lib / "tessaryn-hwd-remote.so");
         fs::permissions(lib / "tessaryn-hwd-remote.so", fs::perms::group_write, fs::perm_options::add);
       },
       "tessaryn-hwd-remote.so: writable by others than its owner (mode ", false},
      {"a symbolic link",
       [](const fs::path& lib) { fs::create_symlink(fs::absolute(BuiltModule()), lib / "tessaryn-hwd-remote.so"); },
       "tessaryn-hwd-remote.so: a symbolic link, and the agent loads only the file itself; to fix: ", false},
      {"a directory", [](const fs::path& lib) { fs::create_directory(lib / "tessaryn-hwd-remote.so"); },
       "tessaryn-hwd-remote.so: a directory, not the module file; to fix: ", false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    harness::testing::AgentPrefix prefix;
    ASSERT_TRUE(prefix.Ready());
    layout.prepare(prefix.Lib());

    auto agent = harness::testing::StartAt(prefix.Options());
    if (IsSkipped()) return;
    ASSERT_NE(agent, nullptr);
    harness::AgentProcess& a = *agent;

    // A sign-in starts a pass at once. Its server address answers nothing,
    // so the pass fails either way; how it fails tells whether the module
    // was taken.
    ASSERT_TRUE(a.SendEvent(harness::kEventUserToken, kSession));
    ASSERT_TRUE(a.WaitForLogText("failed to fetch device token", kLong)) << a.LogText();
    const std::string log = a.LogText();
    if (layout.loads) {
      EXPECT_THAT(log, Not(HasSubstr("load HTTPS client")));
    } else {
      EXPECT_THAT(log, HasSubstr(prefix.Lib().string() + "/tessaryn-hwd-remote.so"));
      EXPECT_THAT(log, HasSubstr(layout.wantInLog));
      EXPECT_THAT(log, Not(HasSubstr("/bin/../lib/"))) << "the path is shown resolved";
    }

    // The agent goes on: a quit from the parent still ends it as always.
    ASSERT_TRUE(a.SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
    auto status = a.WaitExit(kLong);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_TRUE(status->exited && status->code == 1) << status->Describe() << "\n" << a.LogText();
  }
}

std::string ModuleBytes() { return harness::testing::ReadFile(BuiltModule()); }

void WriteModule(const fs::path& lib, const std::string& bytes) {
  const fs::path target = lib / "tessaryn-hwd-remote.so";
  fs::remove(target);
  std::ofstream(target, std::ios::binary) << bytes;
  fs::permissions(target,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The lines of the log that hold `text`.
std::vector<std::string> LinesWith(const std::string& log, std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A module cut short (a full disk during an upgrade, a half-copied file), a
// file that is no ELF file and a module of another machine are each refused
// with their reason in the log, where mapping them would kill the agent
// (SIGBUS); the agent runs on, and the pass after the module is repaired
// loads it.
TEST(ModuleLoadTest, RefusesABrokenModuleRunsOnAndLoadsItOnceRepaired) {
  const std::string good = ModuleBytes();
  ASSERT_GT(good.size(), 64u * 1024) << BuiltModule();
  std::string otherMachine = good;
  // e_machine, bytes 18 and 19 of the ELF header (little-endian here):
  // AArch64 (183) on x86-64, x86-64 (62) elsewhere.
#if defined(__x86_64__)
  otherMachine[18] = static_cast<char>(183);
#else
  otherMachine[18] = static_cast<char>(62);
#endif
  otherMachine[19] = 0;
  struct Broken {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Broken broken[] = {
      {"cut at 0 bytes", "", "truncated: the file is empty"},
      {"cut at 4 KiB", good.substr(0, 4096), "truncated:"},
      {"cut at 64 KiB", good.substr(0, 64 * 1024), "truncated:"},
      {"not an ELF file", "#!/bin/sh\necho this is no module\n", "not an ELF file"},
      {"another machine's ELF file", otherMachine, "built for another architecture"},
  };

  harness::testing::AgentPrefix prefix;
  ASSERT_TRUE(prefix.Ready());
  const fs::path lib = prefix.Lib();

  auto agent = harness::testing::StartAt(prefix.Options());
  if (IsSkipped()) return;
  ASSERT_NE(agent, nullptr);
  harness::AgentProcess& a = *agent;

  // Each sign-in or sign-out starts a pass; its server answers nothing, so
  // each pass writes one "failed to fetch device token" line whose error
  // tells whether the module was taken.
  std::string signOut(kSession);
  signOut.replace(signOut.find(R"("Logout":false)"), 14, R"("Logout":true)");
  std::size_t passes = 0;
  auto pass = [&]() -> std::string {
    const std::string_view session = passes % 2 == 0 ? std::string_view(kSession) : std::string_view(signOut);
    if (!a.SendEvent(harness::kEventUserToken, session)) return "send failed";
    ++passes;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto lines = LinesWith(a.LogText(), " [DEVICE_TOKEN] failed to fetch device token");
      if (lines.size() >= passes) return lines[passes - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "no pass " + std::to_string(passes) + " in the log";
  };

  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    WriteModule(lib, b.bytes);
    const std::string line = pass();
    EXPECT_THAT(line, HasSubstr("load HTTPS client: "));
    EXPECT_THAT(line, HasSubstr(b.want));
    EXPECT_EQ(::kill(a.Pid(), 0), 0) << "the agent is gone";
  }

  // Repaired: the next pass loads it (and fails only at the closed port).
  WriteModule(lib, good);
  const std::string line = pass();
  EXPECT_THAT(line, HasSubstr("failed to fetch device token"));
  EXPECT_THAT(line, Not(HasSubstr("load HTTPS client")));

  ASSERT_TRUE(a.SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
  auto status = a.WaitExit(kLong);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->exited && status->code == 1) << status->Describe() << "\n" << a.LogText();
}

}  // namespace
}  // namespace tessaryn
