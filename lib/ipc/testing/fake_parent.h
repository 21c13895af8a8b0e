// A parent for tests of the agent's side of the link, on real pipes: it
// writes frames to the agent and reads and decodes, on a thread of its own,
// every frame the agent writes until end of stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/ipc/testing/frame.h"
#include "lib/sync/mutex.h"

namespace tessaryn::ipc::testing {

// The ends of one pipe.
struct PipeFds {
  int readFd = -1;
  int writeFd = -1;
};

// A close-on-exec pipe whose descriptors sit at 10 or above, so that a test's
// own descriptors never take 3 or 4; both -1 on an error.
[[nodiscard]] PipeFds MakeHighPipe();
// `fd` moved to a close-on-exec descriptor of 10 or above (`fd` is closed).
[[nodiscard]] int MoveHigh(int fd);

// Thread-safe: frames arrive on the reader thread, the test calls from its
// own threads. The destructor closes every end this side still holds and
// joins the reader, which needs the agent's write end closed as well.
class FakeParent {
 public:
  // `wait` bounds every Wait* call.
  explicit FakeParent(std::chrono::milliseconds wait = std::chrono::seconds(20));
  ~FakeParent();
  FakeParent(const FakeParent&) = delete;
  FakeParent& operator=(const FakeParent&) = delete;

  // The agent's ends (read end of parent->agent, write end of agent->parent);
  // the caller owns them from now on. Once only.
  [[nodiscard]] PipeFds TakeAgentEnds();

  // Writes one frame with the next sequence number (1, 2, ...); false on an
  // error. One test thread at a time.
  [[nodiscard]] bool Send(std::uint16_t eventType, std::string_view data, std::uint16_t dataType = kDataTypeJson);

  // Ends the agent's read stream, so its read thread can be joined.
  void CloseToAgent();

  // Waits until at least `n` frames have arrived (or the stream ended);
  // returns what has arrived.
  [[nodiscard]] std::vector<Frame> WaitForFrames(std::size_t n);
  // Waits until `n` frames of `eventType` have arrived (or the stream
  // ended); returns what has arrived.
  [[nodiscard]] std::vector<Frame> WaitForEvents(std::uint16_t eventType, std::size_t n);

  // Stops reading after the frame under way, so the pipe and then the
  // agent's outbound queue fill up; Resume reads on.
  void Pause();
  void Resume();

  // Every frame, once the agent's write end is closed (joins the reader).
  [[nodiscard]] std::vector<Frame> AllFrames();

 private:
  void ReadFrames();

  const std::chrono::milliseconds wait_;
  PipeFds agentEnds_;  // until taken
  int toAgentWrite_ = -1;
  int fromAgentRead_ = -1;
  std::uint64_t sequenceNum_ = 0;
  sync::Mutex framesMu_;
  std::condition_variable_any framesCv_;
  std::vector<Frame> frames_ GUARDED_BY(framesMu_);
  bool ended_ GUARDED_BY(framesMu_) = false;
  bool paused_ GUARDED_BY(framesMu_) = false;
  std::jthread reader_;  // last: started once everything above is set
};

}  // namespace tessaryn::ipc::testing
