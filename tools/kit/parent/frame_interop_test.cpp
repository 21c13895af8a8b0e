// The kit's C frame header against the agent's own link (lib/ipc) on a real
// pipe pair: what the header encodes the link decodes into the records the
// agent handles, and what the link writes the header decodes.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sync/mutex.h"

#include "lib/ipc/node.h"
#include "lib/ipc/records.h"
#include "tools/kit/parent/tessaryn_hwd_frame.h"

namespace tessaryn::kit {
namespace {

using namespace std::chrono_literals;

// The header's constants are the link's own.
static_assert(THWD_MESSAGE_HEADER_SIZE == ipc::kMessageHeaderSize);
// These checks run at compile time, so a constant that drifts from the link's fails the build
// before a test can run.
static_assert(THWD_EVENT_HEADER_SIZE == ipc::kEventHeaderSize);
static_assert(THWD_FRAME_VERSION == ipc::kVersion);
static_assert(THWD_MAX_PAYLOAD_SIZE == ipc::kMaxPayloadSize);
static_assert(THWD_DATA_TYPE_JSON == ipc::DataTypeJson && THWD_DATA_TYPE_OPAQUE == ipc::DataTypeProtobuf);
// The heartbeat is compared twice because the link has one name per direction, and the header uses
// a single number for both.
static_assert(THWD_EVENT_HEARTBEAT == ipc::Event_ParentToChild_Heartbeat &&
              THWD_EVENT_HEARTBEAT == ipc::Event_ChildToParent_Heartbeat &&
              THWD_EVENT_CHILD_START == ipc::Event_ChildToParent_Start &&
              THWD_EVENT_PARENT_QUIT == ipc::Event_ParentToChild_Quit &&
              THWD_EVENT_CHILD_QUIT == ipc::Event_ChildToParent_Quit &&
              THWD_EVENT_USER_SESSION == ipc::Event_ParentToChild_UpdateUserToken &&
              THWD_EVENT_COMPANY_INFO == ipc::Event_ParentToChild_UpdateCompanyInfo);

// What the link handed to its handler: JSON records and opaque bytes alike.
struct Received {
  std::uint16_t eventType = 0;
  std::optional<ipc::Record> record;  // JSON events
  std::string bytes;                  // opaque events
};

// Stands in for the agent's handler: the link's tasks call it, it appends to got_ under mu_, and
// the test thread picks events up by position through Wait.
class RecordingProc : public ipc::EventProc {
 public:
  errs::Result<std::optional<ipc::DataJsonReply>> OnEventIPCJson(ipc::Node&, ipc::DataJson event) override {
    Add({event.EventType, std::move(event.Data), {}});
    // An empty optional in a successful result: the event counts as handled and no reply record is
    // given.
    return std::optional<ipc::DataJsonReply>{};
  }
  errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(ipc::Node&, std::uint16_t eventType,
                                                             std::span<const std::uint8_t> data) override {
    // Copying by iterator range detaches the bytes from the link's span and keeps any NUL in them.
    Add({eventType, std::nullopt, std::string(data.begin(), data.end())});
    return std::vector<std::uint8_t>{};
  }
  // The n-th event handled (from 0), once it is there.
  std::optional<Received> Wait(std::size_t n) {
    sync::MutexLock lock(mu_);
    // The predicate is checked before sleeping, so an event that came before the call is returned
    // at once. After 30 s without it the caller gets nullopt instead of hanging.
    if (!cv_.wait_for(lock, 30s, [&]() REQUIRES(mu_) { return got_.size() > n; })) return std::nullopt;
    // Copied out while the lock is still held, since a later push_back may move the vector's
    // elements.
    return got_[n];
  }

 private:
  void Add(Received r) {
    sync::MutexLock lock(mu_);
    got_.push_back(std::move(r));
    cv_.notify_all();
  }
  sync::Mutex mu_;
  // The _any variant, because it waits on the project's own lock type; std::condition_variable
  // takes only std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  std::vector<Received> got_ GUARDED_BY(mu_);
};

// The agent's link on a pipe pair of its own; the test is its parent.
struct Link {
  Link() {
    auto n = ipc::CreateNode(std::nullopt, /*startRead=*/true, ipc::NodeOptions{.plainSink = [](std::string_view) {}});
    EXPECT_TRUE(n.has_value());
    node = std::move(*n);
    auto ends = node->RemoteHandle();
    EXPECT_TRUE(ends.has_value());
    // The remote handle is the parent's side: index 0 is the end to read from, index 1 the end to
    // write to. Swapping them breaks both tests.
    fromLink = (*ends)[0];
    toLink = (*ends)[1];
    // 1, 3, 5 and 7 are the header's events towards the agent; 42 has no name there and serves the
    // opaque case. A new case with another number must be added here too.
    for (std::uint16_t e : {1, 3, 5, 7, 42}) EXPECT_TRUE(node->RegisterEventProc(e, proc, false).has_value());
  }
  std::unique_ptr<ipc::Node> node;
  // Built by its initializer before the constructor body runs, so it already exists when the
  // events are registered.
  std::shared_ptr<RecordingProc> proc = std::make_shared<RecordingProc>();
  int toLink = -1;    // the parent writes here
  int fromLink = -1;  // the parent reads here
};

// Encodes in two calls, as a caller without a size bound would: ask for the size, allocate, then
// write.
std::vector<std::uint8_t> Encode(std::uint64_t seq, std::uint16_t dataType, std::uint16_t eventType,
                                 const std::string& data) {
  std::size_t size = 0;
  // The null buffer is reported as an error, yet size is already set by then: 17 bytes of data
  // give 49.
  EXPECT_EQ(thwd_encode(nullptr, 0, seq, dataType, eventType, data.data(), data.size(), &size), THWD_ERR_NULL);
  std::vector<std::uint8_t> frame(size);
  EXPECT_EQ(thwd_encode(frame.data(), frame.size(), seq, dataType, eventType, data.data(), data.size(), &size),
            THWD_OK);
  return frame;
}

// A pipe may take only part of a large frame, so the write resumes at the first byte not yet
// accepted.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Fills buf[from, to) and leaves the bytes before `from` as they were, which lets ReadFrame add
// the rest of a frame behind its header.
bool ReadExactly(int fd, std::vector<std::uint8_t>& buf, std::size_t from, std::size_t to) {
  // Resizing may move the storage, so a pointer into buf does not outlive this call.
  buf.resize(to);
  while (from < to) {
    const ssize_t n = ::read(fd, buf.data() + from, to - from);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream: the frame was cut off, which is a failure here.
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

// One frame read as the header tells a parent to: 8 bytes, then *needed.
struct Decoded {
  thwd_frame frame{};
  std::string data;
};
// Takes two rounds for a good frame. With 49 bytes in all: read 8, decode asks for 49, read the
// other 41, decode succeeds. It never reads past the frame, so the next one stays in the pipe.
std::optional<Decoded> ReadFrame(int fd) {
  std::vector<std::uint8_t> buf;
  std::size_t have = 0;
  std::size_t needed = THWD_MESSAGE_HEADER_SIZE;
  Decoded d;
  for (;;) {
    if (!ReadExactly(fd, buf, have, needed)) return std::nullopt;
    // Taken before the decode, which overwrites needed with the next target.
    have = needed;
    const int rc = thwd_decode(buf.data(), have, &d.frame, &needed);
    if (rc == THWD_OK) {
      d.data.assign(reinterpret_cast<const char*>(d.frame.data), d.frame.data_size);
      d.frame.data = nullptr;  // points into buf, which goes now
      return d;
    }
    if (rc != THWD_NEED_MORE) return std::nullopt;
  }
}

TEST(FrameInterop, TheLinkDecodesWhatTheHeaderEncodes) {
  const std::string bigCA = "-----BEGIN CERTIFICATE-----\n" + std::string(3000, 'A') + "\n-----END CERTIFICATE-----\n";
  ipc::DataJson_CompanyInfo company;
  company.Code = "acme";
  company.SelfSignedCA = {bigCA};
  company.EnableSelfSignedCA = true;
  ipc::DataJson_Cookie cookie;
  cookie.Name = "SESSION";
  cookie.Value = "v";
  cookie.Secure = true;
  ipc::DataJson_UpdateUserToken session;
  session.Domain = "mgmt.example.com";
  session.DeviceId = "dev-1";
  session.Version = "5.2.0";
  session.Build = 1234;
  session.Cookie = {cookie};
  struct Case {
    const char* name;
    std::uint16_t dataType;
    std::uint16_t eventType;
    std::string data;
    std::optional<ipc::Record> want;  // none: opaque, the bytes come back
  };
  // The opaque text is built with an explicit length of 3, since the NUL would otherwise cut it to
  // "a".
  const Case cases[] = {
      {"heartbeat", THWD_DATA_TYPE_JSON, THWD_EVENT_HEARTBEAT, THWD_EMPTY_EVENT_DATA, ipc::DataJson_Empty{}},
      {"session", THWD_DATA_TYPE_JSON, THWD_EVENT_USER_SESSION, ipc::ToJson(session), session},
      {"company above one pooled buffer", THWD_DATA_TYPE_JSON, THWD_EVENT_COMPANY_INFO, ipc::ToJson(company), company},
      {"opaque bytes with a NUL", THWD_DATA_TYPE_OPAQUE, 42, std::string("a\0b", 3), std::nullopt},
      {"quit", THWD_DATA_TYPE_JSON, THWD_EVENT_PARENT_QUIT, THWD_EMPTY_EVENT_DATA, ipc::DataJson_Empty{}},
  };
  Link link;
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // One at a time: the link's two event tasks may reorder events in flight.
    ASSERT_TRUE(WriteAll(link.toLink, Encode(seq++, c.dataType, c.eventType, c.data)));
    // The link is shared by all cases and each adds one event, so case i is event i.
    auto got = link.proc->Wait(i);
    ASSERT_TRUE(got.has_value()) << "the link handled nothing";
    EXPECT_EQ(got->eventType, c.eventType);
    if (c.want) {
      ASSERT_TRUE(got->record.has_value());
      // Both sides are compared as JSON text, which needs no equality operator on the records.
      EXPECT_EQ(ipc::ToJson(*got->record), ipc::ToJson(*c.want));
    } else {
      EXPECT_EQ(got->bytes, c.data);
    }
  }
}

TEST(FrameInterop, TheHeaderDecodesWhatTheLinkWrites) {
  ipc::DataJson_CompanyInfo big;
  big.SelfSignedCA = {std::string(2000, 'C')};
  struct Case {
    const char* name;
    std::uint16_t eventType;
    std::optional<ipc::Record> record;  // none: the event without data
  };
  const Case cases[] = {
      {"start", THWD_EVENT_CHILD_START, std::nullopt},
      {"heartbeat", THWD_EVENT_HEARTBEAT, std::nullopt},
      {"a record above one pooled buffer", THWD_EVENT_COMPANY_INFO, big},
      {"quit", THWD_EVENT_CHILD_QUIT, std::nullopt},
  };
  Link link;
  // Everything is sent before the first read, so the reads below must find each frame's boundary
  // by its size and see the frames in the order they were sent.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(link.node->SendDataJson(cases[i].eventType, cases[i].record).has_value());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto got = ReadFrame(link.fromLink);
    ASSERT_TRUE(got.has_value()) << "no frame the header accepts";
    // An event sent without data must still carry the placeholder object: 32 + 17 = 49 bytes in
    // total.
    const std::string want = c.record ? ipc::ToJson(*c.record) : std::string(THWD_EMPTY_EVENT_DATA);
    EXPECT_EQ(got->frame.total_size, THWD_FRAME_HEADERS_SIZE + want.size());
    EXPECT_EQ(got->frame.sequence_num, i + 1);  // the link counts from 1
    EXPECT_EQ(got->frame.sequence_num_reply, 0u);
    EXPECT_EQ(got->frame.data_type, THWD_DATA_TYPE_JSON);
    EXPECT_EQ(got->frame.event_type, c.eventType);
    EXPECT_EQ(got->frame.reply_request, 0u);
    EXPECT_EQ(got->data, want);
  }
  // Opaque bytes too, numbered on.
  const std::uint8_t opaque[] = {0, 1, 2};
  ASSERT_TRUE(link.node->SendDataProtobuf(9, opaque).has_value());
  auto got = ReadFrame(link.fromLink);
  ASSERT_TRUE(got.has_value());
  // The four JSON frames took 1 to 4, so this one must be 5: both kinds of data share one counter.
  EXPECT_EQ(got->frame.sequence_num, std::size(cases) + 1);
  EXPECT_EQ(got->frame.data_type, THWD_DATA_TYPE_OPAQUE);
  // The length is explicit because the first byte is NUL, which would make the string empty.
  EXPECT_EQ(got->data, std::string("\0\1\2", 3));
}

}  // namespace
}  // namespace tessaryn::kit
