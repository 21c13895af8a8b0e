// Wire constants of the parent link's frames and the fixed sizes of the
// dispatcher. A frame is:
//   [0,4) total size (8 + payload size)  [4,6) header size = 8
//   [6] version = 1  [7] reserved
// and its payload is:
//   [0,8) sequenceNum  [8,16) sequenceNumReply  [16,18) dataType
//   [18,20) eventType  [20] replyRequest  [21,24) reserved  [24,..) event data
// All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaryn::ipc {

inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kEventHeaderSize = 24;
// Largest single read or write on the pipe, and the size of pooled buffers.
inline constexpr std::size_t kBufferSize = 1024;
// A payload shorter than this carries no event data and is dropped.
inline constexpr std::size_t kMinPayloadSize = kEventHeaderSize + 1;
// Payloads above this are read and discarded so the stream stays in step;
// far above any record the parent sends.
inline constexpr std::size_t kMaxPayloadSize = std::size_t{16} << 20;
// Payload bytes that received events may hold in all, from the read until
// their handling is done (pooled buffers count whole). A frame that would go
// over it is read and discarded like one refused by a full queue.
inline constexpr std::size_t kInboundByteBudget = std::size_t{64} << 20;

inline constexpr std::uint16_t DataTypeJson = 1;
inline constexpr std::uint16_t DataTypeProtobuf = 2;

inline constexpr std::size_t kInboundQueueCapacity = 512;
inline constexpr std::size_t kOutboundQueueCapacity = 512;
inline constexpr std::size_t kEventTasks = 2;
// Idle items a pool keeps; a full queue's worth comes back without allocating.
inline constexpr std::size_t kPoolMaxIdle = 512;

}  // namespace tessaryn::ipc
