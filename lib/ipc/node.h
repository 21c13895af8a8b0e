// The parent link's public face: Node and its handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/ipc/file.h"
#include "lib/ipc/format.h"
#include "lib/ipc/records.h"

namespace tessaryn::ipc {

// Optional list of files: [read end, write end].
using Handle = std::vector<File>;

class Node;

// How the events of one number are handed to their handler.
enum class Order {
  // On whichever event thread is free: two events (also of one number) may
  // be handled at the same time.
  kAny,
  // One at a time, in the order received, together with every other number
  // registered so: records that build on each other take effect in the
  // order sent. The other event thread stays free for the rest.
  kReceived,
  // On the read thread, as soon as it is read, when its payload fits a
  // pooled buffer (a larger one goes as kAny): no hand-off, no event thread
  // woken. Only for handlers that are cheap and never wait (the heartbeat),
  // since the next frame is read after it.
  kOnReader,
};

// A handler of received events. Runs on the link's two event threads (or
// its read thread, for numbers registered with Order::kOnReader): two events
// (also of one number) may be handled at the same time, unless their numbers
// were registered with Order::kReceived.
class EventProc {
 public:
  virtual ~EventProc() = default;
  virtual errs::Result<std::optional<DataJsonReply>> OnEventIPCJson(Node& node, DataJson event) = 0;
  // `data` is valid only during the call.
  virtual errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(Node& node, std::uint16_t eventType,
                                                                     std::span<const std::uint8_t> data) = 0;
};

class Dispatcher;
class Channel;

// Receives each diagnostic line of the link (without date and newline).
using PlainSink = std::function<void(std::string_view line)>;

// Sizes and the diagnostic sink of a node; the defaults are production's.
struct NodeOptions {
  std::size_t inboundCapacity = kInboundQueueCapacity;
  std::size_t outboundCapacity = kOutboundQueueCapacity;
  std::size_t eventTasks = kEventTasks;
  PlainSink plainSink;                                 // empty: the plain diagnostic stream on standard error
  std::size_t maxPayloadSize = kMaxPayloadSize;        // larger payloads are read and discarded
  std::size_t inboundByteBudget = kInboundByteBudget;  // see kInboundByteBudget
  // The event and write tasks wait for StartHeldTasks: what is read
  // meanwhile waits in its queue, bounded as ever (the read thread's
  // handlers still run), and a frame its sender cannot write at once waits
  // in the outbound queue. For a start that must not wait for threads.
  bool holdTasks = false;
};

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "event type already exist" without replace when a handler is registered.
  // `order` applies to JSON events of the number from the next one read.
  [[nodiscard]] errs::Status RegisterEventProc(std::uint16_t eventType, std::shared_ptr<EventProc> proc, bool replace,
                                               Order order = Order::kAny);
  // "channel read routine already running" once a read task was ever started.
  [[nodiscard]] errs::Status StartChannelRead();
  // Starts the tasks of a node made with holdTasks; nothing otherwise, or
  // when they run already.
  void StartHeldTasks();
  // Queues `data` (none: DataJson_Empty) as JSON; "OutboundQueue full" when full.
  [[nodiscard]] errs::Status SendDataJson(std::uint16_t eventType, const std::optional<Record>& data);
  [[nodiscard]] errs::Status SendDataProtobuf(std::uint16_t eventType, std::span<const std::uint8_t> data);
  // Waits, at most `timeout`, until everything queued so far is written to
  // the peer; false otherwise (see Dispatcher::WaitOutboundWritten).
  [[nodiscard]] bool WaitWritten(std::chrono::milliseconds timeout);
  // The peer's pipe ends when the channel made them: [peer read end, peer write end].
  [[nodiscard]] errs::Result<std::vector<int>> RemoteHandle() const;
  // Closes the channel, stops and joins every task. Called at most once; the
  // destructor does it otherwise. A read already waiting on a pipe whose
  // writer is still open holds it until that read returns.
  [[nodiscard]] errs::Status Close();

 private:
  friend errs::Result<std::unique_ptr<Node>> CreateNode(std::optional<Handle> handle, bool startRead,
                                                        NodeOptions options);
  Node() = default;
  std::unique_ptr<Channel> c;
  std::unique_ptr<Dispatcher> d;
};

// Makes the dispatcher (queues of 512, two event tasks, one write task) and
// the channel; starts the read task when `startRead`.
[[nodiscard]] errs::Result<std::unique_ptr<Node>> CreateNode(std::optional<Handle> handle, bool startRead);
[[nodiscard]] errs::Result<std::unique_ptr<Node>> CreateNode(std::optional<Handle> handle, bool startRead,
                                                             NodeOptions options);

}  // namespace tessaryn::ipc
