/*
 * Checks the wording and the syslog level of what SyslogHealth sends, without touching the system
 * log. Each test hands it a function that stores the level and text in a vector, calls the sink
 * methods directly as a log writer would, and compares the stored lines in order.
 */
#include "pkg/log/syslog_health.h"

#include <syslog.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaryn::log {
namespace {

struct Sent {
  int level;
  std::string text;
  bool operator==(const Sent&) const = default;
};

// GoogleTest finds this by its name and argument type, and uses it to print a Sent readably when a
// comparison fails.
void PrintTo(const Sent& s, std::ostream* os) { *os << s.level << " " << s.text; }

// The two lines of an episode as the system log gets them; an error text
// with a line feed stays one line.
TEST(SyslogHealthTest, OneLineForTheFailureAndOneForTheRecovery) {
  struct Case {
    const char* name;
    errs::Error failure;
    std::uint64_t lost;
    std::vector<Sent> want;
  };
  // The count picks the wording: 1 gives "1 line was lost", 41 gives "41 lines were lost". In the
  // last row the line feed between first and second comes out as a backslash and n.
  const Case cases[] = {
      {"full disk",
       errs::FromErrno(ENOSPC, "write /opt/Tessaryn/logs/hwd.log"),
       41,
       {{LOG_ERR,
         "cannot write the log /opt/Tessaryn/logs/hwd.log: write /opt/Tessaryn/logs/hwd.log: no space left on "
         "device; its lines are lost until it can be written again"},
        {LOG_NOTICE, "the log /opt/Tessaryn/logs/hwd.log can be written again; 41 lines were lost"}}},
      {"i/o error, one line lost",
       errs::FromErrno(EIO, "write /opt/Tessaryn/logs/hwd.log"),
       1,
       {{LOG_ERR,
         "cannot write the log /opt/Tessaryn/logs/hwd.log: write /opt/Tessaryn/logs/hwd.log: input/output error; its "
         "lines are lost until it can be written again"},
        {LOG_NOTICE, "the log /opt/Tessaryn/logs/hwd.log can be written again; 1 line was lost"}}},
      {"an error text of two lines",
       errs::Error::New("first\nsecond"),
       2,
       {{LOG_ERR,
         "cannot write the log /opt/Tessaryn/logs/hwd.log: first\\nsecond; its lines are lost until it can be "
         "written again"},
        {LOG_NOTICE, "the log /opt/Tessaryn/logs/hwd.log can be written again; 2 lines were lost"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before health, whose send function keeps a reference to it, so that it outlives
    // that function.
    std::vector<Sent> sent;
    SyslogHealth health("/opt/Tessaryn/logs/hwd.log", [&sent](int level, const std::string& text) {
      sent.push_back({level, text});
    });
    health.WritesFailing(c.failure);
    health.WritesWorkAgain(c.lost);
    EXPECT_THAT(sent, ::testing::ElementsAreArray(c.want));
  }
}

// A removed log directory is told once, with what the administrator does
// about it: the lines come back only with a new agent.
TEST(SyslogHealthTest, ARemovedLogDirectorySaysHowToGetTheLinesBack) {
  std::vector<Sent> sent;
  SyslogHealth health("/opt/Tessaryn/logs/hwd.log", [&sent](int level, const std::string& text) {
    sent.push_back({level, text});
  });
  // The error given here does not show in the line, as LogDirRemoved ignores it. The directory is
  // taken from the log path: its parent, /opt/Tessaryn/logs.
  health.LogDirRemoved(errs::Error::New("the log directory was removed").Wrap("open /opt/Tessaryn/logs/hwd.log"));
  EXPECT_THAT(sent, ::testing::ElementsAre(Sent{
                        LOG_ERR,
                        "the log directory /opt/Tessaryn/logs was removed while the agent runs: its lines are lost "
                        "until the agent is restarted; to fix: make the directory again if it is missing "
                        "(/opt/Tessaryn/bin/tessaryn-hwd check shows how), then restart the Tessaryn client, which "
                        "starts a new agent"}));
}

}  // namespace
}  // namespace tessaryn::log
