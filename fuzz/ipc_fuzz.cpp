// libFuzzer target: arbitrary bytes as the stream a parent writes to the
// link (through the receive loop, with its header checks, buffers, queues and
// pools), and as JSON event data for every payload record. A decoded record
// must write back to JSON that decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc/channel.h"
#include "lib/ipc/dispatcher.h"
#include "lib/ipc/records.h"
#include "lib/ipc/testing/dispatcher_peer.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::ipc;

// Reads from memory in pieces of varying size, then reports end of stream.
class MemoryChannel : public Channel {
 public:
  explicit MemoryChannel(std::string_view input) : input_(input) {}
  errs::Status Close() override { return {}; }
  std::string Name() const override { return "memory"; }
  errs::Result<std::size_t> PlatformRead(std::span<std::uint8_t> buf) override {
    if (input_.empty()) return errs::Fail(errs::EOFError());
    // Short reads, as a pipe may give them.
    const std::size_t want = std::min(buf.size(), std::size_t{1} + (reads_++ % 7) * 300);
    const std::size_t n = std::min(want, input_.size());
    std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    return n;
  }
  errs::Result<std::size_t> PlatformWrite(std::span<const std::uint8_t> buf) override { return buf.size(); }
  errs::Result<std::vector<int>> RemoteHandle() const override { return std::vector<int>{}; }

 private:
  std::string_view input_;
  std::size_t reads_ = 0;
};

// Payloads above this are discarded here, so that random sizes do not make
// every run allocate and clear megabytes; the paths are the same.
constexpr std::size_t kFuzzMaxPayload = 64 * 1024;

void ReceiveLoop(std::string_view bytes) {
  // One dispatcher for all runs, without event tasks: received events stay
  // queued (small queues, so refusals happen too) and are taken and decoded
  // here after each run.
  static Dispatcher d(
      4, 4, 0, [](std::string_view) {}, kFuzzMaxPayload);
  MemoryChannel c(bytes);
  d.ChannelReadRoutine(c, std::stop_token{});
  for (bool json : {true, false}) {
    for (auto& e : testing::DispatcherTestPeer::Drain(d, json)) {
      if (e->dataType == DataTypeJson) {
        auto data = Dispatcher::prepareDataJson(e->eventType, e->data);
        if (data && data->EventType != e->eventType) __builtin_trap();
      }
      testing::DispatcherTestPeer::Recycle(d, std::move(e));
    }
  }
}

void DecodeAll(std::string_view text) {
  static constexpr std::uint16_t kEvents[] = {
      Event_ParentToChild_Heartbeat,     Event_ParentToChild_UpdateUserToken, Event_ParentToChild_UpdateCompanyInfo,
      Event_ParentToChild_SoftwareAlarm, Event_ParentToChild_ProcessAlarm,    Event_ParentToChild_CallChildOut,
  };
  for (std::uint16_t e : kEvents) {
    auto record = DecodeRecord(e, text);
    if (!record) continue;
    const std::string written = ToJson(*record);
    auto again = DecodeRecord(e, written);
    if (!again || ToJson(*again) != written) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReceiveLoop(bytes);
  // As event data: the part after an event header when the input is a
  // frame, and the whole input otherwise.
  DecodeAll(size > 32 ? bytes.substr(32) : bytes);
  DecodeAll(bytes);
  return 0;
}
