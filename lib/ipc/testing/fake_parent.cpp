/*
 * Plays the parent over two pipes: Send encodes and writes frames, while a reader thread decodes
 * what the agent writes and appends it to frames_. That list and the paused_ and ended_ flags
 * share framesMu_, and framesCv_ wakes both the waiting test and a paused reader. End of stream or
 * an unreadable frame sets ended_, which releases the waiters early. Joining the reader can block
 * as long as the agent's write end is open.
 */
#include "lib/ipc/testing/fake_parent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tessaryn::ipc::testing {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int MoveHigh(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up and leaves `fd` open, hence the
  // close that follows.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

PipeFds MakeHighPipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return {};
  return PipeFds{.readFd = MoveHigh(fds[0]), .writeFd = MoveHigh(fds[1])};
}

FakeParent::FakeParent(std::chrono::milliseconds wait) : wait_(wait) {
  const PipeFds toAgent = MakeHighPipe();
  const PipeFds fromAgent = MakeHighPipe();
  toAgentWrite_ = toAgent.writeFd;
  fromAgentRead_ = fromAgent.readFd;
  agentEnds_ = PipeFds{.readFd = toAgent.readFd, .writeFd = fromAgent.writeFd};
  reader_ = std::jthread([this] { ReadFrames(); });
}

FakeParent::~FakeParent() {
  // A paused reader would never reach end of stream, so it is woken before the join.
  // fromAgentRead_ is closed only afterwards because the reader still uses it.
  Resume();
  CloseToAgent();
  CloseFd(agentEnds_.readFd);
  CloseFd(agentEnds_.writeFd);
  if (reader_.joinable()) reader_.join();
  CloseFd(fromAgentRead_);
}

PipeFds FakeParent::TakeAgentEnds() { return std::exchange(agentEnds_, PipeFds{}); }

bool FakeParent::Send(std::uint16_t eventType, std::string_view data, std::uint16_t dataType) {
  return WriteFd(toAgentWrite_, EncodeFrame(++sequenceNum_, dataType, eventType, data));
}

void FakeParent::CloseToAgent() { CloseFd(toAgentWrite_); }

std::vector<Frame> FakeParent::WaitForFrames(std::size_t n) {
  sync::MutexLock lock(framesMu_);
  framesCv_.wait_for(lock, wait_, [&]() REQUIRES(framesMu_) { return frames_.size() >= n || ended_; });
  return frames_;
}

std::vector<Frame> FakeParent::WaitForEvents(std::uint16_t eventType, std::size_t n) {
  sync::MutexLock lock(framesMu_);
  framesCv_.wait_for(lock, wait_, [&]() REQUIRES(framesMu_) {
    const auto count = std::ranges::count(frames_, eventType, &Frame::eventType);
    return static_cast<std::size_t>(count) >= n || ended_;
  });
  return frames_;
}

void FakeParent::Pause() {
  sync::MutexLock lock(framesMu_);
  paused_ = true;
}

void FakeParent::Resume() {
  sync::MutexLock lock(framesMu_);
  paused_ = false;
  framesCv_.notify_all();
}

std::vector<Frame> FakeParent::AllFrames() {
  // The join can hang while the reader is paused, so call Resume first.
  if (reader_.joinable()) reader_.join();
  sync::MutexLock lock(framesMu_);
  return frames_;
}

void FakeParent::ReadFrames() {
  while (true) {
    {
      sync::MutexLock lock(framesMu_);
      framesCv_.wait(lock, [&]() REQUIRES(framesMu_) { return !paused_; });
    }
    // Read without the lock: this may block for long, and Pause and the waiting methods need
    // framesMu_ meanwhile.
    auto frame = ReadFrame(fromAgentRead_);
    if (!frame) break;
    sync::MutexLock lock(framesMu_);
    frames_.push_back(std::move(*frame));
    framesCv_.notify_all();
  }
  sync::MutexLock lock(framesMu_);
  ended_ = true;
  framesCv_.notify_all();
}

}  // namespace tessaryn::ipc::testing
