#include "lib/logformat/logformat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logformat/testing/testutil.h"

namespace tessaryn::logformat {
namespace {

using testing::March9;
using testing::ReadFile;
using testing::ScopedFdCapture;
using testing::TempDir;

const std::string kStamp = "2023-03-09T14:05:07+08:00";

class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetZone(); }

  static NestedFormatter FileSettings() {
    NestedFormatter f;
    f.TimestampFormat = std::string(kRFC3339);
    f.HideKeys = true;
    f.NoColors = true;
    return f;
  }
};

TEST_F(FormatterTest, LinesByteForByte) {
  NestedFormatter stdoutSettings = FileSettings();
  stdoutSettings.NoColors = false;
  NestedFormatter keys = FileSettings();
  keys.HideKeys = false;
  NestedFormatter noFieldsColors = stdoutSettings;
  noFieldsColors.NoFieldsColors = true;
  NestedFormatter fullLevel = FileSettings();
  fullLevel.ShowFullLevel = true;
  NestedFormatter ordered = keys;
  ordered.FieldsOrder = {"module", "absent", "error"};
  NestedFormatter trim = FileSettings();
  trim.TrimMessages = true;
  NestedFormatter stampMilli = FileSettings();
  stampMilli.TimestampFormat.clear();
  NestedFormatter strftimeLayout = FileSettings();
  strftimeLayout.TimestampFormat = "%Y/%m/%d %H:%M:%S";

  const std::vector<Field> module = {{"module", "JOB_MANAGER"}};
  const std::vector<Field> errAndModule = {{"module", "DEFAULT"}, {"error", "open /x: permission denied"}};
  const auto t = March9();
  const auto christmas = std::chrono::sys_days{std::chrono::year{2023} / 12 / 25} + std::chrono::hours(1);
  const std::string esc = "\x1b";

  struct Case {
    const char* name;
    NestedFormatter formatter;
    Entry entry;
    std::string want;
  };
  const Case cases[] = {
      {"file line",
       FileSettings(),
       {t, Level::kInfo, "register cron job [DEVICE_TOKEN_SYNC_CRONJOB]", module},
       kStamp + " [INFO] [JOB_MANAGER] register cron job [DEVICE_TOKEN_SYNC_CRONJOB]\n"},
      {"error field before module",
       FileSettings(),
       {t, Level::kError, "failed to set up logger", errAndModule},
       kStamp + " [ERRO] [open /x: permission denied] [DEFAULT] failed to set up logger\n"},
      {"warn", FileSettings(), {t, Level::kWarn, "w", module}, kStamp + " [WARN] [JOB_MANAGER] w\n"},
      {"debug", FileSettings(), {t, Level::kDebug, "d", module}, kStamp + " [DEBU] [JOB_MANAGER] d\n"},
      {"no fields", FileSettings(), {t, Level::kInfo, "bare", {}}, kStamp + " [INFO] bare\n"},
      {"empty message", FileSettings(), {t, Level::kInfo, "", module}, kStamp + " [INFO] [JOB_MANAGER] \n"},
      {"message ending in newline",
       FileSettings(),
       {t, Level::kInfo, "done\n", module},
       kStamp + " [INFO] [JOB_MANAGER] done\n\n"},
      {"colours end after fields",
       stdoutSettings,
       {t, Level::kInfo, "hello", module},
       kStamp + esc + "[36m [INFO] [JOB_MANAGER] " + esc + "[0mhello\n"},
      {"colour of error", stdoutSettings, {t, Level::kError, "e", {}}, kStamp + esc + "[31m [ERRO] " + esc + "[0me\n"},
      {"colour of warn", stdoutSettings, {t, Level::kWarn, "w", {}}, kStamp + esc + "[33m [WARN] " + esc + "[0mw\n"},
      {"colour of debug", stdoutSettings, {t, Level::kDebug, "d", {}}, kStamp + esc + "[37m [DEBU] " + esc + "[0md\n"},
      {"colour of trace", stdoutSettings, {t, Level::kTrace, "t", {}}, kStamp + esc + "[36m [TRAC] " + esc + "[0mt\n"},
      {"colour of panic", stdoutSettings, {t, Level::kPanic, "p", {}}, kStamp + esc + "[31m [PANI] " + esc + "[0mp\n"},
      {"colour of fatal", stdoutSettings, {t, Level::kFatal, "f", {}}, kStamp + esc + "[31m [FATA] " + esc + "[0mf\n"},
      {"unknown level",
       stdoutSettings,
       {t, static_cast<Level>(9), "u", {}},
       kStamp + esc + "[36m [UNKN] " + esc + "[0mu\n"},
      {"colours end after level",
       noFieldsColors,
       {t, Level::kError, "e", errAndModule},
       kStamp + esc + "[31m [ERRO] " + esc + "[0m[open /x: permission denied] [DEFAULT] e\n"},
      {"keys shown",
       keys,
       {t, Level::kInfo, "m", errAndModule},
       kStamp + " [INFO] [error:open /x: permission denied] [module:DEFAULT] m\n"},
      {"ascending byte order",
       keys,
       {t, Level::kInfo, "m", {{"beta", "2"}, {"Zeta", "0"}, {"alpha", "1"}}},
       kStamp + " [INFO] [Zeta:0] [alpha:1] [beta:2] m\n"},
      {"fields order first, then the rest sorted",
       ordered,
       {t, Level::kInfo, "m", {{"b", "2"}, {"error", "e"}, {"a", "1"}, {"module", "IPC"}}},
       kStamp + " [INFO] [module:IPC] [error:e] [a:1] [b:2] m\n"},
      {"full level", fullLevel, {t, Level::kWarn, "w", {}}, kStamp + " [WARNING] w\n"},
      {"full unknown level", fullLevel, {t, static_cast<Level>(7), "u", {}}, kStamp + " [UNKNOWN] u\n"},
      {"trim messages", trim, {t, Level::kInfo, " \t padded text \r\n", {}}, kStamp + " [INFO] padded text\n"},
      {"trim unicode space", trim, {t, Level::kInfo, "\xC2\xA0x\xE3\x80\x80", {}}, kStamp + " [INFO] x\n"},
      {"no trim without the flag", FileSettings(), {t, Level::kInfo, "  x  ", {}}, kStamp + " [INFO]   x  \n"},
      {"default layout", stampMilli, {t, Level::kInfo, "m", {}}, "Mar  9 14:05:07.123 [INFO] m\n"},
      {"default layout two-digit day",
       stampMilli,
       {christmas, Level::kInfo, "m", {}},
       "Dec 25 09:00:00.000 [INFO] m\n"},
      {"strftime layout", strftimeLayout, {t, Level::kInfo, "m", {}}, "2023/03/09 14:05:07 [INFO] m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.formatter.Format(c.entry), c.want);
  }
}

TEST_F(FormatterTest, RFC3339Offsets) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC-8", "2023-03-09T14:05:07+08:00"},
      {"UTC0", "2023-03-09T06:05:07Z"},
      {"EST5", "2023-03-09T01:05:07-05:00"},
      {"IST-5:30", "2023-03-09T11:35:07+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::SetZone(c.tz);
    EXPECT_EQ(FormatRFC3339(March9()), c.want);
  }
}

TEST(LevelNameTest, UpperAndLowerNames) {
  EXPECT_EQ(LevelUpperName(Level::kWarn), "WARNING");
  EXPECT_EQ(LevelUpperName(static_cast<Level>(7)), "UNKNOWN");
  EXPECT_EQ(LevelLowerName(Level::kWarn), "warning");
  EXPECT_EQ(LevelLowerName(Level::kTrace), "trace");
}

TEST_F(FormatterTest, StructuredLoggerWritesFileLinesWithoutColours) {
  TempDir dir;
  const std::string path = dir / "logs/hwd.log";
  auto logger = NewStructuredLogger(path, Level::kInfo);
  EXPECT_FALSE(std::filesystem::exists(dir / "logs")) << "the file is opened at the first line";
  logger->Write({March9(), Level::kInfo, "register cron job [X]", {{"module", "JOB_MANAGER"}}});
  logger->Write({March9(), Level::kError, "failed", {{"module", "DEFAULT"}, {"error", "boom"}}});
  EXPECT_EQ(ReadFile(path),
            kStamp + " [INFO] [JOB_MANAGER] register cron job [X]\n" + kStamp + " [ERRO] [boom] [DEFAULT] failed\n");
  EXPECT_EQ(logger->GetLevel(), Level::kInfo);
}

TEST_F(FormatterTest, StructuredLoggerWithoutPathWritesColouredLinesToStdout) {
  auto logger = NewStructuredLogger("", Level::kDebug);
  ScopedFdCapture out(STDOUT_FILENO);
  logger->Write({March9(), Level::kInfo, "hello", {{"module", "DEFAULT"}}});
  EXPECT_EQ(out.Take(), kStamp + "\x1b[36m [INFO] [DEFAULT] \x1b[0mhello\n");
}

TEST_F(FormatterTest, WriteFailureIsReportedOnStderrAndNextLineTriesAgain) {
  TempDir dir;
  const std::string blocker = dir / "file";
  testing::WriteFile(blocker, "x");
  const std::string path = blocker + "/sub/hwd.log";
  auto logger = NewStructuredLogger(path, Level::kInfo);
  ScopedFdCapture err(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, "one", {}});
  logger->Write({March9(), Level::kInfo, "two", {}});
  const std::string notice =
      "Failed to write to log, can't make directories for new logfile: mkdir " + blocker + ": not a directory\n";
  EXPECT_EQ(err.Take(), notice + notice);

  // Once the directory can be made, the next line gets through.
  std::filesystem::remove(blocker);
  ScopedFdCapture err2(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, "three", {}});
  EXPECT_EQ(err2.Take(), "");
  EXPECT_EQ(ReadFile(path), kStamp + " [INFO] three\n");
}

TEST_F(FormatterTest, LineAboveTenMiBIsRefusedWithItsLength) {
  TempDir dir;
  const std::string path = dir / "hwd.log";
  auto logger = NewStructuredLogger(path, Level::kInfo);
  const std::string message(10 * 1024 * 1024, 'x');
  const std::string line = FileSettings().Format({March9(), Level::kInfo, message, {}});
  ScopedFdCapture err(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, message, {}});
  EXPECT_EQ(err.Take(), "Failed to write to log, write length " + std::to_string(line.size()) +
                            " exceeds maximum file size 10485760\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer that records lines, to show what the logger hands over.
class RecordingWriter final : public LineWriter {
 public:
  explicit RecordingWriter(std::vector<std::string>* lines) : lines_(lines) {}
  errs::Status WriteLine(std::string_view line) override {
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
};

TEST_F(FormatterTest, LoggerLevelIsAtomicAndSharedByAllWriters) {
  std::vector<std::string> lines;
  auto logger = NewLogger(FileSettings(), std::make_unique<RecordingWriter>(&lines), Level::kInfo);
  EXPECT_TRUE(logger->IsLevelEnabled(Level::kInfo));
  EXPECT_FALSE(logger->IsLevelEnabled(Level::kDebug));
  logger->SetLevel(Level::kDebug);
  EXPECT_TRUE(logger->IsLevelEnabled(Level::kDebug));
  EXPECT_FALSE(logger->IsLevelEnabled(Level::kTrace));
  logger->Write({March9(), Level::kDebug, "d", {}});
  EXPECT_THAT(lines, ::testing::ElementsAre(kStamp + " [DEBU] d\n"));
}

// Fails the lines it is told to fail, with "no space left on device".
class ScriptedWriter final : public LineWriter {
 public:
  explicit ScriptedWriter(std::vector<bool> comesThrough) : comesThrough_(std::move(comesThrough)) {}
  errs::Status WriteLine(std::string_view) override {
    if (next_ < comesThrough_.size() && !comesThrough_[next_++]) {
      return errs::Fail(errs::FromErrno(ENOSPC, "write /logs/hwd.log"));
    }
    return {};
  }

 private:
  const std::vector<bool> comesThrough_;
  std::size_t next_ = 0;
};

class RecordingHealth final : public WriteHealthSink {
 public:
  void WritesFailing(const errs::Error& err) override { calls.push_back("failing: " + err.Text()); }
  void WritesWorkAgain(std::uint64_t lost) override { calls.push_back("again after " + std::to_string(lost)); }
  std::vector<std::string> calls;
};

// The health sink hears once when lines start failing and once when they
// come through again, however many fail in between; standard error still
// gets one notice per failed line.
TEST_F(FormatterTest, WriteFailuresAreReportedOncePerEpisode) {
  constexpr bool ok = true;
  constexpr bool fail = false;
  const std::string failing = "failing: write /logs/hwd.log: no space left on device";
  struct Case {
    const char* name;
    std::vector<bool> lines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every line comes through", {ok, ok, ok}, {}},
      {"one episode", {ok, fail, fail, fail, ok, ok}, {failing, "again after 3"}},
      {"two episodes", {fail, ok, fail, fail, ok}, {failing, "again after 1", failing, "again after 2"}},
      {"an episode that lasts", {fail, fail, fail}, {failing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto health = std::make_shared<RecordingHealth>();
    auto logger = NewLogger(FileSettings(), std::make_unique<ScriptedWriter>(c.lines), Level::kInfo, health);
    ScopedFdCapture err(STDERR_FILENO);
    for (std::size_t i = 0; i < c.lines.size(); ++i) logger->Write({March9(), Level::kInfo, "m", {}});
    EXPECT_THAT(health->calls, ::testing::ElementsAreArray(c.want));
    const std::string notices = err.Take();
    EXPECT_EQ(static_cast<std::size_t>(std::count(notices.begin(), notices.end(), '\n')),
              static_cast<std::size_t>(std::count(c.lines.begin(), c.lines.end(), fail)));
  }
}

}  // namespace
}  // namespace tessaryn::logformat
