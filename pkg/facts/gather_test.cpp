/*
 * Checks the gathering of host facts from the bottom up. The two parsers get literal text and are
 * compared with tables of expected values, ExecShell runs real bash command lines, and the last
 * test gathers the facts of the machine it runs on, first in this process and then through the
 * forked child. The ExecShell signal test changes this process's own signal state, so it saves
 * that state and puts it back before it judges the results.
 */
#include "pkg/facts/gather.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "pkg/facts/main.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::facts {
namespace {

using helper::HostFacts;
using helper::HostFactsChild;
using helper::ReadHostFactsFromChild;

// Quotes and line feeds go wherever they stand, not just at the ends, so two quoted lines run
// together with nothing between them.
TEST(ParseOSPrettyName, RemovesQuotesAndLineFeeds) {
  struct Case {
    const char* label;
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"quoted value", "\"Ubuntu 22.04.2 LTS\"\n", "Ubuntu 22.04.2 LTS"},
      {"unquoted value", "Debian GNU/Linux 12 (bookworm)\n", "Debian GNU/Linux 12 (bookworm)"},
      {"several lines joined", "\"Foo OS 1\"\n\"Bar\"\n", "Foo OS 1Bar"},
      {"no line", "", ""},
      {"quote inside the value", "\"a\"b\"\n", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ParseOSPrettyName(c.output), c.want);
  }
}

TEST(ParseDMI, KeepsTheThreeSystemFacts) {
  struct Case {
    const char* label;
    const char* output;
    const char* manufacturer;
    const char* productName;
    const char* serialNumber;
  };
  // A line counts only when ": " splits it into exactly a key and a value. "Product Name: Model:
  // 7" gives three parts and is dropped whole; "Serial Number: " loses its last space to trimming
  // and has no separator left.
  const Case cases[] = {
      {"tab-indented lines", "\tManufacturer: Acme\n\tProduct Name: Model 7\n\tSerial Number: 12345678\n", "Acme",
       "Model 7", "12345678"},
      {"value None skipped", "\tManufacturer: None\n\tSerial Number: 42\n", "", "", "42"},
      {"None keeps an earlier value", "\tManufacturer: Acme\n\tManufacturer: None\n", "Acme", "", ""},
      {"later line replaces", "\tProduct Name: One\n\tProduct Name: Two\n", "", "Two", ""},
      {"value containing ': ' skipped", "\tProduct Name: Model: 7\n\tManufacturer: Acme\n", "Acme", "", ""},
      {"key compared with its case", "\tmanufacturer: acme\n\tSERIAL NUMBER: 1\n", "", "", ""},
      {"other keys skipped", "\tUUID: 1234\n\tSKU Number: 9\n\tFamily: F\n", "", "", ""},
      {"empty value has no separator left after trimming", "\tSerial Number: \n", "", "", ""},
      {"no trailing line feed, spaces and CR around", "  Manufacturer: Acme \r", "Acme", "", ""},
      {"colon without space", "\tManufacturer:Acme\n", "", "", ""},
      {"empty output", "", "", "", ""},
      {"None is exact", "\tManufacturer: none\n", "none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HostFacts facts;
    // Filled beforehand to show that ParseDMI leaves the facts it does not own untouched. The
    // record is new for each case, so no value carries over.
    facts.hostName = "h";
    facts.deviceName = "h";
    facts.osPrettyName = "os";
    ParseDMI(c.output, facts);
    EXPECT_EQ(facts.manufacturer, c.manufacturer);
    EXPECT_EQ(facts.productName, c.productName);
    EXPECT_EQ(facts.serialNumber, c.serialNumber);
    EXPECT_EQ(facts.hostName, "h");
    EXPECT_EQ(facts.deviceName, "h");
    EXPECT_EQ(facts.osPrettyName, "os");
  }
}

TEST(ExecShell, OutputAndStatus) {
  struct Case {
    const char* label;
    const char* cmdline;
    const char* wantOutput;  // checked when there is no error
    const char* wantError;   // nullptr: success
  };
  // `$$` is the shell's own pid, so the signal ends bash itself and not a command under it. "echo
  // partial; exit 3" shows that a failure yields the error in place of the output already written.
  const Case cases[] = {
      {"output unchanged", "printf ' a\\n\\nb\\n'", " a\n\nb\n", nullptr},
      {"no output", "true", "", nullptr},
      {"pipeline status is the last command's", "false | cat", "", nullptr},
      {"exit status", "echo partial; exit 3", nullptr, "exit status 3"},
      {"exit status 1", "grep -q x /dev/null", nullptr, "exit status 1"},
      {"killed", "kill -KILL $$", nullptr, "signal: killed"},
      {"terminated", "kill -TERM $$", nullptr, "signal: terminated"},
      {"stdin is the null device", "cat; readlink /proc/self/fd/0", "/dev/null\n", nullptr},
      {"stderr not captured", "echo err >&2; readlink /proc/self/fd/2; echo out", "/dev/null\nout\n", nullptr},
      {"no search of PATH for the shell", "echo $0", "/bin/bash\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = ExecShell(c.cmdline);
    // Rows that expect an error have a null wantOutput, so the output may be compared in this
    // branch only.
    if (c.wantError == nullptr) {
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_EQ(*out, c.wantOutput);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Text(), c.wantError);
    }
  }
}

TEST(ExecShell, ReadsOutputLargerThanThePipe) {
  // 300000 bytes exceed the 65536 a Linux pipe holds by default, so the writer blocks until
  // somebody reads. Waiting for the shell's exit before draining the pipe would hang here.
  auto out = ExecShell("head -c 300000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, std::string(300000, 'x'));
}

TEST(ExecShell, ChildGetsDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, whereas a handler would be reset to the default,
  // so only SIG_IGN can show that ExecShell restores the disposition.
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  // With the default disposition `yes` dies of SIGPIPE (status 128+13);
  // with SIGPIPE ignored it would exit 1 after a failed write.
  auto pipeStatus = ExecShell("yes | head -c 2 >/dev/null; echo ${PIPESTATUS[0]}");
  // With exec, awk replaces the spawned shell and reads the status of the very process ExecShell
  // started. An inherited mask would show SIGUSR1 (10) as bit 9, ending in 200.
  auto blocked = ExecShell("exec awk '/^SigBlk:/ {print $2}' /proc/self/status");

  // Restored before the results are asserted, since a failing ASSERT returns at once and would
  // leave later tests with SIGPIPE ignored and SIGUSR1 blocked.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &oldMask, nullptr), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &oldPipe, nullptr), 0);

  ASSERT_TRUE(pipeStatus.has_value()) << pipeStatus.error().Text();
  EXPECT_EQ(*pipeStatus, "141\n");
  ASSERT_TRUE(blocked.has_value()) << blocked.error().Text();
  EXPECT_EQ(*blocked, "0000000000000000\n");
}

TEST(GatherHostFacts, HostNameTwice) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const HostFacts facts = GatherHostFacts();
  EXPECT_EQ(facts.hostName, host);
  EXPECT_EQ(facts.deviceName, facts.hostName);
  // The name itself depends on the machine, so only the absence of the stripped characters is
  // checked.
  EXPECT_EQ(facts.osPrettyName.find('"'), std::string::npos);
  EXPECT_EQ(facts.osPrettyName.find('\n'), std::string::npos);
  // From the gathering child the same facts come out.
  HostFactsChild child = StartHostFactsChild(std::chrono::seconds(60));
  ASSERT_GT(child.pid, 0);
  // Copied before the child record is moved into the reader, as waitpid still needs it.
  const pid_t pid = child.pid;
  // Held by value, because the pending facts it comes from are a temporary gone at the end of this
  // statement.
  const HostFacts later = ReadHostFactsFromChild(std::move(child)).facts.get();
  ::waitpid(pid, nullptr, 0);  // this test process does not reap by itself
  // The child gathers under its confinement profile, so equal values also show that the profile
  // costs none of the facts compared here.
  EXPECT_EQ(later.hostName, facts.hostName);
  EXPECT_EQ(later.deviceName, facts.deviceName);
  EXPECT_EQ(later.osPrettyName, facts.osPrettyName);
  EXPECT_EQ(later.manufacturer, facts.manufacturer);
  EXPECT_EQ(later.serialNumber, facts.serialNumber);
}

}  // namespace
}  // namespace tessaryn::facts
