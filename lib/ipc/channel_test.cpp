/*
 * Checks the framing functions and the pipe channel separately. The framing tests run against an
 * in-memory channel that notes the size of each call, which makes the chunking visible; the others
 * use real pipes and look at descriptor numbers and flags with fcntl to see who owns, closes or
 * changes them. Where a transfer has to wait, a second thread plays the peer, and it is started
 * before the call that depends on it.
 */
#include "lib/ipc/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/testing/frame.h"

namespace tessaryn::ipc {
namespace {

using ::testing::ElementsAre;

// Records the size of every read and write; reads come from `input`.
class RecordingChannel : public Channel {
 public:
  errs::Status Close() override { return {}; }
  std::string Name() const override { return "recording"; }
  errs::Result<std::size_t> PlatformRead(std::span<std::uint8_t> buf) override {
    // Noted before the end check, so a read that meets the end of the input is recorded as well.
    readSizes.push_back(buf.size());
    if (pos == input.size()) return errs::Fail(errs::EOFError());
    // Gives fewer bytes than asked for when the input runs low, which is how a caller gets to see
    // a short read.
    const std::size_t n = std::min(buf.size(), input.size() - pos);
    std::memcpy(buf.data(), input.data() + pos, n);
    pos += n;
    return n;
  }
  errs::Result<std::size_t> PlatformWrite(std::span<const std::uint8_t> buf) override {
    writeSizes.push_back(buf.size());
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  errs::Result<std::vector<int>> RemoteHandle() const override { return std::vector<int>{}; }

  std::string input;
  std::size_t pos = 0;
  std::vector<std::size_t> readSizes;
  std::vector<std::size_t> writeSizes;
  std::string written;
};

// Both ends are separate File objects, so a test can move one into a channel and keep the other as
// the peer. The check is an EXPECT because a fatal assertion cannot be used in a constructor.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = File(fds[0], "r");
    write = File(fds[1], "w");
  }
  File read;
  File write;
};

// F_GETFD fails on a number that is not open. The answer is about the number alone: if another
// file took it meanwhile, it would count as open.
bool FdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ChannelTest, WriteChannelChunksPayloadAndBuildsHeader) {
  struct Case {
    std::size_t payloadSize;
    std::vector<std::size_t> writes;
  };
  // A header is 8 bytes and a chunk 1024. So 3000 bytes go out as 8 + 1024 = 1032, then 1024, then
  // the remaining 952; 1024 and 1025 lie on either side of the one-write limit, and 0 sends the
  // bare header.
  const Case cases[] = {
      // The header rides with the first chunk: an ordinary frame is one write.
      {3000, {1032, 1024, 952}}, {1024, {1032}}, {1025, {1032, 1}}, {25, {33}}, {0, {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadSize);
    RecordingChannel ch;
    std::vector<std::uint8_t> payload(c.payloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, kMessageHeaderSize> header;
    // Starts from a non-zero pattern, so the zero expected in byte 7 proves that the header buffer
    // was cleared.
    header.fill(0xAA);
    auto n = writeChannel(ch, header, payload, payload.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.payloadSize);
    EXPECT_EQ(ch.writeSizes, c.writes);
    ASSERT_EQ(ch.written.size(), 8 + c.payloadSize);
    EXPECT_EQ(testing::LoadLE(ch.written, 0, 4), 8 + c.payloadSize);
    EXPECT_EQ(testing::LoadLE(ch.written, 4, 2), 8u);
    EXPECT_EQ(ch.written[6], 1);
    EXPECT_EQ(ch.written[7], 0);
    EXPECT_EQ(ch.written.substr(8), std::string(payload.begin(), payload.end()));
  }
}

TEST(ChannelTest, ReadChannelChunksAndRejectsShortBuffer) {
  RecordingChannel ch;
  ch.input.assign(3000, 'x');
  std::vector<std::uint8_t> buf(3000, 0);
  auto n = readChannel(ch, buf, 3000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3000u);
  EXPECT_THAT(ch.readSizes, ElementsAre(1024, 1024, 952));
  EXPECT_EQ(buf[2999], 'x');

  // One more than the buffer holds: refused by the size check, before the channel is asked for
  // anything.
  auto tooMany = readChannel(ch, buf, 3001);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "readChannel buf not correct");

  std::array<std::uint8_t, kMessageHeaderSize> header{};
  auto badWrite = writeChannel(ch, header, std::span<const std::uint8_t>(buf).first(10), 11);
  ASSERT_FALSE(badWrite);
  EXPECT_EQ(badWrite.error().Text(), "writeChannel payload_size not correct");
}

TEST(ChannelTest, ReadChannelDropsPartialReadOnEndOfStream) {
  RecordingChannel ch;
  ch.input = "abcde";
  std::array<std::uint8_t, kMessageHeaderSize> header{};
  // The first read yields 5 of the 8 bytes, the second finds the input used up. The caller gets
  // the plain end-of-stream error and no partial count.
  auto n = readChannel(ch, header, kMessageHeaderSize);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errs::EOFError()));
  EXPECT_EQ(n.error().Text(), "EOF");
}

TEST(ChannelTest, ChannelWithoutHandleMakesTwoPipes) {
  auto ch = createChannel(std::nullopt);
  ASSERT_TRUE(ch);
  Channel& c = **ch;
  EXPECT_EQ(c.Name(), "pipe");
  auto remote = c.RemoteHandle();
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 2u);
  for (int fd : *remote) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  const std::string out = "to the peer";
  // The first remote number is the peer's read end and the second its write end, so each direction
  // is checked through the end that the peer would use.
  ASSERT_TRUE(c.PlatformWrite(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())));
  EXPECT_EQ(testing::ReadFd((*remote)[0], out.size()), out);

  const std::string in = "from the peer";
  ASSERT_TRUE(testing::WriteFd((*remote)[1], in));
  std::vector<std::uint8_t> buf(in.size());
  auto n = readChannel(c, buf, buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), in);

  EXPECT_TRUE(c.Close());
  for (int fd : *remote) EXPECT_FALSE(FdOpen(fd));
  auto afterClose = c.PlatformRead(buf);
  ASSERT_FALSE(afterClose);
  // A closed channel must differ from a peer that hung up: the read is refused before it reaches
  // the descriptor, with an error other than end of stream.
  EXPECT_FALSE(afterClose.error().Is(errs::EOFError()));
}

TEST(ChannelTest, HandleMustHoldTwoFiles) {
  for (std::size_t count : {0u, 1u, 3u}) {
    SCOPED_TRACE(count);
    Handle h;
    // Duplicates of standard error give each File an open number of its own to own, so that
    // standard error itself stays out of it.
    for (std::size_t i = 0; i < count; ++i) h.push_back(File(::dup(2), "dup"));
    auto ch = createChannel(std::move(h));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().Text(), "handle not support");
  }
}

TEST(ChannelTest, ChannelFromTwoFilesOwnsAndClosesThem) {
  Pipe in;
  Pipe out;
  // The numbers are noted before the moves, because afterwards the channel owns the files and does
  // not report them in RemoteHandle.
  const int readerFd = in.read.Fd();
  const int writerFd = out.write.Fd();
  Handle h;
  h.push_back(std::move(in.read));
  h.push_back(std::move(out.write));
  auto ch = createChannel(std::move(h));
  ASSERT_TRUE(ch);
  auto remote = (*ch)->RemoteHandle();
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->empty());
  EXPECT_TRUE((*ch)->Close());
  EXPECT_FALSE(FdOpen(readerFd));
  EXPECT_FALSE(FdOpen(writerFd));

  // A close that fails is ignored.
  Handle bogus;
  // Numbers far above those this test opens, so that closing them fails; PipeChannel::Close still
  // reports success.
  bogus.push_back(File(1 << 20, "bogus-r"));
  bogus.push_back(File((1 << 20) + 1, "bogus-w"));
  auto ch2 = createChannel(std::move(bogus));
  ASSERT_TRUE(ch2);
  EXPECT_TRUE((*ch2)->Close());
}

TEST(ChannelTest, EndOfStreamIsItsOwnError) {
  Pipe in;
  Pipe out;
  Handle h;
  h.push_back(std::move(in.read));
  h.push_back(std::move(out.write));
  auto ch = createChannel(std::move(h));
  ASSERT_TRUE(ch);
  // This is the pipe's only write end, so the read below returns at once instead of waiting for
  // data.
  in.write.Close();
  std::array<std::uint8_t, 4> buf{};
  auto r = (*ch)->PlatformRead(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errs::EOFError()));
}

TEST(ChannelTest, WriteToClosedReaderFailsAndProcessGoesOn) {
  // By default SIGPIPE would end the test process at the write; ignored, it lets the write fail
  // with an error that can be checked.
  std::signal(SIGPIPE, SIG_IGN);
  auto ch = createChannel(std::nullopt);
  ASSERT_TRUE(ch);
  auto remote = (*ch)->RemoteHandle();
  ASSERT_TRUE(remote);
  // Drop the peer's read end by putting another file on its number: the
  // channel's File stays the one owner of that number.
  Pipe other;
  // dup2 closes what was open on the target number, here the last read end of the channel's
  // outgoing pipe, so the next write finds no reader.
  ASSERT_EQ(::dup2(other.read.Fd(), (*remote)[0]), (*remote)[0]);
  std::array<std::uint8_t, 4> buf{1, 2, 3, 4};
  auto r = (*ch)->PlatformWrite(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write |1: broken pipe");
}

TEST(ChannelTest, NonBlockingFilesWaitInsteadOfFailing) {
  Pipe in;
  Pipe out;
  ASSERT_EQ(::fcntl(in.read.Fd(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(out.write.Fd(), F_SETFL, O_NONBLOCK), 0);
  const int readerFd = in.read.Fd();
  const int writerFd = out.write.Fd();
  Handle h;
  h.push_back(std::move(in.read));
  h.push_back(std::move(out.write));
  auto ch = createChannel(std::move(h));
  ASSERT_TRUE(ch);

  // A reader that waits for data written later, by another thread.
  std::jthread writer([&] { EXPECT_TRUE(testing::WriteFd(in.write.Fd(), "late")); });
  std::array<std::uint8_t, 4> buf{};
  auto r = readChannel(**ch, buf, buf.size());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "late");

  // A write larger than the pipe completes once the peer drains it.
  std::vector<std::uint8_t> big(1 << 20, 7);
  // A megabyte is more than a pipe holds by default, so the write below has to wait for room;
  // without a drainer already running it would never finish.
  std::jthread drainer([&] { EXPECT_TRUE(testing::ReadFd(out.read.Fd(), big.size())); });
  auto w = (*ch)->PlatformWrite(big);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, big.size());

  // The shared file flags are left as the peer set them.
  EXPECT_TRUE(::fcntl(readerFd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(writerFd, F_GETFL) & O_NONBLOCK);
}

TEST(ChannelTest, ZeroBufClearsEveryByte) {
  std::array<std::uint8_t, 16> buf;
  // All bits set beforehand, so a byte that was left out would show.
  buf.fill(0xFF);
  zeroBuf(buf);
  for (auto b : buf) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tessaryn::ipc
