/*
 * Runs the descriptor functions against real kernel objects: files, links and FIFOs in a temporary
 * directory, pipes, /dev/null and /dev/full. Many checks compare the whole error text, so they
 * depend on the platform's wording. Where a pipe would fill up, a second thread drains it; the
 * main thread writes, closes the write end and only then joins.
 */
#include "lib/fd/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fd/testing/temp_dir.h"

namespace tessaryn::fd {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// A failed open comes back as "<error text>", so a comparison shows the cause and a missing file
// differs from an empty one. Reads at most 4096 bytes.
std::string ReadFile(const std::string& path) {
  auto f = Open(path, O_RDONLY, 0);
  if (!f) return "<" + f.error().Text() + ">";
  std::string out(4096, '\0');
  auto n = ReadFull(f->Get(), out.data(), out.size());
  out.resize(n ? *n : 0);
  return out;
}

// `fd` must be open: for a bad one fcntl returns -1, which has the FD_CLOEXEC bit set too.
bool IsCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(OpenTest, RefusesLinksFifosAndDirectoriesWhereAsked) {
  TempDir dir;
  ASSERT_EQ(::close(::creat((dir / "target").c_str(), 0644)), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  constexpr OpenOptions kSafe{.noFollow = true, .nonBlocking = true, .regularOnly = true};
  // `error` holds only the end of the text; the loop puts "open <path>: " in front. On Linux a
  // FIFO opened O_RDWR needs no other end, so it opens and is refused by the file type check. The
  // directory row with O_RDONLY gets that far as well, while with O_WRONLY the kernel refuses it
  // during the open.
  struct Case {
    const char* name;
    int flags;
    OpenOptions options;
    const char* error;  // nullptr: opens
  } cases[] = {
      {"target", O_WRONLY | O_APPEND, kSafe, nullptr},
      {"missing", O_WRONLY | O_CREAT, kSafe, nullptr},
      {"link", O_WRONLY | O_APPEND, {}, nullptr},
      {"link", O_WRONLY | O_APPEND, kSafe, "too many levels of symbolic links"},
      // No reader: a non-blocking open for writing fails at once instead of hanging.
      {"fifo", O_WRONLY | O_APPEND, kSafe, "no such device or address"},
      {"fifo", O_RDWR | O_APPEND, kSafe, "not a regular file"},
      {"sub", O_RDONLY, kSafe, "not a regular file"},
      {"sub", O_WRONLY, kSafe, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    auto f = Open(dir / c.name, c.flags, 0644, c.options);
    if (c.error == nullptr) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_GE(f->Get(), kMinOwnFd);
      EXPECT_TRUE(IsCloexec(f->Get()));
      EXPECT_EQ(::fcntl(f->Get(), F_GETFL) & O_NONBLOCK, 0) << "writes must block";
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), "open " + (dir / c.name) + ": " + c.error);
      // The fixed error must be found in the type check rows and must not match where the kernel
      // refused the open.
      EXPECT_EQ(f.error().Is(ErrNotRegular()), std::string_view(c.error) == "not a regular file");
    }
  }
  // The rows open the file but write nothing, so it must still exist and be empty.
  EXPECT_EQ(ReadFile(dir / "target"), "");
}

TEST(OpenTest, AtDirectoryHandleNamesThePathInErrors) {
  TempDir dir;
  auto d = Open(dir.Path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(d) << d.error().Text();
  auto f = OpenAt(d->Get(), "a.log", O_WRONLY | O_CREAT | O_APPEND, 0600, {.noFollow = true, .regularOnly = true},
                  "shown/a.log");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE(WriteAll(f->Get(), "x\n"));
  EXPECT_EQ(ReadFile(dir / "a.log"), "x\n");
  // The link points to a file that exists, so the failure below comes from noFollow and not from a
  // dangling link.
  ASSERT_EQ(::symlink("a.log", (dir / "l.log").c_str()), 0);
  auto l = OpenAt(d->Get(), "l.log", O_WRONLY | O_APPEND, 0, {.noFollow = true}, "shown/l.log");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "open shown/l.log: too many levels of symbolic links");
}

TEST(MoveHighTest, MovesAboveReservedNumbersAndClosesTheOriginal) {
  const int low = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(low, 0);
  // The kernel hands out the lowest free number, so this needs a free one below 10 in the test
  // process.
  ASSERT_LT(low, kMinOwnFd);
  auto high = MoveHigh(UniqueFd(low));
  ASSERT_TRUE(high) << high.error().Text();
  EXPECT_GE(high->Get(), kMinOwnFd);
  // The original lacked the flag, so it must come from the duplication.
  EXPECT_TRUE(IsCloexec(high->Get()));
  EXPECT_EQ(::fcntl(low, F_GETFD), -1) << "the original must be closed";
  // fcntl refuses -1, and the UniqueFd holding it has nothing to close.
  auto bad = MoveHigh(UniqueFd(-1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "fcntl: bad file descriptor");
}

TEST(UniqueFdTest, ClosesOnceAcrossMovesAndResets) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.Valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.Get(), raw);
  auto& alias = b;
  b = std::move(alias);
  EXPECT_EQ(b.Get(), raw) << "self-move keeps the descriptor";
  b.Reset();
  // fcntl fails on a number that is no longer open, which shows that Reset closed it. `a` holds -1
  // since the move, so its destructor leaves the number alone.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(WriteAllTest, CompletesLargeWritesAndCountsOnFailure) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  const std::string big(1 << 20, 'z');  // far beyond a pipe's buffer: many short writes
  std::string got;
  // The reader has to run during the write: with nobody draining the pipe, a blocking WriteAll of
  // 1 MiB would never return. `got` belongs to this thread until the join.
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      auto n = ReadFull(rd.Get(), buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
  });
  std::size_t written = 0;
  ASSERT_TRUE(WriteAll(wr.Get(), big, &written));
  EXPECT_EQ(written, big.size());
  // The reader sees end of stream only once the write end is closed, so joining first would hang.
  // The data is exactly 128 chunks of 8192 bytes, and the next read returns 0.
  wr.Reset();
  reader.join();
  EXPECT_EQ(got, big);

  auto full = Open("/dev/full", O_WRONLY, 0);
  ASSERT_TRUE(full) << full.error().Text();
  // A start value other than 0 shows that WriteAll stores the count on failure too. Each write to
  // /dev/full fails with ENOSPC, so that count is 0.
  written = 99;
  auto s = WriteAll(full->Get(), "line\n", &written);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "write: no space left on device");
  EXPECT_EQ(written, 0u);
}

TEST(ReadFullTest, StopsAtEndOfStream) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ASSERT_TRUE(WriteAll(wr.Get(), "abc"));
  // Without this ReadFull would block, waiting for the other 5 of its 8 bytes.
  wr.Reset();
  char buf[8];
  auto n = ReadFull(rd.Get(), buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto bad = ReadFull(-1, buf, sizeof buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "read: bad file descriptor");
}

// A descriptor handed over in non-blocking mode: kFail reports EAGAIN with
// the shown path, kWait finishes the transfer once the other end moves.
TEST(NotReadyTest, NonBlockingPipeFailsOrWaits) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  char buf[8];
  // The write end is still open, so the empty pipe gives EAGAIN and not end of stream.
  auto empty = ReadSome(rd.Get(), buf, sizeof buf, "|0");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "read |0: resource temporarily unavailable");

  const std::string big(1 << 20, 'z');  // beyond a pipe's buffer
  std::size_t written = 0;
  // Nobody reads yet, so the pipe fills and the write stops partway; `written` keeps how far it
  // got.
  auto full = WriteAll(wr.Get(), big, &written, "|1");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "write |1: resource temporarily unavailable");
  EXPECT_LT(written, big.size());

  std::string got;
  std::thread reader([&] {
    char chunk[8192];
    for (;;) {
      // O_NONBLOCK is set on both ends, so the reader needs kWait too, or it would quit the first
      // time the pipe is empty.
      auto n = ReadSome(rd.Get(), chunk, sizeof chunk, "|0", NotReady::kWait);
      if (!n || *n == 0) return;
      got.append(chunk, *n);
    }
  });
  // Resumes at the first byte the failed attempt did not write. The bytes already in the pipe come
  // out first, so `got` equals `big` only if none is lost or sent twice.
  EXPECT_TRUE(WriteAll(wr.Get(), std::string_view(big).substr(written), nullptr, "|1", NotReady::kWait));
  wr.Reset();
  reader.join();
  EXPECT_EQ(got, big);
}

TEST(DirectoryOpsTest, RenameAndUnlinkActOnLinksNotTargets) {
  TempDir dir;
  ASSERT_EQ(::close(::creat((dir / "target").c_str(), 0644)), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  auto d = Open(dir.Path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(d) << d.error().Text();

  ASSERT_TRUE(RenameAt(d->Get(), "link", "moved"));
  struct stat st {};
  // lstat describes the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(::lstat((dir / "moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself moves";
  ASSERT_TRUE(UnlinkAt(d->Get(), "moved"));
  EXPECT_TRUE(std::filesystem::exists(dir / "target")) << "the target stays";

  auto missing = RenameAt(d->Get(), "nothing", "else");
  ASSERT_FALSE(missing);
  // No shownDir was given, so the names appear without a directory.
  EXPECT_EQ(missing.error().Text(), "rename nothing else: no such file or directory");
  // Linux answers EISDIR when unlinkat is called on a directory without AT_REMOVEDIR.
  auto subdir = UnlinkAt(d->Get(), "sub");
  ASSERT_FALSE(subdir);
  EXPECT_THAT(subdir.error().Text(), HasSubstr("remove sub: is a directory"));
}

}  // namespace
}  // namespace tessaryn::fd
