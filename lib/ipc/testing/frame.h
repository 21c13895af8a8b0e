// The peer side of the parent link for tests, benchmarks and the parent
// harness: building the frames a parent writes, reading and decoding the
// frames the agent writes.
//
// Written from the wire format alone; it shares no code or constants with the
// link library (lib/ipc), so the two check each other.
//
// Frame layout (all integers little-endian):
//   message header, 8 bytes: total size u32 (whole frame), header size u16 = 8,
//   version u8 = 1, reserved u8;
//   event header, 24 bytes: sequence u64, reply sequence u64, data type u16,
//   event type u16, reply request u8, 3 reserved bytes;
//   then the event data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"

namespace tessaryn::ipc::testing {

inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kEventHeaderSize = 24;
inline constexpr std::size_t kFrameHeadersSize = kMessageHeaderSize + kEventHeaderSize;
inline constexpr std::uint8_t kFrameVersion = 1;

inline constexpr std::uint16_t kDataTypeJson = 1;
inline constexpr std::uint16_t kDataTypeProtobuf = 2;

// One decoded frame.
struct Frame {
  std::uint32_t totalSize = 0;
  std::uint16_t headerSize = 0;
  std::uint8_t version = 0;
  std::uint64_t sequenceNum = 0;
  std::uint64_t sequenceNumReply = 0;
  std::uint16_t dataType = 0;
  std::uint16_t eventType = 0;
  std::uint8_t replyRequest = 0;
  std::string data;  // event data
  std::string raw;   // the whole frame as it was on the pipe
};

// The unsigned little-endian integer of `bytes` bytes at `at`; `s` must hold them.
[[nodiscard]] std::uint64_t LoadLE(std::string_view s, std::size_t at, int bytes);

// A message header with the given fields; reserved byte 0.
[[nodiscard]] std::string EncodeHeader(std::uint32_t totalSize, std::uint16_t headerSize = kMessageHeaderSize,
                                       std::uint8_t version = kFrameVersion);

// The bytes of one frame; reserved bytes are written as 0.
[[nodiscard]] std::string EncodeFrame(std::uint64_t sequenceNum, std::uint16_t dataType, std::uint16_t eventType,
                                      std::string_view data, std::uint64_t sequenceNumReply = 0,
                                      std::uint8_t replyRequest = 0);

// Decodes exactly one whole frame. Fails when the size field disagrees with
// the length of `bytes`, the header size is not 8, the version is not 1 or
// the frame is shorter than both headers.
[[nodiscard]] errs::Result<Frame> DecodeFrame(std::string_view bytes);

// "hdr{size=49 hsize=8 ver=1} ev{seq=1 reply=0 type=json event=2 rr=0} data={...}".
[[nodiscard]] std::string DescribeFrame(const Frame& frame);

// Lower-case hex bytes separated by blanks.
[[nodiscard]] std::string HexBytes(std::string_view bytes);

// Blocking descriptor I/O, EINTR retried.
// Writes all of `data`; false on an error.
[[nodiscard]] bool WriteFd(int fd, std::string_view data);
// Reads exactly `n` bytes; nullopt at end of stream or on an error.
[[nodiscard]] std::optional<std::string> ReadFd(int fd, std::size_t n);
// Reads one frame as its size field delimits it and takes its fields as they
// are (header size and version unchecked, so a test sees what was written);
// nullopt at end of stream, on an error, or when the size is below both
// headers.
[[nodiscard]] std::optional<Frame> ReadFrame(int fd);

}  // namespace tessaryn::ipc::testing
