// The agent loads its HTTPS client from <binary dir>/../lib when its first
// pass needs it. These tests lay the binary out in a temporary prefix with
// the module missing, replaceable by others, behind a link or in place, and
// check that the agent starts and keeps working whatever it finds, and
// loads only a module it can trust.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tessaryn-hwd/e2e_support.h"
#include "tools/harness/harness.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(60);
// A sign-in whose management server is a closed loopback port.
constexpr std::string_view kSession =
    R"({"Domain":"https://127.0.0.1:9","DeviceId":"device-1","Version":"5.2.0","Build":1,"Logout":false,)"
    R"("Cookie":[{"Name":"SESSION","Value":"cookie-value","Path":"/","Domain":"x","Expires":0,"MaxAge":0,)"
    R"("Secure":true,"HttpOnly":true,"SameSite":3}]})";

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
       "may be changed by others", false},
      {"a symbolic link",
       [](const fs::path& lib) { fs::create_symlink(fs::absolute(BuiltModule()), lib / "tessaryn-hwd-remote.so"); },
       "too many levels of symbolic links", false},
      {"a directory", [](const fs::path& lib) { fs::create_directory(lib / "tessaryn-hwd-remote.so"); },
       "not a regular file", false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    e2e::TempDir prefix;
    ASSERT_FALSE(prefix.Path().empty());
    fs::create_directories(prefix.Path() / "bin");
    fs::create_directories(prefix.Path() / "lib");
    fs::copy_file(TESSARYN_HWD_BINARY, prefix.Path() / "bin/tessaryn-hwd");
    layout.prepare(prefix.Path() / "lib");

    harness::Options options;
    options.binary = (prefix.Path() / "bin/tessaryn-hwd").string();
    auto agent = harness::AgentProcess::Start(options);
    if (!agent && harness::NamespacesUnavailable(agent.error())) GTEST_SKIP() << agent.error().Text();
    ASSERT_TRUE(agent) << agent.error().Text();
    harness::AgentProcess& a = **agent;
    ASSERT_TRUE(a.ReadUntilEvent(harness::kEventChildStart, kLong)) << a.StdoutText();

    // A sign-in starts a pass at once. Its server address answers nothing,
    // so the pass fails either way; how it fails tells whether the module
    // was taken.
    ASSERT_TRUE(a.SendEvent(harness::kEventUserToken, kSession));
    ASSERT_TRUE(a.WaitForLogText("failed to fetch device token", kLong)) << a.LogText();
    const std::string log = a.LogText();
    if (layout.loads) {
      EXPECT_THAT(log, Not(HasSubstr("load HTTPS client")));
    } else {
      EXPECT_THAT(log, HasSubstr("load HTTPS client"));
      EXPECT_THAT(log, HasSubstr(layout.wantInLog));
    }

    // The agent goes on: a quit from the parent still ends it as always.
    ASSERT_TRUE(a.SendEvent(harness::kEventParentQuit, harness::kEmptyEventData));
    auto status = a.WaitExit(kLong);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_TRUE(status->exited && status->code == 1) << status->Describe() << "\n" << a.LogText();
  }
}

}  // namespace
}  // namespace tessaryn
