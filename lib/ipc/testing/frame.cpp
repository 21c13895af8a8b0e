/*
 * Turns frame fields into bytes and back, and moves those bytes over blocking descriptors.
 * Encoding builds on one little-endian writer and decoding on one little-endian reader, so host
 * byte order never matters. DecodeFrame checks a complete buffer strictly, while ReadFrame takes
 * the length from the first eight bytes of a stream and passes the fields on with only a minimum
 * size check. Both end in the same field extraction, which relies on its caller having made sure
 * that the two headers are present.
 */
#include "lib/ipc/testing/frame.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>

namespace tessaryn::ipc::testing {
namespace {

// Emits the lowest byte first: 49 with width 4 becomes 31 00 00 00 in hex. Bits above `width`
// bytes are dropped silently.
void PutLE(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The fields of a frame of at least kFrameHeadersSize bytes, as they are.
Frame Fields(std::string_view bytes) {
  Frame f;
  f.totalSize = static_cast<std::uint32_t>(LoadLE(bytes, 0, 4));
  f.headerSize = static_cast<std::uint16_t>(LoadLE(bytes, 4, 2));
  f.version = static_cast<std::uint8_t>(LoadLE(bytes, 6, 1));
  f.sequenceNum = LoadLE(bytes, 8, 8);
  f.sequenceNumReply = LoadLE(bytes, 16, 8);
  f.dataType = static_cast<std::uint16_t>(LoadLE(bytes, 24, 2));
  f.eventType = static_cast<std::uint16_t>(LoadLE(bytes, 26, 2));
  f.replyRequest = static_cast<std::uint8_t>(LoadLE(bytes, 28, 1));
  f.data.assign(bytes.substr(kFrameHeadersSize));
  f.raw.assign(bytes);
  return f;
}

}  // namespace

std::uint64_t LoadLE(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast to unsigned char keeps a byte such as 0xff from being sign-extended and setting all
    // the higher bits; widening to 64 bits makes shifts up to 56 valid.
    v |= std::uint64_t{static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

std::string EncodeHeader(std::uint32_t totalSize, std::uint16_t headerSize, std::uint8_t version) {
  std::string out;
  PutLE(out, totalSize, 4);
  PutLE(out, headerSize, 2);
  PutLE(out, version, 1);
  PutLE(out, 0, 1);
  return out;
}

std::string EncodeFrame(std::uint64_t sequenceNum, std::uint16_t dataType, std::uint16_t eventType,
                        std::string_view data, std::uint64_t sequenceNumReply, std::uint8_t replyRequest) {
  // The size counts both headers: 17 bytes of data give 32 + 17 = 49. The narrowing to 32 bits
  // limits what a frame can describe.
  std::string out = EncodeHeader(static_cast<std::uint32_t>(kFrameHeadersSize + data.size()));
  out.reserve(kFrameHeadersSize + data.size());
  PutLE(out, sequenceNum, 8);
  PutLE(out, sequenceNumReply, 8);
  PutLE(out, dataType, 2);
  PutLE(out, eventType, 2);
  PutLE(out, replyRequest, 1);
  PutLE(out, 0, 3);
  out.append(data);
  return out;
}

errs::Result<Frame> DecodeFrame(std::string_view bytes) {
  // This has to come before Fields, which reads at fixed offsets up to byte 28 and cuts the data
  // off at byte 32.
  if (bytes.size() < kFrameHeadersSize) {
    return errs::Fail(errs::Error::New(fmt::format("frame of {} bytes is shorter than its headers", bytes.size())));
  }
  Frame f = Fields(bytes);
  if (f.totalSize != bytes.size()) {
    return errs::Fail(errs::Error::New(fmt::format("total size {} but {} bytes", f.totalSize, bytes.size())));
  }
  if (f.headerSize != kMessageHeaderSize) {
    return errs::Fail(errs::Error::New(fmt::format("header size {}", f.headerSize)));
  }
  if (f.version != kFrameVersion) return errs::Fail(errs::Error::New(fmt::format("version {}", f.version)));
  return f;
}

std::string DescribeFrame(const Frame& frame) {
  std::string type = frame.dataType == kDataTypeJson       ? "json"
                     : frame.dataType == kDataTypeProtobuf ? "protobuf"
                                                           : std::to_string(frame.dataType);
  return fmt::format("hdr{{size={} hsize={} ver={}}} ev{{seq={} reply={} type={} event={} rr={}}} data={}",
                     frame.totalSize, frame.headerSize, frame.version, frame.sequenceNum, frame.sequenceNumReply, type,
                     frame.eventType, frame.replyRequest, frame.data);
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

bool WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write to a pipe may take only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ReadFd(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 is end of stream; bytes already read are discarded, so a cut-off frame looks
    // the same as a clean end.
    if (r <= 0) return std::nullopt;
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::optional<Frame> ReadFrame(int fd) {
  auto header = ReadFd(fd, kMessageHeaderSize);
  if (!header) return std::nullopt;
  const auto totalSize = static_cast<std::size_t>(LoadLE(*header, 0, 4));
  // Besides rejecting short frames, this keeps the unsigned subtraction below from wrapping: a
  // size of 5 would otherwise ask for a huge read.
  if (totalSize < kFrameHeadersSize) return std::nullopt;
  auto rest = ReadFd(fd, totalSize - kMessageHeaderSize);
  if (!rest) return std::nullopt;
  return Fields(*header + *rest);
}

}  // namespace tessaryn::ipc::testing
