/*
 * Drives RotatingFileWriter against real files in temporary directories and checks the names,
 * contents, modes and error texts that result. The fixture pins the time zone, the umask and a
 * hand-set clock, so a rotated name can be written out literally: time stands still unless a test
 * advances it. Lines go in on the test's thread while old rotated files are deleted on the
 * writer's own thread, so a test that expects deletions calls WaitCleanupIdle before it lists the
 * directory. Tests about outside interference change the directory between two lines, because the
 * writer compares the path with its open file before each line.
 */
#include "lib/logformat/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logformat/testing/testutil.h"

namespace tessaryn::logformat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::ModeOf;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// Upper bound for a slow machine: WaitCleanupIdle returns as soon as the requested clean-ups are
// done, so a passing test does not spend this time.
constexpr milliseconds kLongWait{30000};
constexpr std::chrono::hours kDay{24};

// A settable wall clock, safe to read from the clean-up thread.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t) : ms_(ToMs(t)) {}
  void Set(std::chrono::system_clock::time_point t) { ms_.store(ToMs(t)); }
  void Advance(milliseconds d) { ms_.fetch_add(d.count()); }
  [[nodiscard]] RotatingFileWriter::Clock Fn() {
    // The function holds a bare pointer to this clock, which must therefore outlive every writer
    // given it, clean-up thread included. In the fixture the clock is a member and the writers are
    // locals of the test bodies, so they go first.
    return [this] { return std::chrono::system_clock::time_point(milliseconds(ms_.load())); };
  }

 private:
  static std::int64_t ToMs(std::chrono::system_clock::time_point t) {
    // Drops anything finer than a millisecond, which is also the finest step a rotated name can
    // show.
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  }
  // Milliseconds since the epoch. Atomic because a test may set or advance the time while the
  // clean-up thread reads it.
  std::atomic<std::int64_t> ms_;
};

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before any name is formed: names are in local time, and the literals below expect
    // 14-05-07 for 06:05:07 UTC.
    testing::SetZone();
    // The mode checks depend on the umask, which belongs to the whole process; the old value is
    // kept so that TearDown can put it back for later tests.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldUmask_); }

  // A writer on dir/hwd.log with a small maximum size.
  std::unique_ptr<RotatingFileWriter> Writer(std::uint64_t maxSize, std::size_t backups = kMaxBackups,
                                             std::chrono::seconds age = kMaxAge) {
    // Still opens nothing, so a test can prepare or alter the directory until the first WriteLine.
    return std::make_unique<RotatingFileWriter>(log_, maxSize, backups, age, clock_.Fn());
  }

  // Rotated files of hwd.log in the directory.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& n : dir_.Names()) {
      // Matches by prefix alone: the active "hwd.log" is left out by its dot, but a file such as
      // "hwd-old.log" would be listed too. The stamps run from year to millisecond at fixed width,
      // so sorted names are also in time order.
      if (n.starts_with("hwd-")) out.push_back(n);
    }
    return out;
  }

  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string log_ = dir_ / "hwd.log";
  FakeClock clock_{testing::March9()};
  mode_t oldUmask_ = 0;
};

const std::string kLine = "123456789\n";  // ten bytes

TEST_F(RotatingWriterTest, OpensAtFirstLineCreatingDirectories) {
  const std::string path = dir_ / "a/b/hwd.log";
  RotatingFileWriter w(path, 100, kMaxBackups, kMaxAge, clock_.Fn());
  // Constructing the writer must leave the disk untouched; the directories appear with the first
  // line.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  ASSERT_TRUE(w.WriteLine(kLine));
  EXPECT_EQ(ReadFile(path), kLine);
  // Umask 022 can clear only write bits, so the missing execute bits for group and others come
  // from the mode the writer itself asks for.
  EXPECT_EQ(ModeOf(dir_ / "a"), 0744u);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0744u);
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(RotatingWriterTest, RotatesBeforeALineWouldCrossTheLimit) {
  auto w = Writer(100);
  std::string all;
  // Ten lines of ten bytes bring the file to exactly 100, which is allowed. The five bytes of
  // "next\n" would make it 105, so the full file is moved aside first.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w->WriteLine(kLine));
    all += kLine;
  }
  EXPECT_TRUE(Backups().empty()) << "exactly at the limit is not over it";
  ASSERT_TRUE(w->WriteLine("next\n"));
  EXPECT_THAT(Backups(), ElementsAre("hwd-2023-03-09T14-05-07.123.log"));
  EXPECT_EQ(ReadFile(dir_ / "hwd-2023-03-09T14-05-07.123.log"), all);
  EXPECT_EQ(ReadFile(log_), "next\n");
}

TEST_F(RotatingWriterTest, TenMiBBoundary) {
  RotatingFileWriter w(log_, kMaxFileSize, kMaxBackups, kMaxAge, clock_.Fn());
  // One byte short of a MiB; the newline added below completes it, so ten lines make 10 *
  // 1,048,576 = 10,485,760 bytes.
  const std::string mib(1024 * 1024 - 1, 'x');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.WriteLine(mib + "\n"));
  EXPECT_EQ(std::filesystem::file_size(log_), 10'485'760u);
  EXPECT_TRUE(Backups().empty());
  // Nine bytes past the boundary, so the full file has to be moved before they are written.
  ASSERT_TRUE(w.WriteLine("one more\n"));
  ASSERT_THAT(Backups(), ElementsAre("hwd-2023-03-09T14-05-07.123.log"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / Backups()[0]), 10'485'760u);
  EXPECT_EQ(ReadFile(log_), "one more\n");
}

TEST_F(RotatingWriterTest, ExistingFileIsAppendedToOnlyWhileItStaysBelowTheLimit) {
  struct Case {
    const char* name;
    std::size_t existing;  // bytes already in hwd.log
    std::size_t line;
    bool rotated;
  };
  // The check at the first open is stricter than the one between lines: 89 + 10 = 99 is appended,
  // but 90 + 10 = 100 already rotates, although a file that is open may fill up to exactly 100. An
  // empty file is exempt, since 0 + 100 also reaches the limit but there is nothing to move aside.
  const Case cases[] = {
      {"stays below", 89, 10, false},
      {"reaches the limit", 90, 10, true},
      {"already over", 150, 1, true},
      {"empty file is never rotated", 0, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory. The writer of the case before was destroyed at the
    // end of its iteration, so its clean-up thread is already joined.
    for (const auto& n : dir_.Names()) std::filesystem::remove(dir_ / n);
    const std::string before(c.existing, 'o');
    WriteFile(log_, before);
    auto w = Writer(100);
    const std::string line(c.line, 'n');
    ASSERT_TRUE(w->WriteLine(line));
    if (c.rotated) {
      // No wait is needed here: a clean-up does not delete the file whose rotation asked for it.
      ASSERT_EQ(Backups().size(), 1u);
      EXPECT_EQ(ReadFile(dir_ / Backups()[0]), before);
      EXPECT_EQ(ReadFile(log_), line);
    } else {
      EXPECT_TRUE(Backups().empty());
      EXPECT_EQ(ReadFile(log_), before + line);
    }
  }
}

TEST_F(RotatingWriterTest, FullSizeLineInAFreshFileIsWrittenThenRotated) {
  auto w = Writer(100);
  const std::string full(100, 'f');
  // A line of exactly the maximum is accepted; the next test shows that one byte more is refused.
  ASSERT_TRUE(w->WriteLine(full));
  EXPECT_TRUE(Backups().empty());
  ASSERT_TRUE(w->WriteLine(full));
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ReadFile(log_), full);
}

TEST_F(RotatingWriterTest, LineLongerThanTheMaximumIsRefused) {
  auto w = Writer(100);
  auto ok = w->WriteLine(std::string(101, 'x'));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "write length 101 exceeds maximum file size 100");
  // The length is refused before anything is opened, so not even an empty file is left behind, and
  // the writer stays usable.
  EXPECT_FALSE(std::filesystem::exists(log_));
  ASSERT_TRUE(w->WriteLine(kLine));
  EXPECT_EQ(ReadFile(log_), kLine);
}

TEST_F(RotatingWriterTest, RotatedNameUsesLocalTimeAndKeepsTheExtension) {
  struct Case {
    const char* file;
    const char* want;
  };
  // The extension starts at the last dot, so "hwd.stderr.log" keeps "hwd.stderr" as its stem; a
  // name without a dot ends in the milliseconds.
  const Case cases[] = {
      {"hwd.log", "hwd-2023-03-09T14-05-07.123.log"},
      {"hwd.stderr.log", "hwd.stderr-2023-03-09T14-05-07.123.log"},
      {"plain", "plain-2023-03-09T14-05-07.123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RotatingFileWriter w(dir_ / c.file, 100, kMaxBackups, kMaxAge, clock_.Fn());
    // BackupName works from the time it is given and touches no file, so this writer never opens
    // its log.
    EXPECT_EQ(w.BackupName(testing::March9()), c.want);
  }
}

TEST_F(RotatingWriterTest, NewFileKeepsThePermissionBitsOfTheMovedFile) {
  WriteFile(log_, "old\n");
  // Differs from the 0644 a new log gets under this umask, so the check below can tell a copied
  // mode from the default.
  ASSERT_EQ(::chmod(log_.c_str(), 0600), 0);
  // The four bytes already there plus four new ones exceed 5, so the first line rotates.
  auto w = Writer(5);
  ASSERT_TRUE(w->WriteLine("new\n"));
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ModeOf(log_), 0600u);
  EXPECT_EQ(ReadFile(log_), "new\n");
}

TEST_F(RotatingWriterTest, RotationsInOneMillisecondDoNotOverwriteEachOther) {
  // Zero switches off both the count and the age limit, so no rotated file is deleted while the
  // names are compared.
  auto w = Writer(10, 0, seconds(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->WriteLine(std::string(10, static_cast<char>('a' + i))));
  // Each line fills the file, so "b" moves "a" aside and "c" moves "b". The clock has not moved,
  // so the second rotation finds .123 taken and uses .124; "c" stays in hwd.log.
  EXPECT_THAT(Backups(), ElementsAre("hwd-2023-03-09T14-05-07.123.log", "hwd-2023-03-09T14-05-07.124.log"));
  EXPECT_EQ(ReadFile(dir_ / "hwd-2023-03-09T14-05-07.123.log"), std::string(10, 'a'));
  EXPECT_EQ(ReadFile(dir_ / "hwd-2023-03-09T14-05-07.124.log"), std::string(10, 'b'));
}

TEST_F(RotatingWriterTest, KeepsOnlyTheThreeNewestRotatedFiles) {
  auto w = Writer(10);
  for (int i = 0; i < 5; ++i) {
    // Advancing before each line gives every rotation its own second.
    clock_.Advance(seconds(1));
    ASSERT_TRUE(w->WriteLine(std::string(10, 'x')));
  }
  // The first line (at :08) opened a new file; the next four rotated it at
  // :09, :10, :11 and :12.
  ASSERT_TRUE(w->WaitCleanupIdle(kLongWait));
  // Of the four rotated files the oldest, :09, is deleted; the active log does not count towards
  // the three.
  EXPECT_THAT(Backups(), ElementsAre("hwd-2023-03-09T14-05-10.123.log", "hwd-2023-03-09T14-05-11.123.log",
                                     "hwd-2023-03-09T14-05-12.123.log"));
  EXPECT_TRUE(std::filesystem::exists(log_));
}

TEST_F(RotatingWriterTest, DeletesRotatedFilesOlderThanThirtyDaysByTheTimeInTheirNames) {
  // Used just to form names; no line is written through it, so it opens nothing.
  RotatingFileWriter namer(log_, 100, kMaxBackups, kMaxAge, clock_.Fn());
  const auto now = testing::March9();
  // One second past the limit: 2023-02-07T14-05-06.123 against a cut-off of 14-05-07.123 that day.
  // The young name, 29 days back, falls on 8 February.
  const std::string old = namer.BackupName(now - 30 * kDay - seconds(1));
  const std::string young = namer.BackupName(now - 29 * kDay);
  // Near misses that a looser match of stem, extension or date would delete, since those with a
  // time in their name lie well beyond the age limit.
  const std::set<std::string> untouched = {
      "other-2023-01-01T00-00-00.000.log",  // another log
      "hwd-2023-01-01T00-00-00.000.txt",    // another extension
      "hwd-2023-02-30T00-00-00.000.log",    // no such date
      "hwd-old.log",                        // no time in the name
  };
  for (const auto& n : untouched) WriteFile(dir_ / n, "keep");
  WriteFile(dir_ / old, "old");
  WriteFile(dir_ / young, "young");
  // The file's own times do not count: the young one looks ancient on disk.
  const std::string youngPath = dir_ / young;
  const timespec ancient[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, youngPath.c_str(), ancient, 0), 0);

  auto w = Writer(100);
  // No rotation is needed to get a clean-up: the first open asks for one as well.
  ASSERT_TRUE(w->WriteLine(kLine));
  ASSERT_TRUE(w->WaitCleanupIdle(kLongWait));
  std::set<std::string> want = untouched;
  want.insert(young);
  want.insert("hwd.log");
  EXPECT_EQ(dir_.Names(), want);
}

TEST_F(RotatingWriterTest, UnwritableDirectoryFailsEachLineUntilItIsFixed) {
  const std::string blocker = dir_ / "file";
  // A regular file in place of a parent directory makes mkdir fail for root too, which permission
  // bits would not.
  WriteFile(blocker, "x");
  RotatingFileWriter w(blocker + "/sub/hwd.log", 100, kMaxBackups, kMaxAge, clock_.Fn());
  for (int i = 0; i < 2; ++i) {
    auto ok = w.WriteLine(kLine);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(), "can't make directories for new logfile: mkdir " + blocker + ": not a directory");
  }
  std::filesystem::remove(blocker);
  // The same writer recovers: a failed line leaves no lasting state, and the missing directories
  // are made at this attempt.
  ASSERT_TRUE(w.WriteLine(kLine));
  EXPECT_EQ(ReadFile(blocker + "/sub/hwd.log"), kLine);
}

TEST_F(RotatingWriterTest, FailedRenameNeverLetsTheFileGrowBeyondTheLimit) {
  // The rotated name of a 240-character file name is too long for the file
  // system, so every rename fails.
  const std::string path = dir_ / (std::string(236, 'h') + ".log");
  // The stamp adds 24 characters, so the target name has 240 + 24 = 264, above the usual limit of
  // 255, while the log's own name still fits.
  RotatingFileWriter w(path, 20, kMaxBackups, kMaxAge, clock_.Fn());
  ASSERT_TRUE(w.WriteLine(kLine));
  ASSERT_TRUE(w.WriteLine(kLine));
  for (int i = 0; i < 2; ++i) {
    auto ok = w.WriteLine(kLine);
    ASSERT_FALSE(ok);
    // The target name stands between the two checked parts of the message, hence a prefix and a
    // suffix check.
    EXPECT_THAT(ok.error().Text(), StartsWith("can't rename log file: rename " + path + " "));
    EXPECT_THAT(ok.error().Text(), EndsWith(": file name too long"));
    EXPECT_EQ(std::filesystem::file_size(path), 20u);
  }
}

TEST_F(RotatingWriterTest, DeletedOrReplacedFileIsReopenedAtTheNextLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log)> disturb;
  } cases[] = {
      {"deleted", [](const std::string& log) { std::filesystem::remove(log); }},
      {"renamed", [](const std::string& log) { std::filesystem::rename(log, log + ".old"); }},
      {"replaced",
       [](const std::string& log) {
         // Written under another name and renamed over the log, so the path passes from the old
         // inode to the new one without a gap.
         WriteFile(log + ".new", "other\n");
         std::filesystem::rename(log + ".new", log);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir / "hwd.log";
    RotatingFileWriter w(log, 100, kMaxBackups, kMaxAge, clock_.Fn());
    ASSERT_TRUE(w.WriteLine("first\n"));
    c.disturb(log);
    ASSERT_TRUE(w.WriteLine("second\n"));
    // The third line shows that the reopened file is kept: it lands after the second in the same
    // file.
    ASSERT_TRUE(w.WriteLine("third\n"));
    // A replacement is appended to, not truncated or rotated: 6 + 7 bytes stay far below 100.
    const std::string before = std::string_view(c.name) == "replaced" ? "other\n" : "";
    EXPECT_EQ(ReadFile(log), before + "second\nthird\n");
  }
}

// The directory the writer opened is the only one it writes in. Removed,
// every line fails as such, also once a directory of that name is made
// again (it may be anybody's): only a new writer writes there. Renamed, it
// keeps the lines, as a renamed file would.
TEST_F(RotatingWriterTest, RemovedDirectoryFailsEveryLineAndIsNeverFollowed) {
  struct Case {
    const char* name;
    bool makeAgain;  // a directory of that name made after the removal
  } cases[] = {{"removed", false}, {"removed and made again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const std::string dir = top / "logs";
    const std::string log = dir + "/hwd.log";
    RotatingFileWriter w(log, 100, kMaxBackups, kMaxAge, clock_.Fn());
    ASSERT_TRUE(w.WriteLine("first\n"));
    // Also unlinks the log the writer still holds open, which forces a reopen at the next line;
    // that is where the missing directory is noticed.
    std::filesystem::remove_all(dir);
    if (c.makeAgain) std::filesystem::create_directory(dir);
    // Twice, because the failure must last: the first failed line must not make the writer adopt
    // the new directory.
    for (int i = 0; i < 2; ++i) {
      auto ok = w.WriteLine("lost\n");
      ASSERT_FALSE(ok);
      EXPECT_TRUE(ok.error().Is(ErrLogDirRemoved()));
      EXPECT_EQ(ok.error().Text(), "open " + log + ": the log directory was removed");
    }
    EXPECT_FALSE(std::filesystem::exists(log)) << "no file in a directory made later";
    if (c.makeAgain) {
      // A second writer stands in for a restarted process: it opens whatever directory has the
      // name now.
      RotatingFileWriter next(log, 100, kMaxBackups, kMaxAge, clock_.Fn());
      ASSERT_TRUE(next.WriteLine("after a restart\n"));
      EXPECT_EQ(ReadFile(log), "after a restart\n");
    }
  }
}

TEST_F(RotatingWriterTest, RenamedDirectoryKeepsTheLines) {
  const std::string dir = dir_ / "logs";
  RotatingFileWriter w(dir + "/hwd.log", 100, kMaxBackups, kMaxAge, clock_.Fn());
  ASSERT_TRUE(w.WriteLine("first\n"));
  std::filesystem::rename(dir, dir_ / "logs.old");
  // The writer looks up the log relative to its directory handle, which follows the rename, so it
  // still finds its own file there and has no reason to reopen.
  ASSERT_TRUE(w.WriteLine("second\n"));
  EXPECT_EQ(ReadFile(dir_ / "logs.old/hwd.log"), "first\nsecond\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A link, a FIFO or a directory where the log belongs fails each line; the
// link's target is never touched, and nothing hangs.
TEST_F(RotatingWriterTest, NonRegularLogPathFailsLinesWithoutFollowingOrBlocking) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir)> plant;
    const char* error;
  } cases[] = {
      {"link to a file", [](const TempDir& dir) { std::filesystem::create_symlink(dir / "target", dir / "hwd.log"); },
       "not a regular file"},
      {"dangling link", [](const TempDir& dir) { std::filesystem::create_symlink(dir / "absent", dir / "hwd.log"); },
       "not a regular file"},
      {"fifo", [](const TempDir& dir) { ASSERT_EQ(::mkfifo((dir / "hwd.log").c_str(), 0644), 0); },
       "not a regular file"},
      {"directory", [](const TempDir& dir) { std::filesystem::create_directory(dir / "hwd.log"); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "target", "keep\n");
    c.plant(dir);
    const std::string log = dir / "hwd.log";
    RotatingFileWriter w(log, 10, kMaxBackups, kMaxAge, clock_.Fn());
    for (int i = 0; i < 2; ++i) {
      auto ok = w.WriteLine("line\n");
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().Text(), EndsWith(c.error));
    }
    EXPECT_EQ(ReadFile(dir / "target"), "keep\n");
    // An open that followed the dangling link while creating would have made this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    // Removed again, the log comes back at the next line.
    std::filesystem::remove(log);
    // The removal took the link itself, not its target. The directory is still the one the writer
    // opened, so a plain new file can be created in it.
    ASSERT_TRUE(w.WriteLine("back\n"));
    EXPECT_EQ(ReadFile(log), "back\n");
  }
}

// A link planted in place of the log while it is open is not written through
// either: it counts as a replaced file.
TEST_F(RotatingWriterTest, LinkPlantedWhileOpenIsNotFollowed) {
  auto w = Writer(100);
  ASSERT_TRUE(w->WriteLine("one\n"));
  WriteFile(dir_ / "target", "keep\n");
  std::filesystem::remove(log_);
  std::filesystem::create_symlink(dir_ / "target", log_);
  // The path is examined without following links, so the link's own inode differs from the open
  // file's; the reopen then refuses the link and the line fails.
  ASSERT_FALSE(w->WriteLine("two\n"));
  EXPECT_EQ(ReadFile(dir_ / "target"), "keep\n");
}

// RLIMIT_FSIZE makes the kernel accept only part of a line: the fragment is
// cut off again, and once there is room the next line starts a line.
TEST_F(RotatingWriterTest, PartialWriteIsUndoneSoOnlyWholeLinesRemain) {
  struct sigaction ignore {
  }, old{};
  // By default this signal ends the process; ignored, it lets write fail with an error the writer
  // can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto w = Writer(1000);
  ASSERT_TRUE(w->WriteLine("0123456789\n"));
  rlimit small = saved;
  // Lowers the soft limit alone, so the saved value can be restored without privileges. The file
  // already holds 11 bytes, which leaves room for 5.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto ok = w->WriteLine("abcdefghij\n");  // 5 bytes fit, 6 do not
  // The limit and the signal setting apply to the whole process, so both are restored before the
  // result is checked: a failed ASSERT leaves the test at once.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "write " + log_ + ": file too large");
  EXPECT_EQ(ReadFile(log_), "0123456789\n");
  ASSERT_TRUE(w->WriteLine("next\n"));
  EXPECT_EQ(ReadFile(log_), "0123456789\nnext\n");
}

// Names from a clock that was once ahead count as the oldest: the fresh
// rotation survives the clean-up it triggers, and at most three are kept.
TEST_F(RotatingWriterTest, FutureNamedRotatedFilesGoFirst) {
  RotatingFileWriter namer(log_, 100, kMaxBackups, kMaxAge, clock_.Fn());
  const auto now = testing::March9();
  const std::string future1 = namer.BackupName(now + 300 * kDay);
  const std::string future2 = namer.BackupName(now + 301 * kDay);
  const std::string past = namer.BackupName(now - kDay);
  // Three rotated files are already the allowed number, so the first open deletes none and the
  // next rotation has to push one out.
  for (const auto& n : {future1, future2, past}) WriteFile(dir_ / n, n);
  auto w = Writer(10);
  ASSERT_TRUE(w->WriteLine(std::string(10, 'a')));
  ASSERT_TRUE(w->WriteLine(std::string(10, 'b')));  // rotates "a..." away now
  ASSERT_TRUE(w->WaitCleanupIdle(kLongWait));
  const std::string fresh = namer.BackupName(now);
  EXPECT_EQ(ReadFile(dir_ / fresh), std::string(10, 'a'));
  auto names = [this] {
    const auto b = Backups();
    return std::set<std::string>(b.begin(), b.end());
  };
  // In clean-up order the names run future1, future2, past, fresh. Four are one too many, so
  // future1 goes, although by its date alone it would be among the newest.
  EXPECT_EQ(names(), (std::set<std::string>{fresh, past, future2})) << "the older future name goes first";

  // Two more rotations: both future names are gone before any sound one.
  clock_.Advance(seconds(1));
  // Moves the "b" file aside under the advanced time; future2 is now the first in line and goes.
  ASSERT_TRUE(w->WriteLine(std::string(10, 'c')));
  ASSERT_TRUE(w->WaitCleanupIdle(kLongWait));
  const std::string fresh2 = namer.BackupName(now + seconds(1));
  EXPECT_EQ(names(), (std::set<std::string>{fresh2, fresh, past}));
}

// The descriptor that /proc/self/fd shows for `path`, or -1.
int FdOf(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The kernel shows resolved absolute paths, so `path` must be one as well. A descriptor closed
    // since it was listed gives an error and an empty path here, which matches nothing, instead of
    // an exception.
    if (std::filesystem::read_symlink(e.path(), ec).string() == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(RotatingWriterTest, LogFileDescriptorIsHighAndCloseOnExec) {
  auto w = Writer(20);
  ASSERT_TRUE(w->WriteLine(kLine));
  ASSERT_TRUE(w->WriteLine(kLine));
  ASSERT_TRUE(w->WriteLine(kLine));  // rotated: a second open
  // The link shows a moved file under its new name, so a match on the log's own path is the
  // descriptor opened after the rotation.
  const int fd = FdOf(log_);
  ASSERT_NE(fd, -1);
  EXPECT_GE(fd, fd::kMinOwnFd);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(RotatingWriterTest, ConcurrentWritersKeepLinesWholeAndFilesWithinTheLimit) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // Both limits are off, since a deleted file would take its lines out of the count below.
    auto w = Writer(64, 0, seconds(0));
    // Declared after the writer, so at the end of the block the threads are joined before the
    // writer they use is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          // Each line has 13 bytes, so four fit (52) and a fifth would make 65, over the limit of
          // 64. The files thus rotate constantly, and with the clock standing still each rotation
          // also has to find a name not yet taken.
          EXPECT_TRUE(w->WriteLine(fmt::format("t{} line {:04}\n", t, i)));
        }
      });
    }
  }
  std::size_t lines = 0;
  for (const auto& n : dir_.Names()) {
    const std::string content = ReadFile(dir_ / n);
    EXPECT_LE(content.size(), 64u) << n;
    // A file ending inside a line would mean that a rotation or another thread's write had split
    // it.
    EXPECT_TRUE(content.empty() || content.back() == '\n') << n;
    for (char c : content) lines += c == '\n' ? 1 : 0;
  }
  // 4 * 200 = 800 newlines across the active and all rotated files: a rotated file overwritten by
  // a later one would lower the count.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tessaryn::logformat
