// The dispatcher behind a Node: numbering and queueing of outbound frames,
// the read task's receive loop, the inbound queues, the event tasks that
// call the registered handlers, the write task, and the pools that recycle
// payload buffers and event records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/errs/errs.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/format.h"
#include "lib/ipc/node.h"
#include "lib/ipc/queue.h"
#include "lib/ipc/records.h"
#include "lib/plainlog/plainlog.h"
#include "lib/sync/mutex.h"
#include "lib/sync/slot.h"

namespace tessaryn::ipc {

namespace testing {
struct DispatcherTestPeer;  // lib/ipc/testing/dispatcher_peer.h
}  // namespace testing

// A pooled payload buffer.
using Buffer = std::array<std::uint8_t, kBufferSize>;
// A payload buffer of its own, for payloads above kBufferSize.
using OwnBuffer = std::unique_ptr<std::uint8_t[]>;

// One received frame. Owns its payload buffer; `data` points into it.
struct Event {
  std::uint64_t sequenceNum = 0;
  std::uint64_t sequenceNumReply = 0;
  std::uint16_t dataType = 0;
  std::uint16_t eventType = 0;
  std::uint8_t replyRequest = 0;
  std::span<const std::uint8_t> data;         // event data, inside the payload buffer
  std::unique_ptr<Buffer> channelReadBuffer;  // the pooled buffer, or null
  OwnBuffer ownBuffer;                        // the buffer of its own, or null
  std::size_t budgetBytes = 0;                // taken from the inbound byte budget
};

// One frame waiting to be written.
struct outboundEvent {
  std::span<const std::uint8_t> eventData;  // the payload, inside one of the buffers below
  std::unique_ptr<Buffer> outboundBuffer;   // the pooled buffer, or null
  OwnBuffer ownBuffer;                      // the buffer of its own, or null
};

struct eventProcInfo {
  std::shared_ptr<EventProc> eventProc;
  Order order = Order::kAny;
};

class Dispatcher {
 public:
  // createDispatcher: starts the write task and `eventTasks` event tasks
  // (these and the write task only at startHeldTasks when `holdTasks`; a
  // frame that cannot be written by its sender waits until then). Payloads above
  // `maxPayloadSize`, and those that would take the bytes held by received
  // events above `inboundByteBudget`, are read and discarded.
  Dispatcher(std::size_t inboundCapacity, std::size_t outboundCapacity, std::size_t eventTasks,
             PlainSink plainSink = {}, std::size_t maxPayloadSize = kMaxPayloadSize,
             std::size_t inboundByteBudget = kInboundByteBudget, bool holdTasks = false);
  // Close, if not done yet.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Gives the dispatcher its node and channel, which must outlive every task
  // (until Close), and starts the read task when `startRead`. Called once,
  // before the node is handed out.
  void bind(Node* node, Channel* channel, bool startRead);
  // "channel read routine already running" once a read task was ever started.
  // Not called from several threads at once.
  [[nodiscard]] errs::Status startChannelRead();
  // Starts the write and event tasks held at creation; events read
  // meanwhile waited in their queues (those handled on the read thread did
  // not). Does nothing when they run already or the dispatcher is closing.
  // Thread-safe.
  void startHeldTasks() EXCLUDES(tasksMu_);
  // Numbers, builds and queues one payload; "OutboundQueue full" when full
  // (the number stays used). Thread-safe.
  [[nodiscard]] errs::Status sendData(std::uint16_t dataType, std::uint16_t eventType,
                                      std::span<const std::uint8_t> data);
  // Waits, at most `timeout`, until every payload queued so far has been
  // written (the write task is asleep on an empty queue); false when the
  // time ran out or the dispatcher is closing. For a last event before the
  // process ends: a peer that does not read cannot hold the caller longer.
  // Thread-safe; not from the write task.
  [[nodiscard]] bool WaitOutboundWritten(std::chrono::milliseconds timeout);
  // Thread-safe; the event tasks may read the table meanwhile.
  [[nodiscard]] errs::Status RegisterEventProc(std::uint16_t eventType, std::shared_ptr<EventProc> proc, bool replace,
                                               Order order = Order::kAny);
  // Gives the stop signal, joins every task and unbinds. Idempotent. A read
  // already waiting on the pipe holds it until that read returns.
  void Close() EXCLUDES(tasksMu_);

  // The record for `eventType` decoded from `data`.
  [[nodiscard]] static errs::Result<DataJson> prepareDataJson(std::uint16_t eventType,
                                                              std::span<const std::uint8_t> data);

  // The receive loop; runs until the stop signal, end of stream or a read
  // error other than an interrupted or would-block read.
  void ChannelReadRoutine(Channel& c, std::stop_token stop);
  // Parses one payload into an Event and queues it. True when the event took
  // the buffers over (they are moved out); otherwise they stay with the caller.
  // `budgetBytes` were taken from the inbound budget for this payload; the
  // event gives them back when it is recycled, the caller when it is refused.
  bool ChannelReadCallback(std::span<const std::uint8_t> payload, std::size_t size,
                           std::unique_ptr<Buffer>& pooledBuffer, OwnBuffer& ownBuffer, std::size_t budgetBytes = 0);

  std::unique_ptr<Buffer> GetChannelReadBuffer() { return channelReadPool.Get(); }
  void PutChannelReadBuffer(std::unique_ptr<Buffer> b) { channelReadPool.Put(std::move(b)); }
  std::unique_ptr<Buffer> GetOutboundBuffer() { return outboundPool.Get(); }
  void PutOutboundBuffer(std::unique_ptr<Buffer> b) { outboundPool.Put(std::move(b)); }
  std::unique_ptr<Event> GetInboundEvent() { return inboundEventPool.Get(); }
  void PutInboundEvent(std::unique_ptr<Event> e);
  std::unique_ptr<outboundEvent> GetOutboundEvent() { return outboundEventPool.Get(); }
  void PutOutboundEvent(std::unique_ptr<outboundEvent> e);

  // Items refused by full queues since creation.
  [[nodiscard]] std::uint64_t InboundDropped() const EXCLUDES(inboundMu);
  // Payload bytes received events hold now (queued or being handled).
  [[nodiscard]] std::size_t InboundBytes() const;
  [[nodiscard]] std::uint64_t OutboundDropped() const EXCLUDES(outboundMu);

 private:
  friend struct testing::DispatcherTestPeer;
  using HandlerTable = std::unordered_map<std::uint16_t, eventProcInfo>;

  // One line on the plain diagnostic stream, operands joined by single spaces.
  template <typename... A>
  void plain(const A&... operands) const;

  [[nodiscard]] errs::Status addToOutboundQueue(std::unique_ptr<outboundEvent>& record) EXCLUDES(outboundMu);
  [[nodiscard]] errs::Status addToInboundQueue(DiscardNewQueue<Event>& queue, std::unique_ptr<Event>& event)
      EXCLUDES(inboundMu);
  void recycleInbound(std::unique_ptr<Event> e);
  void recycleOutbound(std::unique_ptr<outboundEvent> e);
  // Writes one record's frame, `header` its header buffer; a failed or short
  // write is a plain line, the same from the write task or a sender.
  void writeRecord(Channel& channel, std::span<std::uint8_t> header, const outboundEvent& record);
  void handleEvent(const Event& e);
  // handleEvent, with nothing thrown leaving it: a line names the event
  // number only, never its content.
  void handleEventGuarded(const Event& e);
  // Takes `bytes` from the inbound budget; false (and nothing taken) when
  // they do not fit.
  [[nodiscard]] bool takeBudget(std::size_t bytes);
  void giveBudget(std::size_t bytes);
  // Reads and drops `size` payload bytes so the next header is read in step.
  void discardPayload(Channel& channel, std::size_t size);
  [[nodiscard]] std::shared_ptr<const HandlerTable> handlers() const;
  // How JSON events of `eventType` are handled (kAny when none is registered).
  [[nodiscard]] Order OrderOf(std::uint16_t eventType) const;

  void DispatcherEventRoutine(std::stop_token stop) EXCLUDES(inboundMu);
  void DispatcherWriteRoutine(std::stop_token stop) EXCLUDES(outboundMu);

  std::uint64_t sequenceNum GUARDED_BY(sequenceNumMutex) = 0;  // the last number used
  sync::Mutex sequenceNumMutex;

  // Set by bind before the node is handed out, cleared by Close after every
  // task has ended.
  std::atomic<Node*> node{nullptr};
  std::atomic<Channel*> c{nullptr};

  std::stop_source stopSignal;
  bool channelReadRunning = false;  // set once, never cleared; see startChannelRead

  // Both inbound queues share one lock so the event tasks wait on them and
  // the stop signal in one wait.
  mutable sync::Mutex inboundMu;
  std::condition_variable_any inboundCv_;
  DiscardNewQueue<Event> jsonInbound GUARDED_BY(inboundMu);
  DiscardNewQueue<Event> protobufInbound GUARDED_BY(inboundMu);
  // JSON events of the numbers registered with Order::kReceived, taken one
  // at a time: orderedBusy_ is set while one of them is being handled.
  DiscardNewQueue<Event> orderedInbound GUARDED_BY(inboundMu);
  bool orderedBusy_ GUARDED_BY(inboundMu) = false;
  std::size_t inboundWaiters_ GUARDED_BY(inboundMu) = 0;  // event tasks asleep
  bool takeJsonFirst_ GUARDED_BY(inboundMu) = false;      // alternates the queues

  mutable sync::Mutex outboundMu;
  std::condition_variable_any outboundCv_;
  std::condition_variable_any outboundDrainedCv_;  // the write task fell asleep
  DiscardNewQueue<outboundEvent> outbound GUARDED_BY(outboundMu);
  bool outboundWaiting_ GUARDED_BY(outboundMu) = false;  // write task asleep
  // The write task is writing a frame it took from the queue: no sender may
  // write one of its own meanwhile.
  bool outboundWriting_ GUARDED_BY(outboundMu) = false;

  BoundedPool<Buffer> channelReadPool{kPoolMaxIdle};
  BoundedPool<Buffer> outboundPool{kPoolMaxIdle};
  BoundedPool<Event> inboundEventPool{kPoolMaxIdle};
  BoundedPool<outboundEvent> outboundEventPool{kPoolMaxIdle};

  std::array<std::uint8_t, kMessageHeaderSize> messageHeaderBuf{};  // write task only

  // The handler table, replaced whole on registration; readers look up in
  // their copy.
  sync::Slot<const HandlerTable> eventProc;

  PlainSink plainSink_;  // empty: plainlog::PlainLine
  const std::size_t maxPayloadSize_;
  const std::size_t inboundByteBudget_;
  std::atomic<std::size_t> inboundBytes_{0};  // taken from inboundByteBudget_

  // The tasks; declared last so they stop before the state they use goes.
  std::jthread readTask_;
  // The write and event tasks start with the dispatcher or, when held,
  // later, on another thread than the one that closes it.
  sync::Mutex tasksMu_;
  const std::size_t eventTaskCount_;
  bool tasksDone_ GUARDED_BY(tasksMu_) = false;  // started, or no longer to be
  std::vector<std::jthread> eventTasks_ GUARDED_BY(tasksMu_);
  std::jthread writeTask_ GUARDED_BY(tasksMu_);
};

template <typename... A>
void Dispatcher::plain(const A&... operands) const {
  const std::string text = plainlog::JoinOperands<plainlog::Spacing::kEvery>(operands...);
  if (plainSink_) {
    plainSink_(text);
  } else {
    plainlog::PlainLine(text);
  }
}

}  // namespace tessaryn::ipc
