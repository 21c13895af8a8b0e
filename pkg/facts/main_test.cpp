#include "pkg/facts/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "pkg/facts/testing/hanging_dmidecode.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::facts {
namespace {

using helper::HostFacts;
using helper::HostFactsChild;
using helper::PendingHostFacts;
using helper::ReadHostFactsFromChild;

// Puts a hanging dmidecode first on this process's PATH while it lives.
class HangingDmidecode : public testing::HangingDmidecode {
 public:
  HangingDmidecode() {
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", Path().c_str(), 1);
  }
  ~HangingDmidecode() { ::setenv("PATH", oldPath_.c_str(), 1); }
  HangingDmidecode(const HangingDmidecode&) = delete;
  HangingDmidecode& operator=(const HangingDmidecode&) = delete;

 private:
  std::string oldPath_;
};

using testing::ProcessEnds;

TEST(HostFactsChild, AHangingCommandCostsItsFactsAndEndsWithTheTimeLimitOrOnAbandon) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  struct Case {
    const char* name;
    std::chrono::seconds limit;
    bool abandon;
  };
  const Case cases[] = {
      {"the time limit passes", std::chrono::seconds(1), false},
      {"the reader is told to stop waiting", std::chrono::seconds(600), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingDmidecode dmidecode;
    HostFactsChild child = StartHostFactsChild(c.limit);
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    PendingHostFacts pending = ReadHostFactsFromChild(std::move(child));
    const pid_t hanging = dmidecode.WaitStarted();
    ASSERT_GT(hanging, 0);
    if (c.abandon) pending.abandon();
    ASSERT_EQ(pending.facts.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const HostFacts& facts = pending.facts.get();
    // What came before the hanging command is kept.
    EXPECT_EQ(facts.hostName, host);
    EXPECT_EQ(facts.manufacturer, "");
    EXPECT_EQ(facts.serialNumber, "");
    if (c.abandon) {
      // Nothing ends the child but the limit or this process: kill its
      // group as the limit would.
      ::kill(-pid, SIGKILL);
    }
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(ProcessEnds(hanging)) << "the hanging command outlived the gathering";
  }
}

TEST(HostFactsChild, EndsWithItsParentTakingThePipelinesWithIt) {
  HangingDmidecode dmidecode;
  // An intermediate process plays the agent: it starts the child, says
  // which process hangs, and ends.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    HostFactsChild child = StartHostFactsChild(std::chrono::seconds(600));
    // Until the command hangs, so the case is the one it means to be.
    const pid_t hanging = dmidecode.WaitStarted();
    (void)!::write(fds[1], &hanging, sizeof hanging);
    ::_exit(child.pid > 0 ? 0 : 1);
  }
  ::close(fds[1]);
  pid_t hanging = 0;
  ASSERT_EQ(::read(fds[0], &hanging, sizeof hanging), static_cast<ssize_t>(sizeof hanging));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(hanging, 0);
  EXPECT_TRUE(ProcessEnds(hanging)) << "the hanging command outlived the agent";
}

}  // namespace
}  // namespace tessaryn::facts
