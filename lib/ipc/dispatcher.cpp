/*
 * Runs the traffic of one parent link on three kinds of task. The read task turns frames into
 * events, charges them to a byte budget and either handles them on the spot or puts them in one of
 * three inbound queues, from which the event tasks take them and call the registered handlers.
 * Outgoing data is packed by sendData and written by the sender itself when that cannot wait,
 * otherwise by the write task. Events, records and small buffers come from pools and go back there
 * after use. bind must supply the node and channel before anything can flow, and Close stops and
 * joins all tasks.
 */
#include "lib/ipc/dispatcher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "lib/sync/thread_name.h"

namespace tessaryn::ipc {
namespace {

// How often an idle event task gives way before it sleeps.
constexpr int kYieldsBeforeWait = 2;
// The largest frame a sender writes itself: one write, within PIPE_BUF, so
// it is atomic and never waits once the pipe takes a write.
constexpr std::size_t kInlineWriteLimit = kMessageHeaderSize + kBufferSize;

const errs::Error& ErrOutboundQueueFull() {
  static const errs::Error kErr = errs::Error::New("OutboundQueue full");
  return kErr;
}

const errs::Error& ErrInboundQueueFull() {
  static const errs::Error kErr = errs::Error::New("InboundQueue full");
  return kErr;
}

const errs::Error& ErrEventTypeAlreadyExist() {
  static const errs::Error kErr = errs::Error::New("event type already exist");
  return kErr;
}

const errs::Error& ErrChannelReadRunning() {
  static const errs::Error kErr = errs::Error::New("channel read routine already running");
  return kErr;
}

}  // namespace

// The handler table starts out empty, not null, so lookups need no null check. Each of the three
// inbound queues gets the full inboundCapacity. With holdTasks set, the write and event tasks wait
// for startHeldTasks; until then, what cannot be written inline stays queued.
Dispatcher::Dispatcher(std::size_t inboundCapacity, std::size_t outboundCapacity, std::size_t eventTaskCount,
                       PlainSink sink, std::size_t maxPayload, std::size_t byteBudget, bool holdTasks)
    : jsonInbound(inboundCapacity),
      protobufInbound(inboundCapacity),
      orderedInbound(inboundCapacity),
      outbound(outboundCapacity),
      eventProc(std::make_shared<const HandlerTable>()),
      plainSink_(std::move(sink)),
      maxPayloadSize_(maxPayload),
      inboundByteBudget_(byteBudget),
      eventTaskCount_(eventTaskCount) {
  if (!holdTasks) startHeldTasks();
}

void Dispatcher::startHeldTasks() {
  sync::MutexLock lock(tasksMu_);
  // Close sets the same flag, so a start that comes after it creates no threads, and a second
  // start does nothing.
  if (tasksDone_) return;
  tasksDone_ = true;
  // The threads watch stopSignal and not their own jthread stop tokens, so one request in Close
  // reaches all of them.
  writeTask_ = std::jthread([this] {
    sync::NameThisThread("hwd-link-write");
    DispatcherWriteRoutine(stopSignal.get_token());
  });
  eventTasks_.reserve(eventTaskCount_);
  for (std::size_t i = 0; i < eventTaskCount_; ++i) {
    eventTasks_.emplace_back([this] {
      sync::NameThisThread("hwd-link-event");
      DispatcherEventRoutine(stopSignal.get_token());
    });
  }
}

Dispatcher::~Dispatcher() { Close(); }

void Dispatcher::bind(Node* n, Channel* channel, bool startRead) {
  // Both pointers are in place before the read task starts: startChannelRead loads the channel,
  // and an event handled without a node would be dropped.
  node.store(n, std::memory_order_release);
  c.store(channel, std::memory_order_release);
  if (startRead) (void)startChannelRead();
}

errs::Status Dispatcher::startChannelRead() {
  if (channelReadRunning) return errs::Fail(ErrChannelReadRunning());
  Channel* channel = c.load(std::memory_order_acquire);
  if (channel == nullptr) return errs::Fail(ErrChannelReadRunning());
  // Close leaves this flag set, so a later start is refused even though the task has ended.
  channelReadRunning = true;
  readTask_ = std::jthread([this, channel] {
    sync::NameThisThread("hwd-link-read");
    ChannelReadRoutine(*channel, stopSignal.get_token());
  });
  return {};
}

// An empty queue is not enough, since the write task may have popped a record that it is still
// writing; outboundWriting_ covers that stretch. A record whose write failed counts as done too.
// The result is false when time runs out or a stop comes first.
bool Dispatcher::WaitOutboundWritten(std::chrono::milliseconds timeout) {
  sync::MutexLock lock(outboundMu);
  return outboundDrainedCv_.wait_for(lock, stopSignal.get_token(), timeout,
                                     [&]() REQUIRES(outboundMu) { return outbound.Empty() && !outboundWriting_; });
}

// Must not run on one of the dispatcher's own tasks, as a thread cannot join itself. The stop
// request does not interrupt a read in progress: the first join waits until the channel returns.
// Records still queued are not written, so a sender that cares calls WaitOutboundWritten first.
void Dispatcher::Close() {
  stopSignal.request_stop();
  if (readTask_.joinable()) readTask_.join();
  std::vector<std::jthread> eventTasks;
  std::jthread writeTask;
  {
    sync::MutexLock lock(tasksMu_);
    tasksDone_ = true;
    // Moved out under the lock and joined outside it, so that tasksMu_ is not held for as long as
    // the tasks take to end.
    eventTasks.swap(eventTasks_);
    writeTask = std::move(writeTask_);
  }
  for (auto& t : eventTasks) {
    if (t.joinable()) t.join();
  }
  if (writeTask.joinable()) writeTask.join();
  // Cleared only now that no task is left that could be using the channel or node.
  c.store(nullptr, std::memory_order_release);
  node.store(nullptr, std::memory_order_release);
}

// Copies the table, changes the copy and publishes it. A task that holds the previous table goes
// on with it undisturbed, so an event already being handled may still reach the handler just
// replaced.
errs::Status Dispatcher::RegisterEventProc(std::uint16_t eventType, std::shared_ptr<EventProc> proc, bool replace,
                                           Order order) {
  bool taken = false;
  (void)eventProc.Update([&](const std::shared_ptr<const HandlerTable>& table) -> std::shared_ptr<const HandlerTable> {
    if (!replace && table->contains(eventType)) {
      taken = true;
      return table;
    }
    auto next = std::make_shared<HandlerTable>(*table);
    (*next)[eventType] = eventProcInfo{std::move(proc), order};
    return next;
  });
  if (taken) return errs::Fail(ErrEventTypeAlreadyExist());
  return {};
}

std::shared_ptr<const Dispatcher::HandlerTable> Dispatcher::handlers() const { return eventProc.Load(); }

Order Dispatcher::OrderOf(std::uint16_t eventType) const {
  const std::shared_ptr<const HandlerTable> table = handlers();
  const auto it = table->find(eventType);
  // An unregistered type counts as kAny and is queued like others; handleEvent looks it up again
  // and drops it if there is still no handler.
  return it != table->end() ? it->second.order : Order::kAny;
}

errs::Status Dispatcher::sendData(std::uint16_t dataType, std::uint16_t eventType, std::span<const std::uint8_t> data) {
  const std::size_t payloadSize = data.size() + kEventHeaderSize;
  std::unique_ptr<outboundEvent> record = GetOutboundEvent();
  std::uint8_t* payload = nullptr;
  // The limit includes the event header. A payload of exactly 1024 bytes still uses a pooled
  // buffer, one of 1025 gets its own allocation.
  if (payloadSize <= kBufferSize) {
    record->outboundBuffer = GetOutboundBuffer();
    payload = record->outboundBuffer->data();
  } else {
    record->ownBuffer = std::make_unique<std::uint8_t[]>(payloadSize);
    payload = record->ownBuffer.get();
  }
  std::uint64_t seq = 0;
  {
    // Numbering and queueing use different locks, so two concurrent senders may enter the queue in
    // the other order than their numbers. A record that is refused leaves a gap.
    sync::MutexLock lock(sequenceNumMutex);
    seq = ++sequenceNum;
  }
  storeLE<std::uint64_t>(payload, seq);
  storeLE<std::uint64_t>(payload + 8, 0);
  storeLE<std::uint16_t>(payload + 16, dataType);
  storeLE<std::uint16_t>(payload + 18, eventType);
  payload[20] = 0;
  // Bytes 21 to 23 are reserved and left as they are.
  if (!data.empty()) std::memcpy(payload + kEventHeaderSize, data.data(), data.size());
  // A view into the record's own buffer. It stays valid while the record changes hands, because
  // moving the owning pointers does not move the bytes.
  record->eventData = std::span<const std::uint8_t>(payload, payloadSize);
  return addToOutboundQueue(record);
}

errs::Status Dispatcher::addToOutboundQueue(std::unique_ptr<outboundEvent>& record) {
  bool wake = false;
  bool written = false;
  {
    sync::MutexLock lock(outboundMu);
    // With nothing queued or being written, a frame that goes out in one
    // write that cannot wait is written here: the sender is awake anyway
    // (the heartbeat's timer, the start), the write task stays asleep (or
    // has not even started). The lock keeps the write task from starting a
    // frame meanwhile.
    Channel* channel = c.load(std::memory_order_acquire);
    // An empty queue and no write in progress mean that nothing older can be overtaken. With the
    // 8-byte header the limit is 1032 bytes, so a payload of 1024 may go out here and one of 1025
    // is queued.
    if (!outboundWriting_ && outbound.Empty() && channel != nullptr &&
        record->eventData.size() + kMessageHeaderSize <= kInlineWriteLimit && channel->WritableNow()) {
      // A header of its own, since messageHeaderBuf belongs to the write task. A write error is
      // logged in writeRecord and does not reach the sender.
      std::array<std::uint8_t, kMessageHeaderSize> header{};
      writeRecord(*channel, header, *record);
      written = true;
    } else if (outbound.TryPush(record)) {
      // A refused record stays in `record` and goes back to its pools below.
      wake = outboundWaiting_;
    }
  }
  if (written) {
    recycleOutbound(std::move(record));
    return {};
  }
  if (record != nullptr) {
    recycleOutbound(std::move(record));
    return errs::Fail(ErrOutboundQueueFull());
  }
  // The write task sets outboundWaiting_ under the same lock before it sleeps, so no wake-up is
  // lost. Notifying after the lock is dropped spares the woken task a wait for it.
  if (wake) outboundCv_.notify_one();
  return {};
}

errs::Status Dispatcher::addToInboundQueue(DiscardNewQueue<Event>& queue, std::unique_ptr<Event>& event) {
  bool wake = false;
  {
    sync::MutexLock lock(inboundMu);
    // A refused event stays with the caller, who needs it to get the buffers back.
    if (!queue.TryPush(event)) return errs::Fail(ErrInboundQueueFull());
    wake = inboundWaiters_ > 0;
  }
  if (wake) inboundCv_.notify_one();
  return {};
}

void Dispatcher::PutInboundEvent(std::unique_ptr<Event> e) {
  // Drops the view, so that an event resting in the pool does not point into a buffer that has
  // gone elsewhere.
  e->data = {};
  inboundEventPool.Put(std::move(e));
}

void Dispatcher::PutOutboundEvent(std::unique_ptr<outboundEvent> e) {
  e->eventData = {};
  outboundEventPool.Put(std::move(e));
}

bool Dispatcher::takeBudget(std::size_t bytes) {
  std::size_t held = inboundBytes_.load(std::memory_order_relaxed);
  do {
    // Compares with what is left instead of adding, so a huge size cannot overflow. With a budget
    // of 4096 and 3072 held, 1024 bytes fit and 1025 do not; the min keeps the difference from
    // going below zero.
    if (bytes > inboundByteBudget_ - std::min(held, inboundByteBudget_)) return false;
  } while (!inboundBytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void Dispatcher::giveBudget(std::size_t bytes) { inboundBytes_.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t Dispatcher::InboundBytes() const { return inboundBytes_.load(std::memory_order_relaxed); }

void Dispatcher::recycleInbound(std::unique_ptr<Event> e) {
  PutChannelReadBuffer(std::move(e->channelReadBuffer));
  e->ownBuffer.reset();
  // The charge is set to zero as it is given back, so a pooled event cannot return it twice. It
  // goes after the buffers, so the count does not fall while they are still held.
  giveBudget(std::exchange(e->budgetBytes, 0));
  PutInboundEvent(std::move(e));
}

void Dispatcher::recycleOutbound(std::unique_ptr<outboundEvent> e) {
  PutOutboundBuffer(std::move(e->outboundBuffer));
  e->ownBuffer.reset();
  PutOutboundEvent(std::move(e));
}

std::uint64_t Dispatcher::InboundDropped() const {
  // One lock for all three queues makes the sum a single moment's count.
  sync::MutexLock lock(inboundMu);
  return jsonInbound.Dropped() + protobufInbound.Dropped() + orderedInbound.Dropped();
}

std::uint64_t Dispatcher::OutboundDropped() const {
  sync::MutexLock lock(outboundMu);
  return outbound.Dropped();
}

errs::Result<DataJson> Dispatcher::prepareDataJson(std::uint16_t eventType, std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto record = DecodeRecord(eventType, text);
  if (!record) return errs::Fail(record.error());
  return DataJson{eventType, std::move(*record)};
}

void Dispatcher::ChannelReadRoutine(Channel& channel, std::stop_token stop) {
  std::array<std::uint8_t, kMessageHeaderSize> header{};
  std::unique_ptr<Buffer> pooled;
  OwnBuffer own;
  for (;;) {
    // Each path through the loop comes back here, so a buffer that was not handed to an event is
    // released in this one place. After a successful hand-over both pointers are already null.
    if (pooled != nullptr) PutChannelReadBuffer(std::move(pooled));
    own.reset();
    if (stop.stop_requested()) break;

    if (auto r = readChannel(channel, header, kMessageHeaderSize); !r) {
      if (r.error().Is(errs::EOFError())) break;
      // Interrupted and would-block reads are retried below this point, so
      // what arrives here persists: end like end of stream instead of
      // reading the same failure again.
      plain("<ipc>ReadRoutine readChannel err:", r.error());
      break;
    }
    const auto totalSize = loadLE<std::uint32_t>(header.data());
    const auto headerSize = loadLE<std::uint16_t>(header.data() + 4);
    const std::uint8_t version = header[6];
    // A total equal to the header size is refused as well, so the payload size computed below is
    // at least 1.
    if (totalSize <= headerSize || headerSize != kMessageHeaderSize) {
      plain("<ipc>ReadRoutine Msg header format err:", totalSize, headerSize, version);
      continue;
    }
    if (version != kVersion) {
      plain("<ipc>ReadRoutine Msg header version err:", version);
      continue;
    }

    const std::size_t payloadSize = totalSize - kMessageHeaderSize;
    // Checked before budget or memory is taken, so the size a peer announces cannot by itself
    // cause an allocation.
    if (payloadSize > maxPayloadSize_) {
      plain("<ipc>ReadRoutine payload too large, discarded:", payloadSize);
      discardPayload(channel, payloadSize);
      continue;
    }
    // A small payload occupies a whole pooled buffer and is charged for it: 25 bytes count as
    // 1024, while 3000 bytes count as 3000.
    const std::size_t budgetBytes = std::max(payloadSize, kBufferSize);
    if (!takeBudget(budgetBytes)) {
      plain("<ipc>ReadRoutine inbound byte budget exhausted, discarded:", payloadSize);
      discardPayload(channel, payloadSize);
      continue;
    }

    std::span<std::uint8_t> payload;
    if (payloadSize <= kBufferSize) {
      pooled = GetChannelReadBuffer();
      payload = std::span<std::uint8_t>(*pooled).first(payloadSize);
    } else {
      // Without the memory, the frame goes the way of one over the budget.
      own.reset(new (std::nothrow) std::uint8_t[payloadSize]);
      if (own == nullptr) {
        giveBudget(budgetBytes);
        plain("<ipc>ReadRoutine out of memory, discarded:", payloadSize);
        discardPayload(channel, payloadSize);
        continue;
      }
      payload = std::span<std::uint8_t>(own.get(), payloadSize);
    }
    if (auto r = readChannel(channel, payload, payloadSize); !r) {
      giveBudget(budgetBytes);
      plain("<ipc>ReadRoutine readPayload err:", r.error());
      continue;
    }
    // True means that the event now carries the charge and recycleInbound returns it. False leaves
    // the charge with this loop, so it is returned exactly once either way.
    if (!ChannelReadCallback(payload, payloadSize, pooled, own, budgetBytes)) giveBudget(budgetBytes);
  }
  if (pooled != nullptr) PutChannelReadBuffer(std::move(pooled));
  plain("<ipc>ChannelReadRoutine  - stopped");
}

void Dispatcher::discardPayload(Channel& channel, std::size_t size) {
  // Skipped in pooled chunks so the next header is read in step.
  std::unique_ptr<Buffer> chunk = GetChannelReadBuffer();
  for (std::size_t left = size; left > 0;) {
    // A payload of 3000 bytes is skipped as 1024, 1024 and 952. On an error the skipping ends, and
    // the read loop goes on to its next header read.
    const std::size_t n = std::min(left, kBufferSize);
    if (auto r = readChannel(channel, *chunk, n); !r) {
      plain("<ipc>ReadRoutine readPayload err:", r.error());
      break;
    }
    left -= n;
  }
  PutChannelReadBuffer(std::move(chunk));
}

bool Dispatcher::ChannelReadCallback(std::span<const std::uint8_t> payload, std::size_t size,
                                     std::unique_ptr<Buffer>& pooledBuffer, OwnBuffer& ownBuffer,
                                     std::size_t budgetBytes) {
  // An event without data is refused. The check also ensures that the header fields read below lie
  // inside the payload.
  if (size <= kEventHeaderSize || size > payload.size()) return false;
  const std::uint8_t* p = payload.data();
  const auto dataType = loadLE<std::uint16_t>(p + 16);
  const auto eventType = loadLE<std::uint16_t>(p + 18);
  DiscardNewQueue<Event>* queue = nullptr;
  bool onReader = false;  // handled here, on the read thread, not queued
  if (dataType == DataTypeJson) {
    const Order order = OrderOf(eventType);
    // Only an event of at most 1024 bytes, header included, is handled on the read thread. A
    // larger one of the same order goes to jsonInbound, so it does not hold up reading.
    onReader = order == Order::kOnReader && size <= kBufferSize;
    // Queued in the order read: the queue keeps it.
    queue = order == Order::kReceived ? &orderedInbound : &jsonInbound;
  } else if (dataType == DataTypeProtobuf) {
    queue = &protobufInbound;
  } else {
    plain("<ipc>ChannelReadCallback unknown data type:", dataType);
    return false;
  }
  std::unique_ptr<Event> event = GetInboundEvent();
  event->sequenceNum = loadLE<std::uint64_t>(p);
  event->sequenceNumReply = loadLE<std::uint64_t>(p + 8);
  event->dataType = dataType;
  event->eventType = eventType;
  event->replyRequest = p[20];
  // The view stays valid when the buffers move into the event below, as only their owning pointers
  // change.
  event->data = payload.subspan(kEventHeaderSize, size - kEventHeaderSize);
  if (onReader) {
    // The buffers stay with the read loop.
    handleEventGuarded(*event);
    PutInboundEvent(std::move(event));
    return false;
  }
  event->channelReadBuffer = std::move(pooledBuffer);
  event->ownBuffer = std::move(ownBuffer);
  event->budgetBytes = budgetBytes;
  auto queued = addToInboundQueue(*queue, event);
  if (queued) return true;
  plain("<ipc>ChannelReadCallback addToInboundQueue err:", queued.error());
  // The buffers return to the read loop, which releases them on its next turn. The event's charge
  // is cleared because the caller gives it back on false.
  pooledBuffer = std::move(event->channelReadBuffer);
  ownBuffer = std::move(event->ownBuffer);
  event->budgetBytes = 0;
  PutInboundEvent(std::move(event));
  return false;
}

void Dispatcher::handleEvent(const Event& e) {
  Node* n = node.load(std::memory_order_acquire);
  if (n == nullptr) return;
  // Holding this table keeps the handler alive through the call, even if RegisterEventProc
  // replaces it meanwhile.
  const std::shared_ptr<const HandlerTable> table = handlers();
  const auto it = table->find(e.eventType);
  if (it == table->end()) return;
  EventProc& proc = *it->second.eventProc;
  // JSON is decoded into a record that is moved to the handler. A protobuf handler gets a view of
  // the event's buffer, which is recycled soon after it returns, so it must copy what it wants to
  // keep.
  if (e.dataType == DataTypeJson) {
    auto data = prepareDataJson(e.eventType, e.data);
    if (!data) {
      plain("<ipc>DispatcherEventRoutine prepareDataJson err :", data.error());
      return;
    }
    (void)proc.OnEventIPCJson(*n, std::move(*data));
  } else {
    (void)proc.OnEventIPCProtobuf(*n, e.eventType, e.data);
  }
}

void Dispatcher::handleEventGuarded(const Event& e) {
  // Nothing thrown while handling one event ends the task handling it.
  try {
    handleEvent(e);
  } catch (const std::bad_alloc&) {
    plain("<ipc>DispatcherEventRoutine event", e.eventType, "dropped: out of memory");
  } catch (...) {
    plain("<ipc>DispatcherEventRoutine event", e.eventType, "dropped: unexpected failure");
  }
}

void Dispatcher::DispatcherEventRoutine(std::stop_token stop) {
  std::unique_ptr<Event> event;
  bool ordered = false;  // `event` came from orderedInbound
  for (;;) {
    if (event != nullptr) recycleInbound(std::move(event));
    {
      sync::MutexLock lock(inboundMu);
      // The next ordered event waits until the one before it is handled;
      // this task then takes it (it finds the lane free and waiting).
      if (std::exchange(ordered, false)) orderedBusy_ = false;
      // A queued ordered event counts only while no task is handling another one; otherwise a free
      // task would wake and find nothing it may take.
      auto ready = [&]() REQUIRES(inboundMu) {
        return !jsonInbound.Empty() || !protobufInbound.Empty() || (!orderedInbound.Empty() && !orderedBusy_);
      };
      // Under a steady flow the next event usually arrives while this task
      // gives way once or twice; taking it then saves this task a sleep and
      // the read task the wake-up.
      for (int i = 0; i < kYieldsBeforeWait && !ready() && !stop.stop_requested(); ++i) {
        // The lock is let go while yielding, since the read task needs it to queue an event.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      if (!ready()) {
        // Raised and lowered under inboundMu, so addToInboundQueue sees exactly whether a task
        // sleeps and can skip the notification when none does.
        ++inboundWaiters_;
        inboundCv_.wait(lock, stop, ready);
        --inboundWaiters_;
      }
      // A stop wins over waiting events: what is still queued remains unhandled.
      if (stop.stop_requested()) break;
      // The ordered lane first when it is free, so it never waits behind a
      // flow of other events; those go to the other task meanwhile.
      if (!orderedBusy_) event = orderedInbound.TryPop();
      if (event != nullptr) {
        ordered = true;
        // Set under the same lock as the pop, so a second task cannot take the next ordered event
        // before this one is done.
        orderedBusy_ = true;
      } else {
        // Neither queue has priority: start with the other one each time.
        takeJsonFirst_ = !takeJsonFirst_;
        DiscardNewQueue<Event>& first = takeJsonFirst_ ? jsonInbound : protobufInbound;
        DiscardNewQueue<Event>& second = takeJsonFirst_ ? protobufInbound : jsonInbound;
        // With both queues filled, successive picks alternate between JSON and protobuf. If the
        // first choice is empty the other is tried, so no turn is wasted.
        event = first.TryPop();
        if (event == nullptr) event = second.TryPop();
      }
    }
    // There is an event here: without a stop the wait ends only when ready() holds, and the lock
    // was kept from that check to the pop.
    handleEventGuarded(*event);
  }
  plain("<ipc>DispatcherEventRoutine  - stopped");
}

void Dispatcher::DispatcherWriteRoutine(std::stop_token stop) {
  std::unique_ptr<outboundEvent> record;
  for (;;) {
    if (record != nullptr) recycleOutbound(std::move(record));
    {
      sync::MutexLock lock(outboundMu);
      // Cleared only after the previous record has been written. From here until the next pop, a
      // sender that gets the lock may write inline if the queue is empty.
      outboundWriting_ = false;
      auto ready = [&]() REQUIRES(outboundMu) { return !outbound.Empty(); };
      if (!ready()) {
        outboundWaiting_ = true;
        // The queue is empty and the last record is done, which is just what WaitOutboundWritten
        // waits for.
        outboundDrainedCv_.notify_all();
        outboundCv_.wait(lock, stop, ready);
        outboundWaiting_ = false;
      }
      if (stop.stop_requested()) break;
      record = outbound.TryPop();
      // Set together with the pop. Otherwise a sender could see an empty queue and no writer, and
      // put its own frame in the middle of this one.
      outboundWriting_ = record != nullptr;
    }
    Channel* channel = c.load(std::memory_order_acquire);
    // With no channel bound the record is dropped and recycled on the next turn.
    if (channel == nullptr) continue;
    writeRecord(*channel, messageHeaderBuf, *record);
  }
  plain("<ipc>DispatcherWriteRoutine  - stopped");
}

// The caller must be the sole writer: the inline path holds outboundMu throughout, and the write
// task has outboundWriting_ set. Two writers at once could mix the chunks of their frames.
void Dispatcher::writeRecord(Channel& channel, std::span<std::uint8_t> header, const outboundEvent& record) {
  const std::size_t length = record.eventData.size();
  std::size_t written = 0;
  if (auto n = writeChannel(channel, header, record.eventData, length); n) {
    written = *n;
  } else {
    plain("<ipc>DispatcherWriteRoutine err:", n.error());
  }
  // After a failed write `written` is still 0, so this line follows the error in the log and tells
  // how long the lost payload was.
  if (written != length) plain("<ipc>DispatcherWriteRoutine bytes_write err:", written, length);
}

}  // namespace tessaryn::ipc
