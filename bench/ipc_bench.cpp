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
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "lib/ipc/channel.h"
#include "lib/ipc/dispatcher.h"
#include "lib/ipc/node.h"
#include "lib/ipc/records.h"
#include "lib/ipc/testing/frame.h"
#include "lib/sync/mutex.h"

#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// ---------------------------------------------------------------------------
// The link's decoder before the streaming one: a whole nlohmann document,
// then a copy into the record. Kept here only as the baseline of the decoding
// figures, which are measured against it in the same run.
namespace baseline {
using namespace tessaryn;
using namespace tessaryn::ipc;

// Read documents keep their members sorted by key (lookups stay
// logarithmic however many members a payload has); written ones keep field
// order.
using Json = nlohmann::json;

// The parser that builds the document, keeping the parse error's text
// instead of throwing it.
class DomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DomParser(Json& out) : json_sax_dom_parser<Json>(out, false) {}

  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    error = ex.what();
    return json_sax_dom_parser<Json>::parse_error(pos, token, ex);
  }

  std::string error;
};

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

errs::Error KindError(const Json& v, std::string_view field, std::string_view type) {
  return errs::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for field `key`: the member with exactly that key, otherwise
// the first in byte order of the keys equal to it without regard to ASCII
// letter case. (A key repeated exactly keeps its last value.) Null when there
// is none or it holds null.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (EqualFoldAscii(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  return found == nullptr || found->is_null() ? nullptr : found;
}

// Binding of one field. `v` is null for a missing or null member, which
// leaves the field as it is (empty: records start empty).
[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, std::int64_t& out) {
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return errs::Fail(
          errs::Error::New(fmt::format("json: cannot unmarshal number {} into field {} of type int64", u, field)));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // A number with a fraction or an exponent, or beyond 64 bits, parses as a
  // floating point value: never an integer, even when it is integral.
  return errs::Fail(KindError(*v, field, "int64"));
}

[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, bool& out) {
  if (v == nullptr) return {};
  if (!v->is_boolean()) return errs::Fail(KindError(*v, field, "bool"));
  out = v->get<bool>();
  return {};
}

[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, std::string& out) {
  if (v == nullptr) return {};
  if (!v->is_string()) return errs::Fail(KindError(*v, field, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

template <typename T>
[[nodiscard]] errs::Status BindObject(const Json& obj, T& out);

template <typename T>
[[nodiscard]] errs::Status Bind(const Json* v, std::string_view field, std::vector<T>& out) {
  if (v == nullptr) return {};
  if (!v->is_array()) return errs::Fail(KindError(*v, field, "list"));
  out.clear();
  out.reserve(v->size());
  for (const Json& elem : *v) {
    T item{};
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto ok = Bind(elem.is_null() ? nullptr : &elem, field, item); !ok) return ok;
    } else if (!elem.is_null()) {
      if (!elem.is_object()) return errs::Fail(KindError(elem, field, "object"));
      if (auto ok = BindObject(elem, item); !ok) return ok;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// Binds `obj`'s member `key` into `out`; returns from the caller on failure.
#define TESSARYN_BIND(obj, rec, key, out)                                       \
  do {                                                                          \
    if (auto ok_ = Bind(Member(obj, key), #rec "." key, out); !ok_) return ok_; \
  } while (0)

template <>
errs::Status BindObject(const Json& o, DataJson_Empty& r) {
  TESSARYN_BIND(o, DataJson_Empty, "Placeholder", r.Placeholder);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_Cookie& r) {
  TESSARYN_BIND(o, DataJson_Cookie, "Name", r.Name);
  TESSARYN_BIND(o, DataJson_Cookie, "Value", r.Value);
  TESSARYN_BIND(o, DataJson_Cookie, "Path", r.Path);
  TESSARYN_BIND(o, DataJson_Cookie, "Domain", r.Domain);
  TESSARYN_BIND(o, DataJson_Cookie, "Expires", r.Expires);
  TESSARYN_BIND(o, DataJson_Cookie, "MaxAge", r.MaxAge);
  TESSARYN_BIND(o, DataJson_Cookie, "Secure", r.Secure);
  TESSARYN_BIND(o, DataJson_Cookie, "HttpOnly", r.HttpOnly);
  TESSARYN_BIND(o, DataJson_Cookie, "SameSite", r.SameSite);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_UpdateUserToken& r) {
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Domain", r.Domain);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "DeviceId", r.DeviceId);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Version", r.Version);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Build", r.Build);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Logout", r.Logout);
  TESSARYN_BIND(o, DataJson_UpdateUserToken, "Cookie", r.Cookie);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_CompanyInfo& r) {
  TESSARYN_BIND(o, DataJson_CompanyInfo, "Code", r.Code);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "Name", r.Name);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "Domain", r.Domain);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "SoftwarePublicKey", r.SoftwarePublicKey);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "SelfSignedCA", r.SelfSignedCA);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "EnableSoftwarePublicKey", r.EnableSoftwarePublicKey);
  TESSARYN_BIND(o, DataJson_CompanyInfo, "EnableSelfSignedCA", r.EnableSelfSignedCA);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_AlarmSoftware& r) {
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "software_id", r.SoftwareID);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "software_name", r.SoftwareName);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "publisher", r.Publisher);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "should_install", r.ShouldInstall);
  TESSARYN_BIND(o, DataJson_AlarmSoftware, "level", r.Level);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_SoftwareAlarm& r) {
  TESSARYN_BIND(o, DataJson_SoftwareAlarm, "is_active", r.IsActive);
  TESSARYN_BIND(o, DataJson_SoftwareAlarm, "event_type", r.EventType);
  TESSARYN_BIND(o, DataJson_SoftwareAlarm, "softwares", r.Softwares);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_AlarmProcess& r) {
  TESSARYN_BIND(o, DataJson_AlarmProcess, "name", r.Name);
  TESSARYN_BIND(o, DataJson_AlarmProcess, "signature", r.Signature);
  TESSARYN_BIND(o, DataJson_AlarmProcess, "should_install", r.ShouldInstall);
  TESSARYN_BIND(o, DataJson_AlarmProcess, "level", r.Level);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_ProcessAlarm& r) {
  TESSARYN_BIND(o, DataJson_ProcessAlarm, "is_active", r.IsActive);
  TESSARYN_BIND(o, DataJson_ProcessAlarm, "processes", r.Processes);
  return {};
}

template <>
errs::Status BindObject(const Json& o, DataJson_CallChildOut& r) {
  TESSARYN_BIND(o, DataJson_CallChildOut, "ReturnMessage", r.ReturnMessage);
  TESSARYN_BIND(o, DataJson_CallChildOut, "ReturnData", r.ReturnData);
  return {};
}

#undef TESSARYN_BIND

template <typename T>
errs::Result<Record> Decode(const Json& root, std::string_view typeName) {
  T record{};
  // A top-level null leaves the record empty.
  if (root.is_null()) return Record(std::move(record));
  if (!root.is_object()) {
    return errs::Fail(
        errs::Error::New(fmt::format("json: cannot unmarshal {} into record {}", KindName(root), typeName)));
  }
  if (auto ok = BindObject(root, record); !ok) return errs::Fail(ok.error());
  return Record(std::move(record));
}

errs::Result<Record> DecodeRecordBaseline(std::uint16_t eventType, std::string_view json) {
  Json root;
  DomParser parser(root);
  if (!Json::sax_parse(json.begin(), json.end(), &parser) || parser.is_errored()) {
    if (parser.error.empty()) parser.error = "invalid JSON text";
    return errs::Fail(errs::Error::New(std::move(parser.error)));
  }
  switch (eventType) {
    case Event_ParentToChild_UpdateUserToken:
      return Decode<DataJson_UpdateUserToken>(root, "DataJson_UpdateUserToken");
    case Event_ParentToChild_UpdateCompanyInfo:
      return Decode<DataJson_CompanyInfo>(root, "DataJson_CompanyInfo");
    case Event_ParentToChild_SoftwareAlarm:
      return Decode<DataJson_SoftwareAlarm>(root, "DataJson_SoftwareAlarm");
    case Event_ParentToChild_ProcessAlarm:
      return Decode<DataJson_ProcessAlarm>(root, "DataJson_ProcessAlarm");
    case Event_ParentToChild_CallChildOut:
      return Decode<DataJson_CallChildOut>(root, "DataJson_CallChildOut");
    default:
      return Decode<DataJson_Empty>(root, "DataJson_Empty");
  }
}

}  // namespace baseline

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
sync::Mutex gRawMu;
std::map<std::size_t, double> gRawRate GUARDED_BY(gRawMu);

std::string FramePayload(std::size_t frameSize, std::uint16_t dataType) {
  const std::size_t dataSize = frameSize - kMessageHeaderSize - kEventHeaderSize;
  const std::string data =
      dataType == DataTypeJson && dataSize == kEmptyJson.size() ? std::string(kEmptyJson) : std::string(dataSize, 'x');
  // The payload alone: writeChannel adds the message header.
  return testing::EncodeFrame(1, dataType, Event_ChildToParent_Start, data).substr(kMessageHeaderSize);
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
  p.writer = std::make_unique<PipeChannel>(File(), File(fds[1], "w"), std::vector<File>{});
  p.reader = std::make_unique<PipeChannel>(File(fds[0], "r"), File(), std::vector<File>{});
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
  sync::MutexLock lock(gRawMu);
  gRawRate[frameSize] = static_cast<double>(state.iterations() * kBatch) / elapsed.count();
}

// The rate of `frames` over `elapsed` as a fraction of the raw rate.
double OfRaw(std::size_t frameSize, double frames, std::chrono::duration<double> elapsed) {
  sync::MutexLock lock(gRawMu);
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
      sync::MutexLock lock(mu_);
      cv_.notify_one();
    }
  }
  const std::atomic<std::uint64_t>& Counter() const { return count_; }
  void WaitFor(std::uint64_t target) {
    sync::MutexLock lock(mu_);
    target_.store(target, std::memory_order_release);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return count_.load(std::memory_order_acquire) >= target; });
  }
  std::uint64_t Count() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
  sync::Mutex mu_;
  std::condition_variable_any cv_;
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
  PipeChannel peer(File(), File(::dup((*remote)[1]), "peer"), {});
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

// The sample user session of the decoding figures.
const std::string kSessionJson =
    R"({"Domain":"https://console.example.com","DeviceId":"3f2a9c1e-77b1-4c1e-9d1a-2b6f0c8e4a11",)"
    R"("Version":"4.12.0","Build":4120,"Logout":false,"Cookie":[{"Name":"session","Value":"abcdef0123456789",)"
    R"("Path":"/","Domain":"console.example.com","Expires":1767225600,"MaxAge":0,"Secure":true,)"
    R"("HttpOnly":true,"SameSite":2}]})";

template <typename Decode>
void DecodeLoop(benchmark::State& state, std::uint16_t eventType, std::string_view json, Decode decode) {
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = decode(eventType, json);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(json.size());
}

// The dispatcher's path: the decoded record in a DataJson.
void BM_DecodeEmpty(benchmark::State& state) {
  DecodeLoop(state, Event_ChildToParent_Start, kEmptyJson, [](std::uint16_t e, std::string_view j) {
    return Dispatcher::prepareDataJson(e, std::span(reinterpret_cast<const std::uint8_t*>(j.data()), j.size()));
  });
}
void BM_DecodeEmptyBaseline(benchmark::State& state) {
  DecodeLoop(state, Event_ChildToParent_Start, kEmptyJson, [](std::uint16_t e, std::string_view j) {
    auto r = baseline::DecodeRecordBaseline(e, j);
    return r ? errs::Result<DataJson>(DataJson{e, std::move(*r)}) : errs::Fail(r.error());
  });
}
void BM_DecodeUserToken(benchmark::State& state) {
  DecodeLoop(state, Event_ParentToChild_UpdateUserToken, kSessionJson, DecodeRecord);
}
void BM_DecodeUserTokenBaseline(benchmark::State& state) {
  DecodeLoop(state, Event_ParentToChild_UpdateUserToken, kSessionJson, baseline::DecodeRecordBaseline);
}

// Writing a record: the sample session (what the event handler logs of
// every session) and a company record with 16 CA texts of a typical size.
void EncodeLoop(benchmark::State& state, const Record& record) {
  const std::uint64_t before = gAllocs.load();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ToJson(record);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocs_per_record"] =
      static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_EncodeUserToken(benchmark::State& state) {
  auto record = DecodeRecord(Event_ParentToChild_UpdateUserToken, kSessionJson);
  if (!record) std::abort();
  EncodeLoop(state, *record);
}
void BM_EncodeCompany(benchmark::State& state) {
  DataJson_CompanyInfo company{"acme", "Acme Corp", "console.example.com", "", {}, false, true};
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + std::string(1200, 'M') + "\n-----END CERTIFICATE-----\n";
  company.SelfSignedCA.assign(16, pem);
  EncodeLoop(state, company);
}

// Peak resident memory of a process that receives the worst frames: each
// case runs in a child process of its own (the bench is single-threaded
// between benchmarks), which reports its peak (VmHWM) and the baseline cases
// run in the same way. Counters are in MiB.
namespace worst {

// Blocks every handled event while `hold` is set, like two event tasks held
// by token sync passes; counts what it handled.
class HoldingProc : public EventProc {
 public:
  errs::Result<std::optional<DataJsonReply>> OnEventIPCJson(Node&, DataJson event) override {
    sync::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !hold_; });
    if (event.EventType == kMarker) marker_ = true;
    cv_.notify_all();
    return std::nullopt;
  }
  errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(Node&, std::uint16_t,
                                                             std::span<const std::uint8_t>) override {
    return std::vector<std::uint8_t>{};
  }
  void Release() {
    sync::MutexLock lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitMarker() {
    sync::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return marker_; });
  }
  static constexpr std::uint16_t kMarker = 6;

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ GUARDED_BY(mu_) = true;
  bool marker_ GUARDED_BY(mu_) = false;
};

double PeakMiB() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024.0;
}

// Sends `frame` `count` times to a node with the given inbound budget while
// both event tasks are held, then lets them go and waits for a marker event
// behind all.
double LinkPeak(const std::string& frame, int count, std::size_t budget) {
  NodeOptions opts;
  opts.plainSink = [](std::string_view) {};
  opts.inboundByteBudget = budget;
  auto node = CreateNode(std::nullopt, true, std::move(opts));
  if (!node) std::abort();
  auto proc = std::make_shared<HoldingProc>();
  for (std::uint16_t e : {Event_ParentToChild_UpdateUserToken, HoldingProc::kMarker}) {
    if (!(*node)->RegisterEventProc(e, proc, true)) std::abort();
  }
  const int peer = (*(*node)->RemoteHandle())[1];
  // The first two frames keep the event tasks busy; the rest queue up.
  for (int i = 0; i < count; ++i) {
    if (!testing::WriteFd(peer, frame)) std::abort();
  }
  proc->Release();
  if (!testing::WriteFd(peer, testing::EncodeFrame(1, DataTypeJson, HoldingProc::kMarker, "{}"))) std::abort();
  proc->WaitMarker();
  return PeakMiB();
}

// Runs `body` in a child and returns the number it reports.
template <typename Body>
double InChild(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double v = body();
    (void)!::write(fds[1], &v, sizeof v);
    ::_exit(0);
  }
  ::close(fds[1]);
  double v = -1;
  (void)!::read(fds[0], &v, sizeof v);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return v;
}

std::string PaddedSession(std::size_t size) {
  std::string json = R"({"Domain":"d","Pad":")";
  json.append(size - json.size() - 2, 'x');
  json += "\"}";
  return json;
}

}  // namespace worst

void BM_PeakResidentWorstFrames(benchmark::State& state) {
  using namespace worst;
  // Each child makes its own frames: nothing large is inherited.
  auto nested = [] { return std::string(15 << 20, '['); };
  auto nestedFrame = [&] {
    return testing::EncodeFrame(1, DataTypeJson, Event_ParentToChild_UpdateUserToken, nested());
  };
  auto paddedFrame = [] {
    return testing::EncodeFrame(1, DataTypeJson, Event_ParentToChild_UpdateUserToken, PaddedSession(8 << 20));
  };
  for (auto _ : state) {
    state.counters["idle_MiB"] = InChild([] { return LinkPeak("", 0, kInboundByteBudget); });
    state.counters["nested_15MiB_MiB"] = InChild([&] { return LinkPeak(nestedFrame(), 1, kInboundByteBudget); });
    state.counters["nested_15MiB_baseline_decoder_MiB"] = InChild([&] {
      (void)baseline::DecodeRecordBaseline(Event_ParentToChild_UpdateUserToken, nested());
      return PeakMiB();
    });
    state.counters["backlog_32x8MiB_MiB"] = InChild([&] { return LinkPeak(paddedFrame(), 32, kInboundByteBudget); });
    state.counters["backlog_32x8MiB_no_budget_MiB"] =
        InChild([&] { return LinkPeak(paddedFrame(), 32, std::numeric_limits<std::size_t>::max()); });
  }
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
    PipeChannel c(File(::dup(fd_), "r"), File(), {});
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
  PipeChannel writer(File(), File(fds[1], "w"), {});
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
BENCHMARK(BM_RawWrite49)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SendDataJsonEmpty)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecodeEmpty);
BENCHMARK(BM_DecodeEmptyBaseline);
BENCHMARK(BM_DecodeUserToken);
BENCHMARK(BM_DecodeUserTokenBaseline);
BENCHMARK(BM_EncodeUserToken);
BENCHMARK(BM_EncodeCompany);
// Last: forks, so it runs while no other thread is alive.
BENCHMARK(BM_PeakResidentWorstFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
