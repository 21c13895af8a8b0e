/*
 * Pins down the exact bytes of formatted log lines and what a logger does when its output refuses
 * them. The formatting tests hand fixed entries to NestedFormatter and compare whole lines; the
 * structured-logger tests go through real files and descriptors; the others give NewLogger a
 * LineWriter defined here, which records lines and, in the loss tests, fails on demand. A writer
 * moved into a logger belongs to it, so a test that still needs to steer or read it takes a raw
 * pointer first and uses that only while the logger lives. Expected stamps depend on the time zone
 * that the fixture sets before each test.
 */
#include "lib/logformat/logformat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logformat/rotating_writer.h"
#include "lib/logformat/testing/testutil.h"

namespace tessaryn::logformat {
namespace {

using testing::March9;
using testing::ReadFile;
using testing::ScopedFdCapture;
using testing::TempDir;

// March9() as local time in the fixture's zone: the instant is 06:05:07 UTC, and eight hours on
// gives 14:05:07. Its 123 milliseconds show only in the default layout, since this one stops at
// whole seconds.
const std::string kStamp = "2023-03-09T14:05:07+08:00";

class FormatterTest : public ::testing::Test {
 protected:
  // Runs before each test, so a zone that RFC3339Offsets leaves behind cannot shift the stamps of
  // a later test.
  void SetUp() override { testing::SetZone(); }

  // The base that the other settings are copied from. It gives the same layout that
  // StructuredLoggerWritesFileLinesWithoutColours expects in a log file, so a change here has to
  // agree with that test too.
  static NestedFormatter FileSettings() {
    NestedFormatter f;
    f.TimestampFormat = std::string(kRFC3339);
    f.HideKeys = true;
    f.NoColors = true;
    return f;
  }
};

TEST_F(FormatterTest, LinesByteForByte) {
  // Each variant is a copy with one thing changed, and the order of the copies matters:
  // noFieldsColors must be taken after colours are switched on in stdoutSettings, and ordered
  // after keys are shown in keys.
  NestedFormatter stdoutSettings = FileSettings();
  stdoutSettings.NoColors = false;
  NestedFormatter keys = FileSettings();
  keys.HideKeys = false;
  NestedFormatter noFieldsColors = stdoutSettings;
  noFieldsColors.NoFieldsColors = true;
  NestedFormatter fullLevel = FileSettings();
  fullLevel.ShowFullLevel = true;
  NestedFormatter ordered = keys;
  // No entry below has a field called "absent". Listing it shows that an ordered name without a
  // field leaves neither an empty bracket nor a gap in the line.
  ordered.FieldsOrder = {"module", "absent", "error"};
  NestedFormatter trim = FileSettings();
  trim.TrimMessages = true;
  NestedFormatter stampMilli = FileSettings();
  // An empty format selects the default layout, which has milliseconds but no year and pads the
  // day with a space: "Mar  9", but "Dec 25".
  stampMilli.TimestampFormat.clear();
  NestedFormatter strftimeLayout = FileSettings();
  strftimeLayout.TimestampFormat = "%Y/%m/%d %H:%M:%S";

  const std::vector<Field> module = {{"module", "JOB_MANAGER"}};
  // Deliberately not in key order: the expected lines put "error" before "module", so they come
  // out right only if the formatter sorts the fields.
  const std::vector<Field> errAndModule = {{"module", "DEFAULT"}, {"error", "open /x: permission denied"}};
  const auto t = March9();
  // 01:00 UTC, which is 09:00 on the same day in the fixture's zone.
  const auto christmas = std::chrono::sys_days{std::chrono::year{2023} / 12 / 25} + std::chrono::hours(1);
  const std::string esc = "\x1b";

  struct Case {
    const char* name;
    NestedFormatter formatter;
    Entry entry;
    std::string want;
  };
  // With colours on, the colour code comes straight after the stamp, before the space. The reset
  // comes after the last field, or right after the level when NoFieldsColors is set, so the
  // message itself is never coloured. A newline that ends the message is kept besides the line's
  // own: "done\n" yields two. Level values outside the enumerators, such as 9, must still give a
  // line, marked UNKN or UNKNOWN.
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

// POSIX zone strings count the hours to add to local time to reach UTC, so their sign is the
// reverse of the printed offset: "UTC-8" prints +08:00 and "EST5" prints -05:00. "IST-5:30" checks
// an offset with minutes: 06:05:07 plus 5:30 is 11:35:07. A zero offset is written as Z.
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
    // Replaces the zone that SetUp chose; it has to come before the call, as the offset is looked
    // up while formatting.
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
  // The "logs" directory does not exist yet, so the first line also has to create it.
  const std::string path = dir / "logs/hwd.log";
  auto logger = NewStructuredLogger(path, Level::kInfo);
  EXPECT_FALSE(std::filesystem::exists(dir / "logs")) << "the file is opened at the first line";
  logger->Write({March9(), Level::kInfo, "register cron job [X]", {{"module", "JOB_MANAGER"}}});
  logger->Write({March9(), Level::kError, "failed", {{"module", "DEFAULT"}, {"error", "boom"}}});
  // Read while the logger is still alive: a line must be in the file by the time Write returns,
  // not only once the logger is destroyed.
  EXPECT_EQ(ReadFile(path),
            kStamp + " [INFO] [JOB_MANAGER] register cron job [X]\n" + kStamp + " [ERRO] [boom] [DEFAULT] failed\n");
  EXPECT_EQ(logger->GetLevel(), Level::kInfo);
}

TEST_F(FormatterTest, StructuredLoggerWithoutPathWritesColouredLinesToStdout) {
  // An empty path selects standard output, and with it the coloured form of the line.
  auto logger = NewStructuredLogger("", Level::kDebug);
  ScopedFdCapture out(STDOUT_FILENO);
  logger->Write({March9(), Level::kInfo, "hello", {{"module", "DEFAULT"}}});
  EXPECT_EQ(out.Take(), kStamp + "\x1b[36m [INFO] [DEFAULT] \x1b[0mhello\n");
}

TEST_F(FormatterTest, WriteFailureIsReportedOnStderrAndNextLineTriesAgain) {
  TempDir dir;
  // A regular file stands where the path needs a directory. MakeDirs gets EEXIST for it, finds
  // that it is no directory and reports ENOTDIR, which is why the notice names this file and not
  // the "sub" directory below it.
  const std::string blocker = dir / "file";
  testing::WriteFile(blocker, "x");
  const std::string path = blocker + "/sub/hwd.log";
  auto logger = NewStructuredLogger(path, Level::kInfo);
  ScopedFdCapture err(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, "one", {}});
  logger->Write({March9(), Level::kInfo, "two", {}});
  const std::string notice =
      "Failed to write to log, can't make directories for new logfile: mkdir " + blocker + ": not a directory\n";
  // The same notice twice: each failed line gets its own, and the second shows that the logger
  // tried the directories again.
  EXPECT_EQ(err.Take(), notice + notice);

  // Once the directory can be made, the next line gets through, after the
  // line that tells of the two lost.
  std::filesystem::remove(blocker);
  ScopedFdCapture err2(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, "three", {}});
  // Recovery is silent on standard error; the loss is told only in the log.
  EXPECT_EQ(err2.Take(), "");
  // All three entries have the same time, so the warning's own stamp and both ends of the gap are
  // equal. The warning has no field brackets here, unlike in the tests below that pass
  // noticeFields.
  EXPECT_EQ(ReadFile(path), kStamp + " [WARN] 2 log lines were lost between " + kStamp + " and " + kStamp +
                                ": the log could not be written (can't make directories for new logfile: mkdir " +
                                blocker + ": not a directory)\n" + kStamp + " [INFO] three\n");
}

TEST_F(FormatterTest, LineAboveTenMiBIsRefusedWithItsLength) {
  TempDir dir;
  const std::string path = dir / "hwd.log";
  auto logger = NewStructuredLogger(path, Level::kInfo);
  // The message alone is exactly the limit of 10485760 bytes, which would still be accepted. The
  // stamp (25), " [INFO] " (8) and the newline (1) bring the line to 10485794, so it is the length
  // of the whole line that counts.
  const std::string message(10 * 1024 * 1024, 'x');
  const std::string line = FileSettings().Format({March9(), Level::kInfo, message, {}});
  ScopedFdCapture err(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, message, {}});
  EXPECT_EQ(err.Take(), "Failed to write to log, write length " + std::to_string(line.size()) +
                            " exceeds maximum file size 10485760\n");
  // WriteLine compares the length before it opens anything, so a refused line does not even leave
  // an empty file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer that records lines, to show what the logger hands over.
class RecordingWriter final : public LineWriter {
 public:
  // Does not own the vector, which must outlive the logger that holds this writer.
  explicit RecordingWriter(std::vector<std::string>* lines) : lines_(lines) {}
  errs::Status WriteLine(std::string_view line) override {
    // Stores a copy, as the view need not stay valid after the call.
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
  // Changes the level of a logger already in use; the checks on either side show that exactly one
  // more level, debug, is let through.
  logger->SetLevel(Level::kDebug);
  EXPECT_TRUE(logger->IsLevelEnabled(Level::kDebug));
  EXPECT_FALSE(logger->IsLevelEnabled(Level::kTrace));
  logger->Write({March9(), Level::kDebug, "d", {}});
  EXPECT_THAT(lines, ::testing::ElementsAre(kStamp + " [DEBU] d\n"));
}

// What the output does with the lines of one Write: takes them, or fails
// each as a full disk or a removed log directory would.
enum class Disk { kOk, kFull, kDirRemoved };

// Records the lines it takes; fails every line while told to.
class ScriptedWriter final : public LineWriter {
 public:
  errs::Status WriteLine(std::string_view line) override {
    switch (state_) {
      case Disk::kFull:
        return errs::Fail(errs::FromErrno(ENOSPC, "write /logs/hwd.log"));
      case Disk::kDirRemoved:
        // Wraps the same error value as RotatingFileWriter::WriteLine does for a removed
        // directory. The logger must tell it from other failures, as it goes to LogDirRemoved and
        // not to WritesFailing.
        return errs::Fail(ErrLogDirRemoved().Wrap("open /logs/hwd.log"));
      case Disk::kOk:
        break;
    }
    lines_->emplace_back(line);
    return {};
  }
  // Takes no lock: the test calls it from the thread that logs, between two lines.
  void Set(Disk state) { state_ = state; }
  [[nodiscard]] std::vector<std::string>* Lines() const { return lines_.get(); }

 private:
  Disk state_ = Disk::kOk;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// Puts all three callbacks into one list, so that a test checks their order across kinds and not
// just how often each came.
class RecordingHealth final : public WriteHealthSink {
 public:
  void WritesFailing(const errs::Error& err) override { calls.push_back("failing: " + err.Text()); }
  void LogDirRemoved(const errs::Error& err) override { calls.push_back("removed: " + err.Text()); }
  void WritesWorkAgain(std::uint64_t lost) override { calls.push_back("again after " + std::to_string(lost)); }
  std::vector<std::string> calls;
};

// The health sink hears once when lines start failing (or once that the
// log's directory was removed) and once when they come through again,
// however many fail in between; standard error still gets one notice per
// failed line; and the log itself tells how many lines were lost, between
// which times and why, right before the first line that comes through.
TEST_F(FormatterTest, WriteFailuresAreReportedOncePerEpisodeAndToldInTheLog) {
  constexpr Disk ok = Disk::kOk;
  constexpr Disk full = Disk::kFull;
  constexpr Disk gone = Disk::kDirRemoved;
  const std::string failing = "failing: write /logs/hwd.log: no space left on device";
  const std::string removed = "removed: open /logs/hwd.log: the log directory was removed";
  const std::string fullWhy = "write /logs/hwd.log: no space left on device";
  // Line i is logged at second i of March9's minute.
  auto at = [](int i) { return "2023-03-09T14:05:" + fmt::format("{:02}", 7 + i) + "+08:00"; };
  auto line = [&at](int i) { return fmt::format("{} [INFO] [DEFAULT] m{}\n", at(i), i); };
  // Builds the warning written just before line i, which has line i's time; first and last are the
  // indexes of the first and last lines lost. The count brings its own noun and verb, since one
  // lost line reads "1 log line was".
  auto lost = [&at](int i, std::string_view count, int first, int last, const std::string& why) {
    return fmt::format("{} [WARN] [DEFAULT] {} lost between {} and {}: the log could not be written ({})\n", at(i),
                       count, at(first), at(last), why);
  };
  struct Case {
    const char* name;
    std::vector<Disk> disk;  // for each line
    std::vector<std::string> calls;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"every line comes through", {ok, ok, ok}, {}, {line(0), line(1), line(2)}},
      {"one episode",
       {ok, full, full, full, ok, ok},
       {failing, "again after 3"},
       {line(0), lost(4, "3 log lines were", 1, 3, fullWhy), line(4), line(5)}},
      {"one line lost", {full, ok}, {failing, "again after 1"}, {lost(1, "1 log line was", 0, 0, fullWhy), line(1)}},
      {"two episodes",
       {full, ok, full, full, ok},
       {failing, "again after 1", failing, "again after 2"},
       {lost(1, "1 log line was", 0, 0, fullWhy), line(1), lost(4, "2 log lines were", 2, 3, fullWhy), line(4)}},
      {"an episode that lasts", {full, full, full}, {failing}, {}},
      {"the directory removed", {ok, gone, gone, gone}, {removed}, {line(0)}},
      {"a full disk, then the directory removed", {full, gone, full, gone}, {failing, removed}, {}},
      {"the directory back (renamed away and back)",
       {gone, gone, ok, gone},
       {removed, "again after 2", removed},
       {lost(2, "2 log lines were", 0, 1, "open /logs/hwd.log: the log directory was removed"), line(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto health = std::make_shared<RecordingHealth>();
    auto writer = std::make_unique<ScriptedWriter>();
    // Taken before the move below, which leaves the unique_ptr empty.
    ScriptedWriter* disk = writer.get();
    auto logger = NewLogger(FileSettings(), std::move(writer), Level::kInfo,
                            {.health = health, .noticeFields = {{"module", "DEFAULT"}}});
    ScopedFdCapture err(STDERR_FILENO);
    for (std::size_t i = 0; i < c.disk.size(); ++i) {
      disk->Set(c.disk[i]);
      const auto when = March9() + std::chrono::seconds(i);
      logger->Write({when, Level::kInfo, fmt::format("m{}", i), {{"module", "DEFAULT"}}});
    }
    EXPECT_THAT(health->calls, ::testing::ElementsAreArray(c.calls));
    EXPECT_THAT(*disk->Lines(), ::testing::ElementsAreArray(c.written));
    const std::string notices = err.Take();
    // Each notice is one line, so the newlines on standard error must equal the failed lines of
    // the case: none when all come through, and no extra one on recovery.
    EXPECT_EQ(static_cast<std::size_t>(std::count(notices.begin(), notices.end(), '\n')),
              static_cast<std::size_t>(std::count(c.disk.begin(), c.disk.end(), full) +
                                       std::count(c.disk.begin(), c.disk.end(), gone)));
  }
}

// Fails lines longer than the room left, as a nearly full disk does.
class RoomWriter final : public LineWriter {
 public:
  errs::Status WriteLine(std::string_view line) override {
    // A line exactly as long as the room still fits. A refused line uses up nothing, so a shorter
    // one could get in after it, which is the situation the test below needs.
    if (line.size() > room_) return errs::Fail(errs::FromErrno(ENOSPC, "write /logs/hwd.log"));
    room_ -= line.size();
    lines_->emplace_back(line);
    return {};
  }
  void SetRoom(std::size_t room) { room_ = room; }
  [[nodiscard]] std::vector<std::string>* Lines() const { return lines_.get(); }

 private:
  // Starts with no room, so lines fail until SetRoom is called.
  std::size_t room_ = 0;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// A line that would fit while the longer lost-lines line does not is lost
// too: nothing is written ahead of the line that tells what came before it.
TEST_F(FormatterTest, NoLineOvertakesTheLostLinesLine) {
  auto writer = std::make_unique<RoomWriter>();
  RoomWriter* disk = writer.get();
  auto logger = NewLogger(FileSettings(), std::move(writer), Level::kInfo,
                          {.health = nullptr, .noticeFields = {{"module", "DEFAULT"}}});
  ScopedFdCapture err(STDERR_FILENO);
  logger->Write({March9(), Level::kInfo, "a", {}});
  logger->Write({March9(), Level::kInfo, "b", {}});
  // Line "c" takes 35 bytes and would fit in 64. The warning holds three stamps of 25 bytes, 75 in
  // all before any text, so it cannot.
  disk->SetRoom(64);  // room for a short line, not for the lost-lines line
  logger->Write({March9(), Level::kInfo, "c", {}});
  // Empty means that "c" was held back although it would fit; it then counts as the third lost
  // line.
  EXPECT_THAT(*disk->Lines(), ::testing::IsEmpty());
  disk->SetRoom(4096);
  logger->Write({March9(), Level::kInfo, "d", {}});
  EXPECT_THAT(
      *disk->Lines(),
      ::testing::ElementsAre(kStamp + " [WARN] [DEFAULT] 3 log lines were lost between " + kStamp + " and " + kStamp +
                                 ": the log could not be written (write /logs/hwd.log: no space "
                                 "left on device)\n",
                             kStamp + " [INFO] d\n"));
}

// Fails every line while full; safe to switch from another thread.
class SwitchedWriter final : public LineWriter {
 public:
  errs::Status WriteLine(std::string_view line) override {
    // Read afresh for each line, so the disk may fill between a warning and the line that follows
    // it. The totals must still add up then.
    if (full_.load()) return errs::Fail(errs::FromErrno(ENOSPC, "write /logs/hwd.log"));
    // Called under the logger's lock only.
    lines_->emplace_back(line);
    return {};
  }
  void SetFull(bool full) { full_.store(full); }
  [[nodiscard]] std::vector<std::string>* Lines() const { return lines_.get(); }

 private:
  // Atomic because the test's thread flips it while the logging threads read it.
  std::atomic<bool> full_{false};
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// Threads log while the disk fills and frees again and again: every line is
// either in the log or counted in a lost-lines line, none twice.
TEST_F(FormatterTest, LostLinesAreCountedExactlyUnderConcurrentWriters) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  auto writer = std::make_unique<SwitchedWriter>();
  SwitchedWriter* disk = writer.get();
  auto logger = NewLogger(FileSettings(), std::move(writer), Level::kInfo,
                          {.health = nullptr, .noticeFields = {{"module", "DEFAULT"}}});
  ScopedFdCapture err(STDERR_FILENO);
  // Set to the full count before any thread starts; counting up from zero instead could end the
  // switching loop before the first thread ran.
  std::atomic<int> running{kThreads};
  {
    // The inner block joins the threads at its end, so the lines can be read afterwards without a
    // lock, and what the threads capture by reference outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kLinesEach; ++i) logger->Write({March9(), Level::kInfo, "line", {}});
        --running;
      });
    }
    // Starts with a full disk and flips until the last thread is done, so it may stop in either
    // state.
    for (bool full = true; running.load() > 0; full = !full) {
      disk->SetFull(full);
      std::this_thread::yield();
    }
  }
  // The loop may have left the disk full, and the last line has to get through.
  disk->SetFull(false);
  // Brings out the warning for lines lost at the very end, which would otherwise be counted
  // nowhere.
  logger->Write({March9(), Level::kInfo, "line", {}});
  // Accepts both singular and plural; the first group is the number of lines lost.
  const std::regex lostLine(".* \\[WARN\\] \\[DEFAULT\\] ([0-9]+) log lines? (was|were) lost between .*\n");
  std::uint64_t written = 0;
  std::uint64_t lost = 0;
  for (const std::string& l : *disk->Lines()) {
    std::smatch m;
    if (std::regex_match(l, m, lostLine)) {
      lost += std::stoull(m[1]);
    } else {
      // Anything but a warning is one logged line.
      ++written;
    }
  }
  // 4 threads with 2000 lines each, plus the last one: 8001. A line dropped without being counted
  // lowers the sum, and one both written and counted raises it.
  EXPECT_EQ(written + lost, std::uint64_t{kThreads} * kLinesEach + 1);
  // A warning goes before the line that brought it out, so the last line logged also ends the log.
  EXPECT_THAT(disk->Lines()->back(), ::testing::EndsWith(" [INFO] line\n"));
}

}  // namespace
}  // namespace tessaryn::logformat
