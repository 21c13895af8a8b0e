/*
 * Checks the logging package from the early logger's quoting up to the process-wide logger that
 * the module loggers read. Some tests run tables of cases through the formatting and parsing
 * functions. Others install a logger, log through calls such as Default() or IPC(), and read the
 * result back. The process logger is shared, so a test that replaces it puts the earlier one back.
 */
#include "pkg/log/log.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logformat/testing/testutil.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/log/early.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::log {
namespace {

using logformat::Entry;
using logformat::testing::March9;
using logformat::testing::ReadFile;
using logformat::testing::ScopedFdCapture;
using logformat::testing::TempDir;

class LogTest : public ::testing::Test {
 protected:
  // The expected lines spell out the offset +08:00, so the zone is set before each test rather
  // than taken from the machine.
  void SetUp() override { logformat::testing::SetZone(); }
};

TEST_F(LogTest, EarlyLoggerQuotesValuesThatAreNotPlain) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"word", "DEFAULT", "DEFAULT"},
      {"every plain sign", "a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
      {"space", "set log level: debug", "\"set log level: debug\""},
      {"equals", "a=b", "\"a=b\""},
      {"comma", "a,b", "\"a,b\""},
      {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash", "C:\\dir", "\"C:\\\\dir\""},
      {"newline and tab", "a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {"other control", std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
      {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
      {"non-ASCII letter", "h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"C1 control", "\xC2\x85", "\"\\u0085\""},
      {"not UTF-8", "\xFF\xC3", "\"\\xff\\xc3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyValueText(c.value), c.want);
  }
}

TEST_F(LogTest, EarlyLoggerLines) {
  struct Case {
    const char* name;
    Entry entry;
    std::string want;
  };
  // Fields are sorted by name, not kept in the order given: error comes before module although
  // module is added first. kWarn prints as warning, and an empty message drops msg= altogether.
  const Case cases[] = {
      {"first line of the entry",
       {March9(), Level::kInfo, "set log level: debug", {{"module", "DEFAULT"}}},
       "time=2023-03-09T14:05:07+08:00 level=info msg=\"set log level: debug\" module=DEFAULT\n"},
      {"error before module",
       {March9(), Level::kError, "failed to set up logger", {{"module", "DEFAULT"}, {"error", "boom"}}},
       "time=2023-03-09T14:05:07+08:00 level=error msg=\"failed to set up logger\" error=boom module=DEFAULT\n"},
      {"empty message left out",
       {March9(), Level::kWarn, "", {{"module", "IPC"}}},
       "time=2023-03-09T14:05:07+08:00 level=warning module=IPC\n"},
      {"plain message", {March9(), Level::kDebug, "tick", {}}, "time=2023-03-09T14:05:07+08:00 level=debug msg=tick\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EarlyLogger::FormatKeyValue(c.entry), c.want);
  }
}

TEST_F(LogTest, EarlyLoggerWritesToItsDescriptorAtItsLevel) {
  TempDir dir;
  const std::string path = dir / "early";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The logger only borrows fd, so the test closes it, and only after Replace(previous) has taken
  // the logger out of use.
  auto early = std::make_shared<EarlyLogger>(Level::kInfo, fd);
  {
    const auto previous = Current();
    Replace(early);
    Default().Debug("hidden");
    // Acts on the current process logger, which is early here, so the level of the previous one
    // stays as it was.
    SetLevel(Level::kDebug);
    Default().Debug("ppid of tessaryn-hwd:", 4711);
    Replace(previous);
  }
  ::close(fd);
  const std::string got = ReadFile(path);
  // Only the debug line after the level change, nothing of "hidden".
  EXPECT_THAT(got,
              ::testing::MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+08:00 level=debug "
                                      "msg=\"ppid of tessaryn-hwd:4711\" module=DEFAULT\n"));
}

TEST(LevelTest, ParseLevelAcceptsEveryNameInAnyCase) {
  struct Case {
    const char* name;
    Level want;
  };
  // warn and warning both name kWarn. Mixed case works because ParseLevel lower-cases a copy
  // first: dEbUg is looked up as debug.
  const Case cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal},  {"Error", Level::kError},
      {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"info", Level::kInfo},
      {"INFO", Level::kInfo},   {"dEbUg", Level::kDebug},  {"trace", Level::kTrace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLevel(c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LevelTest, ParseLevelRejectsOtherNamesQuotingThem) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Apart from case a name must match exactly, so the leading space is not trimmed. The empty name
  // fails too; it is Validate that turns it into INFO before parsing.
  const Case cases[] = {
      {"verbose", "not a valid log level: \"verbose\""},
      {"", "not a valid log level: \"\""},
      {" info", "not a valid log level: \" info\""},
      {"warn\"", "not a valid log level: \"warn\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLevel(c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(CfgTest, ValidateFillsInTheLevel) {
  Cfg empty;
  ASSERT_TRUE(empty.Validate());
  EXPECT_EQ(empty.Level, "INFO");
  EXPECT_EQ(empty.parsedLevel, Level::kInfo);

  Cfg debug{.Path = "", .Level = "debug"};
  ASSERT_TRUE(debug.Validate());
  EXPECT_EQ(debug.parsedLevel, Level::kDebug);

  // The parse error's text goes in front of the fixed error, and the result still answers Is for
  // ErrInvalidConfiguration, so callers can test for the kind without comparing text.
  Cfg bad{.Path = "/anywhere", .Level = "LOUD"};
  auto ok = bad.Validate();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "not a valid log level: \"LOUD\": invalid configuration");
  EXPECT_TRUE(ok.error().Is(ErrInvalidConfiguration()));
}

// Init validates before it calls Replace, so a bad level returns early and the slot keeps the very
// same pointer. Init's own prefix goes in front of the two texts from Validate.
TEST_F(LogTest, InitFailureKeepsTheCurrentLogger) {
  const auto before = Current();
  auto ok = Init({.Path = "/opt/Tessaryn/logs/hwd.log", .Level = "LOUD"});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "failed to init log package: not a valid log level: \"LOUD\": invalid configuration");
  EXPECT_TRUE(ok.error().Is(ErrInvalidConfiguration()));
  EXPECT_EQ(Current(), before);
}

TEST_F(LogTest, InitInstallsTheFileLoggerForEveryModuleLogger) {
  TempDir dir;
  const std::string path = dir / "logs/hwd.log";
  const auto before = Current();
  // The empty level becomes INFO in Validate, which is why the Debug line below must not reach the
  // file.
  ASSERT_TRUE(Init({.Path = path, .Level = ""}));
  EXPECT_NE(Current(), before);
  EXPECT_FALSE(std::filesystem::exists(path)) << "opened at the first line";
  JobManager().Infof("register cron job [{}]", "DEVICE_TOKEN_SYNC_CRONJOB");
  Default().Debug("not at info");
  Default().WithError(errs::Error::New("boom")).Errorf("failed to set up logger");
  Replace(before);

  const std::string got = ReadFile(path);
  // regex_match has to cover the whole text, so the dropped Debug line would show up as a
  // mismatch. In this layout the error text has its own brackets ahead of the module name.
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+08:00 \\[INFO\\] \\[JOB_MANAGER\\] register cron job "
      "\\[DEVICE_TOKEN_SYNC_CRONJOB\\]\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+08:00 \\[ERRO\\] \\[boom\\] \\[DEFAULT\\] failed to set up "
      "logger\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(ModuleLoggerTest, EachModuleCarriesItsName) {
  testing::ScopedLogCapture cap;
  Default().Info("a");
  JobManager().Info("a");
  GoRoutine().Info("a");
  API().Info("a");
  IPC().Info("a");
  DeviceToken().Info("a");
  std::vector<std::string> modules;
  for (const auto& l : cap->Lines()) modules.push_back(l.module);
  EXPECT_THAT(modules, ::testing::ElementsAre("DEFAULT", "JOB_MANAGER", "GO_ROUTINE", "API", "IPC", "DEVICE_TOKEN"));
}

TEST(ModuleLoggerTest, SetLevelTakesEffectForModuleLoggers) {
  testing::ScopedLogCapture cap(Level::kInfo);
  // Holds the same logger as the slot. The level is kept in that logger and not in the
  // ModuleLogger, so the later SetLevel reaches this copy as well.
  const ModuleLogger held = Default();  // taken before the change
  EXPECT_FALSE(Default().IsLevelEnabled(Level::kDebug));
  Default().Debug("ppid of tessaryn-hwd:", 1);
  SetLevel(Level::kDebug);
  EXPECT_TRUE(Default().IsLevelEnabled(Level::kDebug));
  Default().Debug("ppid of tessaryn-hwd:", 4711);
  held.Debugf("held {}", 1);
  SetLevel(Level::kInfo);
  IPC().Debugf("after {}", "info");
  IPC().Warnf("still {}", "shown");
  std::vector<std::string> messages;
  for (const auto& l : cap->Lines()) messages.push_back(l.message);
  EXPECT_THAT(messages, ::testing::ElementsAre("ppid of tessaryn-hwd:4711", "held 1", "still shown"));
  EXPECT_TRUE(cap->Has(Level::kDebug, "ppid of tessaryn-hwd:4711"));
}

TEST(ModuleLoggerTest, WithErrorAddsTheErrorField) {
  testing::ScopedLogCapture cap;
  const errs::Error fixed = errs::Error::New("invalid user token");
  IPC().WithError(fixed.Wrap("decode")).Errorf("invalid user token");
  // The second WithField finds k and overwrites its value instead of adding a field, so the line
  // has two fields: module, then k with the value 2.
  IPC().WithField("k", "1").WithField("k", "2").Info("replaced");
  const auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].error, "decode: invalid user token");
  EXPECT_EQ(lines[0].module, "IPC");
  EXPECT_EQ(lines[0].level, Level::kError);
  ASSERT_EQ(lines[1].fields.size(), 2u);
  EXPECT_EQ(lines[1].fields[1].value, "2");
}

// However much a line quotes, it stays under the line bound and says how
// long it was; outside text passed as an operand or argument is contained.
TEST(ModuleLoggerTest, LinesAreBoundedAndOutsideTextContained) {
  testing::ScopedLogCapture cap;
  const std::string many(5 * logsafe::kLineLimit, 'x');
  API().Errorf("{}", many);
  // Five characters: a, a line feed, b, a backslash and n. The line feed is written as \n and the
  // backslash is doubled, so the two stay distinguishable in the result.
  const logsafe::Outside body("a\nb\\n");
  API().Error("body:", body);
  API().Errorf("body: {}", body);
  const auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message,
            std::string(logsafe::kLineLimit, 'x') + fmt::format(" [cut, {} bytes in all]", 5 * logsafe::kLineLimit));
  EXPECT_EQ(lines[1].message, R"(body:a\nb\\n)");
  EXPECT_EQ(lines[2].message, R"(body: a\nb\\n)");
}

TEST_F(LogTest, PlainLineHasDateTimeAndSpaceSeparatedOperands) {
  // Plain does not go through the process logger, so the test captures the standard error
  // descriptor itself.
  ScopedFdCapture err(STDERR_FILENO);
  Plain("<ipc>ReadRoutine readChannel err:", errs::EOFError(), 7);
  const std::string got = err.Take();
  EXPECT_THAT(got,
              ::testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} <ipc>ReadRoutine readChannel err: EOF 7\n"));
}

}  // namespace
}  // namespace tessaryn::log
