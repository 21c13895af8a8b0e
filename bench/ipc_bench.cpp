// Throughput of the parent link against the raw pipe limit measured in the
// same run, the JSON decoding cost per frame, the allocations per received
// frame, and the send path.
//
// Each benchmark iteration moves one batch of frames. The raw figures use the
// same frames and the same chunking (writeChannel on one thread, readChannel
// on another) with no processing; the link figures run the real read task,
// inbound queue, event task and a handler that does nothing. The counter
// "of_raw" is the link's rate divided by the raw rate of the same frame size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "lib/ipc/channel.h"
#include "lib/ipc/dispatcher.h"
#include "lib/ipc/frame_testutil.h"
#include "lib/ipc/node.h"
#include "lib/ipc/records.h"

// Counting allocator: every operator new in this binary is counted.
namespace {
std::atomic<std::uint64_t> gAllocs{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace tessaryn;
using namespace tessaryn::ipc;

constexpr int kBatch = 2000;
constexpr std::string_view kEmptyJson = R"({"Placeholder":0})";

// Voluntary context switches of the whole process so far: each one is a
// thread that went to sleep (on a pipe, a futex or a condition variable).
std::uint64_t ContextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_nvcsw);
}

// Raw rates by frame size, filled by the raw benchmarks that run first.
std::mutex gRawMu;
std::map<std::size_t, double> gRawRate;  // guarded by gRawMu

std::string FramePayload(std::size_t frameSize, std::uint16_t dataType) {
  const std::size_t dataSize = frameSize - kMessageHeaderSize - kEventHeaderSize;
  const std::string data =
      dataType == DataTypeJson && dataSize == kEmptyJson.size() ? std::string(kEmptyJson) : std::string(dataSize, 'x');
  // The payload alone: writeChannel adds the message header.
  return testutil::MakeFrame(1, dataType, Event_ChildToParent_Start, data).substr(kMessageHeaderSize);
}

// Writes batches of one frame to a channel on its own thread, with
// writeChannel's chunking. With `handled`, at most kWindow frames are on the
// way (in the pipe or queued) at any time, so the link's bounded queues never
// refuse one and the figure is what the link sustains.
class BatchWriter {
 public:
  BatchWriter(Channel& c, std::string payload, const std::atomic<std::uint64_t>* handled = nullptr)
      : c_(c), payload_(std::move(payload)), handled_(handled) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~BatchWriter() {
    thread_.request_stop();
    go_.release();
  }
  void WriteBatch() { go_.release(); }

 private:
  void Run(std::stop_token stop) {
    std::array<std::uint8_t, kMessageHeaderSize> header{};
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload_.data());
    const std::span<const std::uint8_t> payload(p, payload_.size());
    for (;;) {
      go_.acquire();
      if (stop.stop_requested()) return;
      for (int i = 0; i < kBatch; ++i) {
        if (handled_ != nullptr) {
          for (std::uint64_t h = handled_->load(); written_ - h >= kWindow; h = handled_->load()) {
            handled_->wait(h);
          }
        }
        if (!writeChannel(c_, header, payload, payload.size())) std::abort();
        ++written_;
      }
    }
  }
  static constexpr std::uint64_t kWindow = 256;  // below the inbound queue's 512
  Channel& c_;
  std::string payload_;
  const std::atomic<std::uint64_t>* handled_;
  std::uint64_t written_ = 0;  // writer thread only
  std::counting_semaphore<> go_{0};
  std::jthread thread_;
};

struct PipePair {
  std::unique_ptr<Channel> writer;
  std::unique_ptr<Channel> reader;
};

PipePair MakePipePair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  PipePair p;
  p.writer = std::make_unique<ChannelDarwin>(File(), File(fds[1], "w"), std::vector<File>{});
  p.reader = std::make_unique<ChannelDarwin>(File(fds[0], "r"), File(), std::vector<File>{});
  return p;
}

void BM_RawPipe(benchmark::State& state) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  PipePair pipe = MakePipePair();
  BatchWriter writer(*pipe.writer, FramePayload(frameSize, DataTypeJson));
  std::array<std::uint8_t, kMessageHeaderSize> header{};
  std::vector<std::uint8_t> payload(frameSize - kMessageHeaderSize);
  const std::uint64_t switchesBefore = ContextSwitches();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    writer.WriteBatch();
    for (int i = 0; i < kBatch; ++i) {
      if (!readChannel(*pipe.reader, header, header.size())) std::abort();
      const std::size_t size = loadLE<std::uint32_t>(header.data()) - kMessageHeaderSize;
      if (!readChannel(*pipe.reader, payload, size)) std::abort();
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["sleeps_per_frame"] =
      static_cast<double>(ContextSwitches() - switchesBefore) / static_cast<double>(state.iterations() * kBatch);
  std::lock_guard lock(gRawMu);
  gRawRate[frameSize] = static_cast<double>(state.iterations() * kBatch) / elapsed.count();
}

// The rate of `frames` over `elapsed` as a fraction of the raw rate.
double OfRaw(std::size_t frameSize, double frames, std::chrono::duration<double> elapsed) {
  std::lock_guard lock(gRawMu);
  const auto it = gRawRate.find(frameSize);
  return it == gRawRate.end() ? 0.0 : frames / elapsed.count() / it->second;
}

// Counts handled frames; wakes the benchmark thread when a batch is done.
class Progress {
 public:
  void Add() {
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    count_.notify_one();  // the windowed writer; no system call unless it waits
    if (n == target_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }
  const std::atomic<std::uint64_t>& Counter() const { return count_; }
  void WaitFor(std::uint64_t target) {
    std::unique_lock lock(mu_);
    target_.store(target, std::memory_order_release);
    cv_.wait(lock, [&] { return count_.load(std::memory_order_acquire) >= target; });
  }
  std::uint64_t Count() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
  std::mutex mu_;
  std::condition_variable cv_;
};

class NoopProc : public EventProc {
 public:
  explicit NoopProc(Progress& p) : progress_(p) {}
  errs::Result<std::optional<DataJsonReply>> OnEventIPCJson(Node&, DataJson event) override {
    benchmark::DoNotOptimize(event);
    progress_.Add();
    return std::nullopt;
  }
  errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(Node&, std::uint16_t,
                                                             std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    progress_.Add();
    return std::vector<std::uint8_t>{};
  }

 private:
  Progress& progress_;
};

// Frames through read task -> inbound queue -> event task -> handler.
void BM_Receive(benchmark::State& state, std::uint16_t dataType) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  Progress progress;
  std::atomic<std::uint64_t> refused{0};
  NodeOptions opts;
  // Only refusals by a full queue can be logged on this path; each one
  // still counts as a frame taken off the pipe.
  opts.plainSink = [&](std::string_view) {
    refused.fetch_add(1);
    progress.Add();
  };
  auto node = CreateNode(std::nullopt, true, std::move(opts));
  if (!node) std::abort();
  if (!(*node)->RegisterEventProc(Event_ChildToParent_Start, std::make_shared<NoopProc>(progress), false)) {
    std::abort();
  }
  auto remote = (*node)->RemoteHandle();
  // The parent's side, on its own copy of the node's peer write end.
  ChannelDarwin peer(File(), File(::dup((*remote)[1]), "peer"), {});
  BatchWriter writer(peer, FramePayload(frameSize, dataType), &progress.Counter());

  std::uint64_t done = 0;
  const std::uint64_t allocsBefore = gAllocs.load();
  const std::uint64_t switchesBefore = ContextSwitches();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    writer.WriteBatch();
    done += kBatch;
    progress.WaitFor(done);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const std::uint64_t allocs = gAllocs.load() - allocsBefore;
  const auto frames = static_cast<double>(state.iterations() * kBatch);
  state.counters["of_raw"] = OfRaw(frameSize, frames, elapsed);
  state.counters["sleeps_per_frame"] = static_cast<double>(ContextSwitches() - switchesBefore) / frames;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
  state.counters["refused"] = static_cast<double>(refused.load());  // 0 with the window
}

void BM_ReceiveJson(benchmark::State& state) { BM_Receive(state, DataTypeJson); }
void BM_ReceiveProtobuf(benchmark::State& state) { BM_Receive(state, DataTypeProtobuf); }

void BM_DecodeEmpty(benchmark::State& state) {
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = Dispatcher::prepareDataJson(
        Event_ChildToParent_Start,
        std::span(reinterpret_cast<const std::uint8_t*>(kEmptyJson.data()), kEmptyJson.size()));
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations());
}

void BM_DecodeUserToken(benchmark::State& state) {
  const std::string json =
      R"({"Domain":"https://console.example.com","DeviceId":"3f2a9c1e-77b1-4c1e-9d1a-2b6f0c8e4a11",)"
      R"("Version":"4.12.0","Build":4120,"Logout":false,"Cookie":[{"Name":"session","Value":"abcdef0123456789",)"
      R"("Path":"/","Domain":"console.example.com","Expires":1767225600,"MaxAge":0,"Secure":true,)"
      R"("HttpOnly":true,"SameSite":2}]})";
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = DecodeRecord(Event_ParentToChild_UpdateUserToken, json);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(json.size());
}

// Reads batches of 49-byte frames off a pipe on its own thread.
class BatchReader {
 public:
  explicit BatchReader(int fd) : fd_(fd) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~BatchReader() {
    thread_.request_stop();
    go_.release();
  }
  void ReadBatch() { go_.release(); }
  void WaitBatch() { done_.acquire(); }

 private:
  void Run(std::stop_token stop) {
    ChannelDarwin c(File(::dup(fd_), "r"), File(), {});
    std::array<std::uint8_t, kMessageHeaderSize> header{};
    std::array<std::uint8_t, kBufferSize> payload{};
    for (;;) {
      go_.acquire();
      if (stop.stop_requested()) return;
      for (int i = 0; i < kBatch; ++i) {
        if (!readChannel(c, header, header.size())) std::abort();
        const std::size_t size = loadLE<std::uint32_t>(header.data()) - kMessageHeaderSize;
        if (!readChannel(c, payload, size)) std::abort();
      }
      done_.release();
    }
  }
  int fd_;
  std::counting_semaphore<> go_{0};
  std::counting_semaphore<> done_{0};
  std::jthread thread_;
};

void BM_RawWrite49(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  BatchReader reader(fds[0]);
  ChannelDarwin writer(File(), File(fds[1], "w"), {});
  const std::string payloadText = FramePayload(49, DataTypeJson);
  const std::span payload(reinterpret_cast<const std::uint8_t*>(payloadText.data()), payloadText.size());
  std::array<std::uint8_t, kMessageHeaderSize> header{};
  for (auto _ : state) {
    reader.ReadBatch();
    for (int i = 0; i < kBatch; ++i) {
      if (!writeChannel(writer, header, payload, payload.size())) std::abort();
    }
    reader.WaitBatch();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(fds[0]);
}

void BM_SendDataJsonEmpty(benchmark::State& state) {
  NodeOptions opts;
  opts.plainSink = [](std::string_view) {};
  auto node = CreateNode(std::nullopt, false, std::move(opts));
  if (!node) std::abort();
  auto remote = (*node)->RemoteHandle();
  BatchReader reader((*remote)[0]);
  std::uint64_t full = 0;
  for (auto _ : state) {
    reader.ReadBatch();
    for (int i = 0; i < kBatch;) {
      if ((*node)->SendDataJson(Event_ChildToParent_Heartbeat, std::nullopt)) {
        ++i;
      } else {
        ++full;  // the queue is full: the write task is behind
        std::this_thread::yield();
      }
    }
    reader.WaitBatch();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["queue_full_retries"] = static_cast<double>(full);
}

}  // namespace

BENCHMARK(BM_RawPipe)->Arg(49)->Arg(1032)->Arg(3000)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ReceiveJson)->Arg(49)->UseRealTime()->MinTime(1.0);
// 1032: the largest frame whose payload travels in a pooled buffer.
BENCHMARK(BM_ReceiveProtobuf)->Arg(1032)->Arg(3000)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecodeEmpty);
BENCHMARK(BM_DecodeUserToken);
BENCHMARK(BM_RawWrite49)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SendDataJsonEmpty)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
