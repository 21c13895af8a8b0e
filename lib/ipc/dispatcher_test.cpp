/*
 * Exercises the dispatcher at two levels. The receive-loop tests run ChannelReadRoutine on the
 * test thread over a scripted channel with no event tasks, then drain the inbound queues to see
 * what was kept; the send test binds a channel whose writes are held, so the outbound queue can be
 * looked at while the write task is stuck. The fixture tests build a whole node on two pipe pairs
 * and act as its parent. Diagnostics usually go to a line collector, and tests wait on its
 * condition variable or a handler's instead of sleeping. Collectors and bound channels must
 * outlive the tasks, so they are declared before the dispatcher or node.
 */
#include "lib/ipc/dispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/node.h"
#include "lib/ipc/testing/dispatcher_peer.h"
#include "lib/ipc/testing/frame.h"
#include "lib/sync/mutex.h"

namespace tessaryn::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Upper bound for the waits below. A wait returns as soon as its condition holds, so the length
// costs time only when a test is failing, and leaves room for a slow machine.
constexpr auto kWait = 30s;
// These lines are compared whole, so the double space before the dash is part of the expected
// text.
constexpr std::string_view kReadStopped = "<ipc>ChannelReadRoutine  - stopped";
constexpr std::string_view kEventStopped = "<ipc>DispatcherEventRoutine  - stopped";
constexpr std::string_view kWriteStopped = "<ipc>DispatcherWriteRoutine  - stopped";

// Collects diagnostic lines from any thread.
class Lines {
 public:
  // The returned sink keeps a pointer to this object and is called from the dispatcher's threads,
  // so the collector has to live until those tasks are joined. The line is copied because the view
  // points at a string local to Dispatcher::plain.
  PlainSink Sink() {
    return [this](std::string_view line) {
      sync::MutexLock lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Counts over the whole history, since lines are never removed: one printed before the call
  // satisfies the wait. `count` is therefore a total, and waiting for a second occurrence means
  // asking for 2, not for 1 again.
  [[nodiscard]] bool WaitFor(std::string_view line, std::size_t count = 1) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait,
                        [&]() REQUIRES(mu_) { return std::ranges::count(lines_, line) >= std::ptrdiff_t(count); });
  }
  // For lines whose tail is not fixed by the test, such as the detail a JSON parse failure adds
  // after its prefix.
  [[nodiscard]] bool WaitForPrefix(std::string_view prefix) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait, [&]() REQUIRES(mu_) {
      return std::ranges::any_of(lines_, [&](auto& l) { return l.starts_with(prefix); });
    });
  }
  // A copy as of now; a task still running may add lines afterwards. A test that compares the full
  // list first waits for the last line it expects, closes the dispatcher, or ran the receive loop
  // on its own thread.
  std::vector<std::string> Snapshot() {
    sync::MutexLock lock(mu_);
    return lines_;
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Records the events it is given; optionally returns a reply.
class RecordingProc : public EventProc {
 public:
  errs::Result<std::optional<DataJsonReply>> OnEventIPCJson(Node&, DataJson event) override {
    sync::MutexLock lock(mu_);
    json_.push_back(std::move(event));
    cv_.notify_all();
    // A real reply instead of nullopt: HandlerReplyProducesNoFrame relies on it, because a handler
    // that returned nothing could not show whether replies are sent.
    return DataJsonReply{Event_ChildToParent_Heartbeat, DataJson_Empty{}};
  }
  errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(Node&, std::uint16_t eventType,
                                                             std::span<const std::uint8_t> data) override {
    sync::MutexLock lock(mu_);
    // The bytes are copied into a string because `data` lies in the event's payload buffer, which
    // goes back to the dispatcher once the event is recycled.
    protobuf_.emplace_back(eventType, std::string(data.begin(), data.end()));
    cv_.notify_all();
    return std::vector<std::uint8_t>{1, 2, 3};
  }
  // Accepts more than `n` events, so it proves arrival, not an exact count. Tests that care about
  // extra events check the size of Json() afterwards.
  [[nodiscard]] bool WaitJson(std::size_t n) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait, [&]() REQUIRES(mu_) { return json_.size() >= n; });
  }
  [[nodiscard]] bool WaitProtobuf(std::size_t n) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait, [&]() REQUIRES(mu_) { return protobuf_.size() >= n; });
  }
  std::vector<DataJson> Json() {
    sync::MutexLock lock(mu_);
    return json_;
  }
  std::vector<std::pair<std::uint16_t, std::string>> Protobuf() {
    sync::MutexLock lock(mu_);
    return protobuf_;
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<DataJson> json_ GUARDED_BY(mu_);
  std::vector<std::pair<std::uint16_t, std::string>> protobuf_ GUARDED_BY(mu_);
};

// Reads from a script, then reports end of stream or a fixed error forever.
class ScriptChannel : public Channel {
 public:
  explicit ScriptChannel(std::string input) : input_(std::move(input)) {}
  errs::Status Close() override { return {}; }
  std::string Name() const override { return "script"; }
  // Gives at most what is left, so a read can come back short: with 5 header bytes remaining, a
  // larger buffer gets 5 and the next call reports the end. Once the script is used up each call
  // fails the same way, which is what lets a test see a loop that keeps retrying.
  errs::Result<std::size_t> PlatformRead(std::span<std::uint8_t> buf) override {
    ++reads;
    if (pos_ == input_.size()) {
      if (failWith) return errs::Fail(*failWith);
      return errs::Fail(errs::EOFError());
    }
    const std::size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  errs::Result<std::size_t> PlatformWrite(std::span<const std::uint8_t> buf) override { return buf.size(); }
  errs::Result<std::vector<int>> RemoteHandle() const override { return std::vector<int>{}; }

  std::optional<errs::Error> failWith;
  // Counts failed reads as well as successful ones. A plain int is enough because the receive loop
  // using this channel runs on the test thread.
  int reads = 0;

 private:
  std::string input_;
  std::size_t pos_ = 0;
};

// Holds every write until opened; records the frames written.
class GatedChannel : public Channel {
 public:
  errs::Status Close() override { return {}; }
  std::string Name() const override { return "gated"; }
  errs::Result<std::size_t> PlatformRead(std::span<std::uint8_t>) override { return errs::Fail(errs::EOFError()); }
  errs::Result<std::size_t> PlatformWrite(std::span<const std::uint8_t> buf) override {
    sync::MutexLock lock(mu_);
    // Counted before the wait, so WaitWritesStarted can report a write that is still held.
    // Counting after it would leave the test no way to know the write task is stuck here.
    ++writesStarted_;
    cv_.notify_all();
    // The wait gives up the lock, so the test can still call Open and the Wait methods while a
    // write is held. `open_` is not reset, so later writes pass straight through.
    cv_.wait(lock, [&]() REQUIRES(mu_) { return open_; });
    written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    cv_.notify_all();
    return buf.size();
  }
  errs::Result<std::vector<int>> RemoteHandle() const override { return std::vector<int>{}; }

  void Open() {
    sync::MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool WaitWritesStarted(int n) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait, [&]() REQUIRES(mu_) { return writesStarted_ >= n; });
  }
  [[nodiscard]] bool WaitWritten(std::size_t bytes) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait, [&]() REQUIRES(mu_) { return written_.size() >= bytes; });
  }
  // Sequence numbers of the frames written so far.
  std::vector<std::uint64_t> Sequence() {
    sync::MutexLock lock(mu_);
    std::vector<std::uint64_t> out;
    // A frame starts with its total size in 4 bytes and has its sequence number at offset 8, so 16
    // bytes must be present before both can be read; a shorter tail is left out. The total
    // includes the 8-byte frame header, so a frame without data advances `at` by 8 + 24 = 32.
    for (std::size_t at = 0; at + 16 <= written_.size();) {
      const auto total = testing::LoadLE(written_, at, 4);
      out.push_back(testing::LoadLE(written_, at + 8, 8));
      at += total;
    }
    return out;
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int writesStarted_ GUARDED_BY(mu_) = 0;
  std::string written_ GUARDED_BY(mu_);
};

// The encoded frame is 8 bytes of frame header, 24 of event header and then the data: Frame(1,
// "{}") is 34 bytes. The number defaults to 1, so tests that look at the order of events pass
// their own.
std::string Frame(std::uint16_t eventType, std::string_view data, std::uint16_t dataType = DataTypeJson,
                  std::uint64_t seq = 1) {
  return testing::EncodeFrame(seq, dataType, eventType, data);
}

// The frame header alone, with the sizes and version given by the caller, so a test can state
// values that a well-formed frame would not carry.
std::string Header(std::uint32_t total, std::uint16_t headerSize, std::uint8_t version) {
  return testing::EncodeHeader(total, headerSize, version);
}

std::string DataOf(const Event& e) { return std::string(e.data.begin(), e.data.end()); }

// Where a bad frame can be skipped, the good one follows it: the loop must drop exactly the bad
// bytes, or the good frame is misread and the event count is wrong. Where the stream is cut short,
// the good frame comes first, as nothing can be read after the cut.
TEST(ReceiveLoopTest, FramesHeadersAndEndOfStream) {
  const std::string good = Frame(2, R"({"Placeholder":0})");
  // 8 + 24 + 17 bytes of JSON. The cut at 28 below depends on this size: it leaves the 8 header
  // bytes and 20 of the 41 payload bytes.
  ASSERT_EQ(good.size(), 49u);
  const std::string big(kMaxPayloadSize + 1, 'z');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    std::size_t events;
  };
  const std::string stopped(kReadStopped);
  // A refused header costs just its own 8 bytes, so `good` directly follows it with no payload
  // between. The end of the stream prints nothing when it falls in a header, even after 5 of its
  // bytes, but is an error inside a payload. An oversized payload is read and dropped in full, so
  // its case has to supply all 16777217 bytes.
  const Case cases[] = {
      {"one frame", good, {stopped}, 1},
      {"payload of 24 bytes dropped silently", Frame(2, "") + good, {stopped}, 1},
      {"total size 8", Header(8, 8, 1) + good, {"<ipc>ReadRoutine Msg header format err: 8 8 1", stopped}, 1},
      {"header size 16", Header(40, 16, 1) + good, {"<ipc>ReadRoutine Msg header format err: 40 16 1", stopped}, 1},
      {"version 2", Header(49, 8, 2) + good, {"<ipc>ReadRoutine Msg header version err: 2", stopped}, 1},
      {"end of stream after 5 header bytes", good + good.substr(0, 5), {stopped}, 1},
      {"end of stream inside a payload",
       good + good.substr(0, 28),
       {"<ipc>ReadRoutine readPayload err: EOF", stopped},
       1},
      {"unknown data type", Frame(2, "{}", 3) + good, {"<ipc>ChannelReadCallback unknown data type: 3", stopped}, 1},
      {"payload above the limit discarded",
       Header(static_cast<std::uint32_t>(kMaxPayloadSize + 1 + 8), 8, 1) + big + good,
       {"<ipc>ReadRoutine payload too large, discarded: 16777217", stopped},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // With no event tasks, received events stay in their queues until Drain takes them. The write
    // task still runs, but its stop line appears only when `d` is destroyed, after the snapshot
    // below.
    Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, 0, lines.Sink());
    ScriptChannel ch(c.input);
    d.ChannelReadRoutine(ch, std::stop_token{});
    EXPECT_THAT(lines.Snapshot(), ElementsAreArray(c.lines));
    auto events = testing::DispatcherTestPeer::Drain(d, true);
    ASSERT_EQ(events.size(), c.events);
    for (const auto& e : events) {
      EXPECT_EQ(e->sequenceNum, 1u);
      EXPECT_EQ(e->eventType, 2);
      EXPECT_EQ(e->dataType, DataTypeJson);
      EXPECT_EQ(DataOf(*e), R"({"Placeholder":0})");
    }
  }
}

TEST(ReceiveLoopTest, PooledBufferUpTo1024OwnAbove) {
  Lines lines;
  Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, 0, lines.Sink());
  // The 24 bytes of event header count towards the limit: 1000 + 24 = 1024 still fits a pooled
  // buffer, and 1001 + 24 = 1025 needs one of its own.
  const std::string at1024(1000, 'a');
  const std::string at1025(1001, 'b');
  ScriptChannel ch(Frame(9, at1024) + Frame(9, at1025) + Frame(9, "p", DataTypeProtobuf));
  d.ChannelReadRoutine(ch, std::stop_token{});
  // True drains the JSON queue and false the protobuf one, so the third frame does not show up
  // here.
  auto events = testing::DispatcherTestPeer::Drain(d, true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0]->channelReadBuffer, nullptr);
  EXPECT_EQ(events[0]->ownBuffer, nullptr);
  EXPECT_EQ(DataOf(*events[0]), at1024);
  // The data is not copied out: it starts right behind the event header, inside the buffer the
  // event owns.
  EXPECT_EQ(events[0]->data.data(), events[0]->channelReadBuffer->data() + kEventHeaderSize);
  EXPECT_EQ(events[1]->channelReadBuffer, nullptr);
  EXPECT_NE(events[1]->ownBuffer, nullptr);
  EXPECT_EQ(DataOf(*events[1]), at1025);
  auto protobuf = testing::DispatcherTestPeer::Drain(d, false);
  ASSERT_EQ(protobuf.size(), 1u);
  EXPECT_EQ(DataOf(*protobuf[0]), "p");
}

TEST(ReceiveLoopTest, FullInboundQueueRefusesAndRecyclesBuffer) {
  Lines lines;
  Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, 0, lines.Sink());
  std::string input;
  // `<=` makes one frame more than the queue holds, so exactly the last is refused.
  for (std::size_t i = 0; i <= kInboundQueueCapacity; ++i) input += Frame(1, "{}", DataTypeJson, i + 1);
  ScriptChannel ch(input);
  d.ChannelReadRoutine(ch, std::stop_token{});
  EXPECT_THAT(lines.Snapshot(),
              ElementsAre("<ipc>ChannelReadCallback addToInboundQueue err: InboundQueue full", kReadStopped));
  EXPECT_EQ(d.InboundDropped(), 1u);
  // The refused frame's buffer went back to the pool.
  EXPECT_EQ(testing::DispatcherTestPeer::ReadPoolIdle(d), 1u);

  // The other queue still has room.
  ScriptChannel more(Frame(1, "x", DataTypeProtobuf));
  d.ChannelReadRoutine(more, std::stop_token{});
  EXPECT_EQ(testing::DispatcherTestPeer::Drain(d, false).size(), 1u);
  auto json = testing::DispatcherTestPeer::Drain(d, true);
  ASSERT_EQ(json.size(), kInboundQueueCapacity);
  // The last number kept equals the capacity: a full queue turns away the new event and leaves
  // those already waiting alone.
  EXPECT_EQ(json.back()->sequenceNum, kInboundQueueCapacity);
}

TEST(ReceiveLoopTest, ByteBudgetDiscardsWhatWouldGoOverIt) {
  Lines lines;
  // Room for two 1124-byte payloads and one pooled buffer, not for a third.
  constexpr std::size_t kBudget = 2 * 1124 + kBufferSize + 52;
  // The budget is 2248 + 1024 + 52 = 3324. The two first payloads take 2248; the third would make
  // 3372 and is discarded. The 26-byte protobuf payload is charged a whole pooled buffer, giving
  // 3272. The last one, also 26 bytes, would fit the remaining 52 by its size, but its charge of
  // 1024 does not.
  Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, 0, lines.Sink(), kMaxPayloadSize, kBudget);
  const std::string data(1100, 'd');
  ScriptChannel ch(Frame(9, data, DataTypeJson, 1) + Frame(9, data, DataTypeJson, 2) + Frame(9, data, DataTypeJson, 3) +
                   Frame(9, "{}", DataTypeProtobuf, 4) + Frame(9, "{}", DataTypeJson, 5));
  d.ChannelReadRoutine(ch, std::stop_token{});
  // The lines give the payload's size, not its charge, hence 26 for a payload refused because of a
  // 1024-byte buffer.
  EXPECT_THAT(lines.Snapshot(),
              ElementsAre("<ipc>ReadRoutine inbound byte budget exhausted, discarded: 1124",
                          "<ipc>ReadRoutine inbound byte budget exhausted, discarded: 26", kReadStopped));
  EXPECT_EQ(d.InboundBytes(), 2 * 1124 + kBufferSize);
  auto json = testing::DispatcherTestPeer::Drain(d, true);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]->sequenceNum, 2u);
  // The stream stayed in step: the frame after the discarded one was read.
  auto protobuf = testing::DispatcherTestPeer::Drain(d, false);
  ASSERT_EQ(protobuf.size(), 1u);
  EXPECT_EQ(protobuf[0]->sequenceNum, 4u);
  for (auto& e : json) testing::DispatcherTestPeer::Recycle(d, std::move(e));
  // Recycling is what returns the bytes; draining alone does not. The protobuf event is still held
  // here, so its buffer stays charged.
  EXPECT_EQ(d.InboundBytes(), kBufferSize);
}

TEST(ReceiveLoopTest, PersistentReadErrorEndsTheTaskWithOneLine) {
  Lines lines;
  Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, 0, lines.Sink());
  ScriptChannel ch(Frame(1, "{}"));
  // Replaces the end of stream that would follow the script. The loop ends silently on an end of
  // stream between frames but prints a line for other errors.
  ch.failWith = errs::Error::New("read |0: input/output error");
  d.ChannelReadRoutine(ch, std::stop_token{});
  EXPECT_THAT(lines.Snapshot(),
              ElementsAre("<ipc>ReadRoutine readChannel err: read |0: input/output error", kReadStopped));
  EXPECT_EQ(testing::DispatcherTestPeer::Drain(d, true).size(), 1u);
  EXPECT_EQ(ch.reads, 3);  // header, payload, and the one failed header read
}

TEST(ReceiveLoopTest, StopSignalEndsBetweenFrames) {
  Lines lines;
  Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, 0, lines.Sink());
  ScriptChannel ch(Frame(1, "{}"));
  std::stop_source stop;
  // Stopped before the loop starts, so the check has to come before the first header read: the
  // complete frame in the script stays untouched.
  stop.request_stop();
  d.ChannelReadRoutine(ch, stop.get_token());
  EXPECT_THAT(lines.Snapshot(), ElementsAre(kReadStopped));
  EXPECT_EQ(ch.reads, 0);
}

TEST(ReceiveLoopTest, BadDescriptorDoesNotSpin) {
  // A write end handed over as the read end: every read fails the same way.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  File keepRead(fds[0], "keep");
  File keepOther(other[0], "keep");
  Handle h;
  // The first handle is the one the node reads from, the second the one it writes to. The names
  // given here are what the error lines show, whatever the real descriptor numbers are.
  h.push_back(File(fds[1], "/proc/self/fd/3"));
  h.push_back(File(other[1], "/proc/self/fd/4"));
  Lines lines;
  NodeOptions opts;
  opts.plainSink = lines.Sink();
  auto node = CreateNode(std::move(h), true, std::move(opts));
  ASSERT_TRUE(node);
  // The stop line is the read task's last, so the snapshot after it covers the whole run: one
  // error line, not one per retry.
  ASSERT_TRUE(lines.WaitFor(kReadStopped));
  EXPECT_THAT(lines.Snapshot(),
              ElementsAre("<ipc>ReadRoutine readChannel err: read /proc/self/fd/3: bad file descriptor", kReadStopped));
}

TEST(SendTest, PooledBufferUpTo1024AndFullQueueSkipsNumber) {
  Lines lines;
  GatedChannel ch;
  Dispatcher d(kInboundQueueCapacity, kOutboundQueueCapacity, kEventTasks, lines.Sink());
  // No node is needed because nothing is received, and with `startRead` false there is no read
  // task, which is why the lines at the end hold no read stop line.
  d.bind(nullptr, &ch, false);
  const std::vector<std::uint8_t> small(1000, 1);
  const std::vector<std::uint8_t> large(1001, 2);

  // The write task takes the first frame and is held in its write.
  ASSERT_TRUE(d.sendData(DataTypeJson, 1, small));
  // Without this wait the first frame might still be in the queue, and the count of two below
  // would be off by one.
  ASSERT_TRUE(ch.WaitWritesStarted(1));
  ASSERT_TRUE(d.sendData(DataTypeJson, 1, small));
  ASSERT_TRUE(d.sendData(DataTypeProtobuf, 1, large));
  auto queued = testing::DispatcherTestPeer::Outbound(d);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(queued[0].pooled && !queued[0].own);
  EXPECT_EQ(queued[0].size, 1024u);
  EXPECT_TRUE(!queued[1].pooled && queued[1].own);
  EXPECT_EQ(queued[1].size, 1025u);

  // Two frames are queued already, so this fills the queue exactly. The frame held in its write no
  // longer takes a place, so the next send is the first to be refused.
  for (std::size_t i = 2; i < kOutboundQueueCapacity; ++i) ASSERT_TRUE(d.sendData(DataTypeJson, 1, {}));
  auto refused = d.sendData(DataTypeJson, 1, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "OutboundQueue full");
  EXPECT_EQ(d.OutboundDropped(), 1u);

  ch.Open();
  // Two writes carry the first frame; the third, the next frame's header,
  // means that frame has left the queue.
  ASSERT_TRUE(ch.WaitWritesStarted(3));
  // Has to come after the wait above, since the queue is full until the write task takes another
  // frame from it.
  ASSERT_TRUE(d.sendData(DataTypeJson, 1, {}));
  // Two frames with 1024-byte payloads, one with 1025, and the empty ones: capacity - 2 from the
  // fill loop and one sent after opening, so capacity - 1 of 8 + 24 bytes.
  const std::size_t total = 2 * (8 + 1024) + (8 + 1025) + (kOutboundQueueCapacity - 1) * (8 + 24);
  ASSERT_TRUE(ch.WaitWritten(total));
  const auto seq = ch.Sequence();
  ASSERT_EQ(seq.size(), kOutboundQueueCapacity + 2);
  // The accepted frames run from 1 to capacity + 1 without a gap. The last element is left out
  // because the refused send used up capacity + 2, so the final frame carries capacity + 3.
  for (std::size_t i = 0; i + 1 < seq.size(); ++i) EXPECT_EQ(seq[i], i + 1);
  EXPECT_EQ(seq.back(), seq[seq.size() - 2] + 2);
  d.Close();
  // Two event tasks and the write task each print a line as they end. They end independently, so
  // the order is not fixed. Close has joined them, so no wait is needed.
  EXPECT_THAT(lines.Snapshot(), UnorderedElementsAre(kWriteStopped, kEventStopped, kEventStopped));
}

TEST(DefaultSinkTest, LinesGoToStandardErrorWithDate) {
  char path[] = "/tmp/ipc_stderr_XXXXXX";
  const int tmp = ::mkstemp(path);
  ASSERT_GE(tmp, 0);
  // Keeps the real standard error so it can be put back; until then everything the process writes
  // to it lands in the temporary file.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(tmp, STDERR_FILENO), STDERR_FILENO);
  {
    // With no event tasks and no read task, the write task's stop line is the only output. Close
    // joins that task, so the line is in the file before standard error is restored.
    Dispatcher d(1, 1, 0);
    d.Close();
  }
  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
  ::close(saved);
  ::close(tmp);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  // "YYYY/MM/DD hh:mm:ss " then the line.
  const std::string got = text.str();
  // A `d` stands for a digit and other characters must match as they are, because the time itself
  // differs on each run.
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(got.size(), shape.size()) << got;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(got[i] >= '0' && got[i] <= '9') << got;
    } else {
      EXPECT_EQ(got[i], shape[i]) << got;
    }
  }
  EXPECT_EQ(got.substr(shape.size()), "<ipc>DispatcherWriteRoutine  - stopped\n");
}

// A node on two pipe pairs; the test plays the parent.
class NodeTest : public ::testing::Test {
 protected:
  // Writing to a pipe nobody reads raises SIGPIPE, which by default ends the process. Ignored, the
  // write fails with an error instead, which BrokenPipeOnWriteIsLoggedAndSendsGoOn and the closing
  // order in TearDown depend on.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Returns void because the ASSERT macros leave the function with a plain return; a failed
  // creation is reported here rather than to the caller.
  void Open(bool startRead = true, bool holdTasks = false) {
    int toNode[2];
    int fromNode[2];
    ASSERT_EQ(::pipe2(toNode, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromNode, O_CLOEXEC), 0);
    // Each pair is split between the two sides: the test keeps the write end of `toNode` and the
    // read end of `fromNode`. As the only holder of those ends, it can end the node's input or
    // break its output by closing one.
    peerWrite = File(toNode[1], "peer-w");
    peerRead = File(fromNode[0], "peer-r");
    Handle h;
    h.push_back(File(toNode[0], "/proc/self/fd/3"));
    h.push_back(File(fromNode[1], "/proc/self/fd/4"));
    NodeOptions opts;
    opts.plainSink = lines.Sink();
    opts.holdTasks = holdTasks;
    auto n = CreateNode(std::move(h), startRead, std::move(opts));
    ASSERT_TRUE(n) << n.error().Text();
    node = std::move(*n);
  }

  // Ends the read task and any write held by a full pipe, then closes.
  void TearDown() override {
    // Both closes must come before Node::Close, which joins the tasks: the first ends a read
    // waiting for input, the second makes a write blocked on a full pipe fail. Without them the
    // join could wait forever.
    peerWrite.Close();
    peerRead.Close();
    if (node) {
      EXPECT_TRUE(node->Close());
    }
  }

  void Send(const std::string& frame) { ASSERT_TRUE(testing::WriteFd(peerWrite.Fd(), frame)); }

  // Declared before `node` so that it is destroyed after it, as the node's tasks print through
  // this collector.
  Lines lines;
  File peerWrite;
  File peerRead;
  std::unique_ptr<Node> node;
  std::shared_ptr<RecordingProc> proc = std::make_shared<RecordingProc>();
};

TEST_F(NodeTest, SendDataJsonWritesTheExampleFrameAndNumbersFrames) {
  Open();
  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Start, std::nullopt));
  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Heartbeat, DataJson_Empty{}));
  auto first = testing::ReadFrame(peerRead.Fd());
  ASSERT_TRUE(first);
  // Little-endian: the total 0x31 = 49, the header size 8 and the version 1, then number 1, reply
  // number 0, the two type fields and the reply flag. The array ends at byte 29; bytes 29 to 31
  // pad the headers to 32 and are not compared, and the JSON starts at 32.
  const std::uint8_t expected[] = {0x31, 0, 0,    0, 0x08, 0, 0x01, 0,  //
                                   0x01, 0, 0,    0, 0,    0, 0,    0,  //
                                   0,    0, 0,    0, 0,    0, 0,    0,  //
                                   0x01, 0, 0x02, 0, 0};
  ASSERT_EQ(first->raw.size(), 49u);
  EXPECT_EQ(0, std::memcmp(first->raw.data(), expected, sizeof expected));
  EXPECT_EQ(first->raw.substr(32), R"({"Placeholder":0})");
  auto second = testing::ReadFrame(peerRead.Fd());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequenceNum, 2u);
  EXPECT_EQ(second->eventType, Event_ChildToParent_Heartbeat);
  // Leaving the data out and passing an empty record produce the same JSON, as the first frame
  // shows.
  EXPECT_EQ(second->data, R"({"Placeholder":0})");
}

// The end of a run waits for its quit event to be on the pipe before the
// process ends; a peer that does not read holds that wait only to its bound.
TEST_F(NodeTest, WaitWrittenWaitsForThePipeAndNoLongerThanItsBound) {
  Open();
  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Quit, std::nullopt));
  EXPECT_TRUE(node->WaitWritten(std::chrono::seconds(30)));
  auto quit = testing::ReadFrame(peerRead.Fd());
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->eventType, Event_ChildToParent_Quit);

  // Nobody reads: more than a pipe holds stays queued or half written.
  const std::vector<std::uint8_t> big(32 * 1024, 'x');
  // 8 x 32 KiB is 256 KiB, against the 64 KiB a Linux pipe holds by default, so the queue cannot
  // drain. TearDown later closes the read end, which frees the write task from its blocked write.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(node->SendDataProtobuf(Event_ChildToParent_Heartbeat, big));
  EXPECT_FALSE(node->WaitWritten(std::chrono::milliseconds(50)));
}

TEST_F(NodeTest, EventsReachTheirHandlers) {
  Open();
  for (std::uint16_t e : {1, 5, 6, 7}) ASSERT_TRUE(node->RegisterEventProc(e, proc, true));
  // Checks three leniencies of the decoder: a key in another case still sets Domain, the unknown
  // key is ignored, and other fields are filled as usual.
  Send(Frame(5, R"({"domain":"d.example","DeviceId":"x","Build":3,"Unknown":1})"));
  Send(Frame(7, "{not json"));
  // A number whose record has no fields of interest: the unknown key is skipped and the record
  // keeps its default.
  Send(Frame(6, R"({"Other":1})"));
  Send(Frame(8, "{}"));  // no handler: dropped silently
  Send(Frame(5, "opaque", DataTypeProtobuf));
  ASSERT_TRUE(proc->WaitJson(2));
  ASSERT_TRUE(proc->WaitProtobuf(1));
  ASSERT_TRUE(lines.WaitForPrefix("<ipc>DispatcherEventRoutine prepareDataJson err : json: malformed text"));
  auto json = proc->Json();
  // Two event tasks handle these events at once, so 5 and 6 may be recorded in either order.
  std::ranges::sort(json, {}, &DataJson::EventType);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].EventType, 5);
  const auto& token = std::get<DataJson_UpdateUserToken>(*json[0].Data);
  EXPECT_EQ(token.Domain, "d.example");
  EXPECT_EQ(token.Build, 3);
  EXPECT_EQ(json[1].EventType, 6);
  EXPECT_EQ(std::get<DataJson_Empty>(*json[1].Data).Placeholder, 0);
  // Protobuf data reaches the handler as raw bytes; text that is no protobuf message passes
  // through unchanged.
  EXPECT_THAT(proc->Protobuf(), ElementsAre(std::pair<std::uint16_t, std::string>{5, "opaque"}));
}

// Throws for the first JSON event it is given, then records like RecordingProc.
class ThrowingOnceProc : public RecordingProc {
 public:
  errs::Result<std::optional<DataJsonReply>> OnEventIPCJson(Node& n, DataJson event) override {
    // The exchange sets the flag and returns its old value in one step, so even with two event
    // tasks calling at once exactly one event is refused.
    if (!thrown_.exchange(true)) throw std::bad_alloc();
    return RecordingProc::OnEventIPCJson(n, std::move(event));
  }

 private:
  std::atomic<bool> thrown_{false};
};

TEST_F(NodeTest, FailureInAHandlerDropsOnlyThatEvent) {
  Open();
  auto throwing = std::make_shared<ThrowingOnceProc>();
  ASSERT_TRUE(node->RegisterEventProc(5, throwing, true));
  Send(Frame(5, R"({"Domain":"secret.example"})", DataTypeJson, 1));
  // Waiting for the line first means the failure has been dealt with before the second event is
  // sent, so it is the first event that is lost.
  ASSERT_TRUE(lines.WaitFor("<ipc>DispatcherEventRoutine event 5 dropped: out of memory"));
  Send(Frame(5, R"({"Domain":"d"})", DataTypeJson, 2));
  ASSERT_TRUE(throwing->WaitJson(1));
  // The payload of the failed event contained this word; the diagnostics may name the event number
  // but not its content.
  for (const auto& line : lines.Snapshot()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(NodeTest, RegistrationWithAndWithoutReplace) {
  Open();
  auto other = std::make_shared<RecordingProc>();
  ASSERT_TRUE(node->RegisterEventProc(5, proc, false));
  auto again = node->RegisterEventProc(5, other, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "event type already exist");
  Send(Frame(5, "{}"));
  // The event must reach `proc` before the handler is replaced below; otherwise it might be looked
  // up in the new table and go to `other`.
  ASSERT_TRUE(proc->WaitJson(1));

  ASSERT_TRUE(node->RegisterEventProc(5, other, true));
  Send(Frame(5, "{}"));
  ASSERT_TRUE(other->WaitJson(1));
  EXPECT_EQ(proc->Json().size(), 1u);
}

TEST_F(NodeTest, StartChannelReadOnlyOnce) {
  Open(/*startRead=*/false);
  ASSERT_TRUE(node->RegisterEventProc(1, proc, false));
  ASSERT_TRUE(node->StartChannelRead());
  auto twice = node->StartChannelRead();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "channel read routine already running");
  Send(Frame(1, "{}"));
  ASSERT_TRUE(proc->WaitJson(1));

  peerWrite.Close();  // end of stream ends the read task
  ASSERT_TRUE(lines.WaitFor(kReadStopped));
  // The read task has ended by now, yet a new start is still refused: the dispatcher remembers
  // that one was started, not whether it is running.
  auto afterEof = node->StartChannelRead();
  ASSERT_FALSE(afterEof);
  EXPECT_EQ(afterEof.error().Text(), "channel read routine already running");

  // Sends still go out after end of stream on the read pipe.
  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Heartbeat, std::nullopt));
  auto frame = testing::ReadFrame(peerRead.Fd());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->eventType, Event_ChildToParent_Heartbeat);
}

TEST_F(NodeTest, StartChannelReadAfterCreateWithRead) {
  Open(/*startRead=*/true);
  auto r = node->StartChannelRead();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "channel read routine already running");
}

TEST_F(NodeTest, HandlerReplyProducesNoFrame) {
  Open();
  ASSERT_TRUE(node->RegisterEventProc(1, proc, false));
  ASSERT_TRUE(node->RegisterEventProc(2, proc, false));
  Send(Frame(1, "{}"));
  Send(Frame(2, "x", DataTypeProtobuf));
  ASSERT_TRUE(proc->WaitJson(1));
  ASSERT_TRUE(proc->WaitProtobuf(1));
  // Serves as a marker: a frame for a handler's reply would be expected ahead of it on the pipe.
  // Its number 1 also shows that neither reply had used a number by then.
  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Quit, std::nullopt));
  auto frame = testing::ReadFrame(peerRead.Fd());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->eventType, Event_ChildToParent_Quit);
  EXPECT_EQ(frame->sequenceNum, 1u);
}

TEST_F(NodeTest, BrokenPipeOnWriteIsLoggedAndSendsGoOn) {
  Open();
  peerRead.Close();
  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Heartbeat, std::nullopt));
  // 41 is the payload, 24 bytes of event header plus 17 of JSON, without the 8-byte frame header.
  // This line is printed after the one with the error text, so waiting for it covers both.
  ASSERT_TRUE(lines.WaitFor("<ipc>DispatcherWriteRoutine bytes_write err: 0 41"));
  EXPECT_THAT(lines.Snapshot(), ElementsAre("<ipc>DispatcherWriteRoutine err: write /proc/self/fd/4: broken pipe",
                                            "<ipc>DispatcherWriteRoutine bytes_write err: 0 41"));
  // Sending still succeeds: the status covers numbering and queueing, and a failed write shows up
  // only as lines. The count of 2 below asks for this send's line in addition to the first.
  EXPECT_TRUE(node->SendDataJson(Event_ChildToParent_Heartbeat, std::nullopt));
  ASSERT_TRUE(lines.WaitFor("<ipc>DispatcherWriteRoutine bytes_write err: 0 41", 2));
}

TEST_F(NodeTest, CloseJoinsEveryTask) {
  Open();
  peerWrite.Close();
  ASSERT_TRUE(node->Close());
  // Taken without waiting, because Close returns only after the tasks have ended and printed their
  // lines.
  auto got = lines.Snapshot();
  EXPECT_EQ(std::ranges::count(got, kReadStopped), 1);
  EXPECT_EQ(std::ranges::count(got, kEventStopped), 2);
  EXPECT_EQ(std::ranges::count(got, kWriteStopped), 1);
  EXPECT_EQ(got.size(), 4u);
  // Destroys a node that is already closed, and leaves a null pointer so that TearDown does not
  // close it again.
  node.reset();
}

// Holds each event of the numbers it gates until released; notes which
// events it is handling at once and the order it got them in.
class GatingProc : public EventProc {
 public:
  explicit GatingProc(std::uint16_t gated) : gated_(gated) {}

  errs::Result<std::optional<DataJsonReply>> OnEventIPCJson(Node&, DataJson event) override {
    const std::string tag = Tag(event);
    const bool ordered = IsOrderedType(event.EventType);
    sync::MutexLock lock(mu_);
    // Counted on entry and given back on exit. Since the wait below releases the lock, a second
    // ordered event let in meanwhile would raise the count to 2, and the maximum keeps that even
    // after both have finished.
    if (ordered) maxOrderedAtOnce_ = std::max(maxOrderedAtOnce_, ++orderedNow_);
    if (event.EventType == gated_) cv_.wait(lock, [&]() REQUIRES(mu_) { return released_; });
    // Added after the wait, so the list holds events in the order they finished: a held event
    // appears only once released, behind those handled in the meantime.
    handled_.push_back(tag);
    if (ordered) --orderedNow_;
    cv_.notify_all();
    return std::nullopt;
  }
  errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(Node&, std::uint16_t,
                                                             std::span<const std::uint8_t>) override {
    return std::vector<std::uint8_t>{};
  }

  void Release() {
    sync::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool WaitHandled(std::size_t n) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kWait, [&]() REQUIRES(mu_) { return handled_.size() >= n; });
  }
  std::vector<std::string> Handled() {
    sync::MutexLock lock(mu_);
    return handled_;
  }
  int MaxOrderedAtOnce() {
    sync::MutexLock lock(mu_);
    return maxOrderedAtOnce_;
  }

 private:
  // The two numbers that tests register with Order::kReceived. Overlap is counted for these alone,
  // as a heartbeat may run beside them.
  static bool IsOrderedType(std::uint16_t t) {
    return t == Event_ParentToChild_UpdateUserToken || t == Event_ParentToChild_UpdateCompanyInfo;
  }
  // "<number>:<the record's own tag>": a session's DeviceId, a company's Code.
  static std::string Tag(const DataJson& e) {
    std::string own;
    if (const auto* s = std::get_if<DataJson_UpdateUserToken>(&*e.Data)) own = s->DeviceId;
    if (const auto* c = std::get_if<DataJson_CompanyInfo>(&*e.Data)) own = c->Code;
    return std::to_string(e.EventType) + ":" + own;
  }

  const std::uint16_t gated_;
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool released_ GUARDED_BY(mu_) = false;
  int orderedNow_ GUARDED_BY(mu_) = 0;
  int maxOrderedAtOnce_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> handled_ GUARDED_BY(mu_);
};

// The id goes into the JSON unescaped, so it must not contain quotes or backslashes: "s1" becomes
// {"DeviceId":"s1"}.
std::string SessionFrame(const std::string& id) {
  return Frame(Event_ParentToChild_UpdateUserToken, R"({"DeviceId":")" + id + R"("})");
}
std::string CompanyFrame(const std::string& code) {
  return Frame(Event_ParentToChild_UpdateCompanyInfo, R"({"Code":")" + code + R"("})");
}

// Sessions and companies registered in order: while a company record is
// held in its handler, the session sent after it waits, and a heartbeat sent
// after both is handled at once on the other task (a quit would be too).
// Released, the records follow in the order sent, never two at once.
TEST_F(NodeTest, OrderedEventsAreHandledOneAtATimeInTheOrderSent) {
  Open();
  auto gating = std::make_shared<GatingProc>(Event_ParentToChild_UpdateCompanyInfo);
  ASSERT_TRUE(node->RegisterEventProc(Event_ParentToChild_Heartbeat, gating, true));
  for (std::uint16_t e : {Event_ParentToChild_UpdateUserToken, Event_ParentToChild_UpdateCompanyInfo}) {
    ASSERT_TRUE(node->RegisterEventProc(e, gating, true, Order::kReceived));
  }
  std::string write = CompanyFrame("c0") + SessionFrame("s1") + Frame(Event_ParentToChild_Heartbeat, "{}");
  // 38 more frames, a company where `i` is divisible by 3 and a session otherwise, making 41 with
  // the three above. While c0 is held, 39 ordered events wait, and the queue needs room for them
  // because a full one drops new events.
  for (int i = 2; i < 40; ++i)
    write += i % 3 == 0 ? CompanyFrame("c" + std::to_string(i)) : SessionFrame("s" + std::to_string(i));
  Send(write);

  ASSERT_TRUE(gating->WaitHandled(1));
  EXPECT_THAT(gating->Handled(), ElementsAre("1:"))
      << "the heartbeat waited behind the held record, or the session overtook it";
  gating->Release();
  // The 40 ordered events and the heartbeat.
  ASSERT_TRUE(gating->WaitHandled(41));
  std::vector<std::string> want = {"1:", "7:c0", "5:s1"};
  for (int i = 2; i < 40; ++i) want.push_back(i % 3 == 0 ? "7:c" + std::to_string(i) : "5:s" + std::to_string(i));
  EXPECT_THAT(gating->Handled(), ElementsAreArray(want));
  EXPECT_EQ(gating->MaxOrderedAtOnce(), 1);
}

// A number registered to be handled on the read thread is handled while
// both event threads are held; one whose payload does not fit a pooled
// buffer waits for an event thread like any other.
TEST_F(NodeTest, EventsHandledOnTheReaderNeedNoEventThread) {
  Open();
  auto gating = std::make_shared<GatingProc>(Event_ParentToChild_UpdateCompanyInfo);
  ASSERT_TRUE(node->RegisterEventProc(Event_ParentToChild_UpdateCompanyInfo, gating, true));
  ASSERT_TRUE(node->RegisterEventProc(Event_ParentToChild_Heartbeat, gating, true, Order::kOnReader));
  // Registered without an order, these two are handled at once, one on each of the two event
  // tasks, and both stay held. From here on only the read thread can make progress.
  Send(CompanyFrame("c0") + CompanyFrame("c1"));
  Send(Frame(Event_ParentToChild_Heartbeat, "{}"));
  ASSERT_TRUE(gating->WaitHandled(1));
  EXPECT_THAT(gating->Handled(), ElementsAre("1:"));
  // Padded past a pooled buffer: it waits behind the held records.
  Send(Frame(Event_ParentToChild_Heartbeat, "{}" + std::string(kBufferSize, ' ')));
  // Sent after the padded one, so when this is handled the reader has already been past that
  // frame. The count stays at 2 because the padded payload, 24 + 2 + 1024 = 1050 bytes, was queued
  // instead.
  Send(Frame(Event_ParentToChild_Heartbeat, "{}"));
  ASSERT_TRUE(gating->WaitHandled(2));
  EXPECT_THAT(gating->Handled(), ElementsAre("1:", "1:"));
  gating->Release();
  // The two small heartbeats, the two companies and the padded heartbeat. The last three finish on
  // two tasks, so their order is open.
  ASSERT_TRUE(gating->WaitHandled(5));
  EXPECT_THAT(gating->Handled(), UnorderedElementsAre("1:", "1:", "1:", "7:c0", "7:c1"));
}

// A node that holds its tasks reads at once, but hands no record to a
// handler (only those of the read thread run) and writes only what a sender
// writes itself, until its tasks start: then the records follow in order,
// and a frame that had to wait (here: behind a full pipe) goes out.
TEST_F(NodeTest, HeldTasksLeaveFramesToTheirSendersAndRecordsQueued) {
  Open(/*startRead=*/true, /*holdTasks=*/true);
  auto gating = std::make_shared<GatingProc>(/*gated=*/0);
  // Nothing is to be held in this test; the handler only records the order in which events reach
  // it.
  gating->Release();
  ASSERT_TRUE(node->RegisterEventProc(Event_ParentToChild_UpdateCompanyInfo, gating, true, Order::kReceived));
  ASSERT_TRUE(node->RegisterEventProc(Event_ParentToChild_Heartbeat, gating, true, Order::kOnReader));

  ASSERT_TRUE(node->SendDataJson(Event_ChildToParent_Start, std::nullopt));
  auto start = testing::ReadFrame(peerRead.Fd());
  ASSERT_TRUE(start) << "the sender writes with no write task";
  EXPECT_EQ(start->eventType, Event_ChildToParent_Start);

  Send(CompanyFrame("c0") + CompanyFrame("c1"));
  Send(Frame(Event_ParentToChild_Heartbeat, "{}"));
  ASSERT_TRUE(gating->WaitHandled(1));
  EXPECT_THAT(gating->Handled(), ElementsAre("1:")) << "records wait for the tasks";

  // Frames too large for a sender to write at once, more than the pipe
  // holds: they wait in the queue for the write task.
  const std::vector<std::uint8_t> big(32 * 1024, 'x');
  // Four frames make 128 KiB, twice what a Linux pipe holds by default, so they could not all be
  // on the pipe even if someone were writing them.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(node->SendDataProtobuf(Event_ChildToParent_Heartbeat, big));
  // A zero timeout turns the wait into a question: are frames still queued at this moment?
  EXPECT_FALSE(node->WaitWritten(std::chrono::milliseconds(0)));

  node->StartHeldTasks();
  // One heartbeat handled earlier and the two companies queued since. Being registered with
  // kReceived, c0 comes before c1 although two event tasks start together.
  ASSERT_TRUE(gating->WaitHandled(3));
  EXPECT_THAT(gating->Handled(), ElementsAre("1:", "7:c0", "7:c1"));
  for (int i = 0; i < 4; ++i) {
    auto f = testing::ReadFrame(peerRead.Fd());
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->data.size(), big.size()) << i;
  }
  // Holds only after the reads above, which empty the pipe and so let the write task finish its
  // queue.
  EXPECT_TRUE(node->WaitWritten(kWait));
}

TEST(NodeWithoutHandleTest, PeerEndsCarryFramesAndCloseEndsThePendingRead) {
  Lines lines;
  NodeOptions opts;
  opts.plainSink = lines.Sink();
  // Without a handle the node makes its own pipes, and RemoteHandle gives the descriptors for the
  // other side: index 0 to read from, index 1 to write to. The test does not close them, as
  // closing the node's channel does that.
  auto node = CreateNode(std::nullopt, true, std::move(opts));
  ASSERT_TRUE(node);
  auto remote = (*node)->RemoteHandle();
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 2u);
  auto proc = std::make_shared<RecordingProc>();
  ASSERT_TRUE((*node)->RegisterEventProc(3, proc, false));
  ASSERT_TRUE(testing::WriteFd((*remote)[1], Frame(3, "{}")));
  ASSERT_TRUE(proc->WaitJson(1));
  ASSERT_TRUE((*node)->SendDataProtobuf(40, std::vector<std::uint8_t>{9, 8}));
  auto frame = testing::ReadFrame((*remote)[0]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->dataType, DataTypeProtobuf);
  EXPECT_EQ(frame->data, "\x09\x08");
  // The read task is waiting on the pipe; closing the channel closes the
  // peer's write end too, so Close returns.
  ASSERT_TRUE((*node)->Close());
  EXPECT_TRUE(lines.WaitFor(kReadStopped));
}

TEST(NodeConcurrencyTest, RegistrationWhileEventsFlow) {
  NodeOptions opts;
  // Drops the diagnostics; this test checks only that events arrive while the handler table is
  // being replaced.
  opts.plainSink = [](std::string_view) {};
  auto node = CreateNode(std::nullopt, true, std::move(opts));
  ASSERT_TRUE(node);
  auto remote = (*node)->RemoteHandle();
  ASSERT_TRUE(remote);
  auto proc = std::make_shared<RecordingProc>();
  ASSERT_TRUE((*node)->RegisterEventProc(1, proc, false));
  // Replaces the whole handler table 200 times while the event tasks look up number 1 in it. A
  // lookup that found a half-built table, or one without number 1, would lose an event and let the
  // wait below run out.
  std::jthread registrar([&] {
    for (std::uint16_t e = 100; e < 300; ++e) {
      EXPECT_TRUE((*node)->RegisterEventProc(e, proc, true));
    }
  });
  std::string frames;
  // 200 frames of 34 bytes are 6800 in all, which fits in a pipe, so the single write does not
  // depend on how fast the node reads.
  for (int i = 0; i < 200; ++i) frames += Frame(1, "{}");
  ASSERT_TRUE(testing::WriteFd((*remote)[1], frames));
  ASSERT_TRUE(proc->WaitJson(200));
  // The registrar uses `node` by reference, so it has to finish before the node is closed.
  registrar.join();
  ASSERT_TRUE((*node)->Close());
}

}  // namespace
}  // namespace tessaryn::ipc
