/*
 * Ties a channel, which holds the pipe ends, to a dispatcher, which runs the queues and tasks,
 * under one owner. CreateNode builds both and binds them; after that, registration, sending and
 * waiting forward to the dispatcher. Close takes the pair down in a fixed order, and no other
 * method may be called after it, since they use the two pointers unchecked.
 */
#include "lib/ipc/node.h"

#include "lib/ipc/channel.h"
#include "lib/ipc/dispatcher.h"

namespace tessaryn::ipc {

// A close error is lost here; a caller that needs it must call Close first.
Node::~Node() { (void)Close(); }

errs::Status Node::RegisterEventProc(std::uint16_t eventType, std::shared_ptr<EventProc> proc, bool replace,
                                     Order order) {
  return d->RegisterEventProc(eventType, std::move(proc), replace, order);
}

errs::Status Node::StartChannelRead() { return d->startChannelRead(); }

void Node::StartHeldTasks() { d->startHeldTasks(); }

errs::Status Node::SendDataJson(std::uint16_t eventType, const std::optional<Record>& data) {
  const std::string text = ToJson(data ? *data : Record(DataJson_Empty{}));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return d->sendData(DataTypeJson, eventType, std::span<const std::uint8_t>(bytes, text.size()));
}

errs::Status Node::SendDataProtobuf(std::uint16_t eventType, std::span<const std::uint8_t> data) {
  return d->sendData(DataTypeProtobuf, eventType, data);
}

bool Node::WaitWritten(std::chrono::milliseconds timeout) { return d->WaitOutboundWritten(timeout); }

errs::Result<std::vector<int>> Node::RemoteHandle() const { return c->RemoteHandle(); }

errs::Status Node::Close() {
  // A null d marks a node already closed, so the destructor's call after an explicit Close does
  // nothing.
  if (d == nullptr) return {};
  // The channel first: it ends writes and, for pipes it made, the pending read.
  errs::Status closed = c->Close();
  // Runs even when the channel's close failed; that error is kept and returned at the end.
  d->Close();
  // Destroyed before the channel, because bind gave it a raw pointer to that channel.
  d.reset();
  c.reset();
  return closed;
}

errs::Result<std::unique_ptr<Node>> CreateNode(std::optional<Handle> handle, bool startRead) {
  return CreateNode(std::move(handle), startRead, NodeOptions{});
}

errs::Result<std::unique_ptr<Node>> CreateNode(std::optional<Handle> handle, bool startRead, NodeOptions options) {
  auto d = std::make_unique<Dispatcher>(options.inboundCapacity, options.outboundCapacity, options.eventTasks,
                                        std::move(options.plainSink), options.maxPayloadSize, options.inboundByteBudget,
                                        options.holdTasks);
  auto c = createChannel(std::move(handle));
  if (!c) return errs::Fail(c.error());  // the dispatcher's tasks are stopped and joined as it goes
  std::unique_ptr<Node> node(new Node());
  node->c = std::move(*c);
  node->d = std::move(d);
  // Comes last because it passes raw pointers to the node and its channel, and with startRead
  // reading begins.
  node->d->bind(node.get(), node->c.get(), startRead);
  return node;
}

}  // namespace tessaryn::ipc
