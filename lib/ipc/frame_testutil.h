// Test helpers for the peer side of the link: building the frames a parent
// writes and reading the frames this side writes. Header-only; for tests and
// benchmarks.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ipc/format.h"

namespace tessaryn::ipc::testutil {

inline void AppendLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A message header with the given fields.
inline std::string MakeHeader(std::uint32_t totalSize, std::uint16_t headerSize = kMessageHeaderSize,
                              std::uint8_t version = kVersion) {
  std::string out;
  AppendLE(out, totalSize, 4);
  AppendLE(out, headerSize, 2);
  AppendLE(out, version, 1);
  AppendLE(out, 0, 1);
  return out;
}

// One frame as the parent writes it; reserved bytes are 0.
inline std::string MakeFrame(std::uint64_t seq, std::uint16_t dataType, std::uint16_t eventType,
                             std::string_view data) {
  std::string out = MakeHeader(static_cast<std::uint32_t>(kMessageHeaderSize + kEventHeaderSize + data.size()));
  AppendLE(out, seq, 8);
  AppendLE(out, 0, 8);
  AppendLE(out, dataType, 2);
  AppendLE(out, eventType, 2);
  AppendLE(out, 0, 4);
  out.append(data);
  return out;
}

// Writes all of data; false on an error.
inline bool WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly n bytes; nullopt at end of stream or on an error.
inline std::optional<std::string> ReadFd(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    done += static_cast<std::size_t>(r);
  }
  return out;
}

struct ParsedFrame {
  std::string raw;  // the whole frame
  std::uint32_t totalSize = 0;
  std::uint16_t headerSize = 0;
  std::uint8_t version = 0;
  std::uint64_t sequenceNum = 0;
  std::uint64_t sequenceNumReply = 0;
  std::uint16_t dataType = 0;
  std::uint16_t eventType = 0;
  std::uint8_t replyRequest = 0;
  std::string data;
};

inline std::uint64_t LoadLE(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

// Reads one frame written by this side; nullopt at end of stream.
inline std::optional<ParsedFrame> ReadFrame(int fd) {
  auto header = ReadFd(fd, kMessageHeaderSize);
  if (!header) return std::nullopt;
  ParsedFrame f;
  f.totalSize = static_cast<std::uint32_t>(LoadLE(*header, 0, 4));
  f.headerSize = static_cast<std::uint16_t>(LoadLE(*header, 4, 2));
  f.version = static_cast<std::uint8_t>((*header)[6]);
  if (f.totalSize < kMessageHeaderSize + kEventHeaderSize) return std::nullopt;
  auto payload = ReadFd(fd, f.totalSize - kMessageHeaderSize);
  if (!payload) return std::nullopt;
  f.raw = *header + *payload;
  f.sequenceNum = LoadLE(*payload, 0, 8);
  f.sequenceNumReply = LoadLE(*payload, 8, 8);
  f.dataType = static_cast<std::uint16_t>(LoadLE(*payload, 16, 2));
  f.eventType = static_cast<std::uint16_t>(LoadLE(*payload, 18, 2));
  f.replyRequest = static_cast<std::uint8_t>((*payload)[20]);
  f.data = payload->substr(kEventHeaderSize);
  return f;
}

}  // namespace tessaryn::ipc::testutil
