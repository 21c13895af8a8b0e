// Frames and fields on the pipes between the agent's processes: a frame is a
// length, a kind byte and a payload; a payload is a sequence of
// length-prefixed texts and numbers (message.h lays a struct out in them).
// Both ends bound everything they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"

namespace tessaryn::wire {

// What every reader below fails with on bytes it cannot take.
[[nodiscard]] const errs::Error& ErrMalformed();

// Frame layout: 4-byte payload length (little-endian), 1 kind byte, payload.
inline constexpr std::size_t kFrameHeader = 5;

struct Frame {
  char kind = 0;
  std::string payload;
};

// The header and payload of one frame, ready to write.
[[nodiscard]] std::string EncodeFrame(char kind, std::string_view payload);

// Collects bytes and cuts whole frames out of them. A frame longer than
// `maxPayload` is an error, and so is everything after it.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxPayload) : maxPayload_(maxPayload) {}
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame, nothing when more bytes are needed, or an error.
  [[nodiscard]] errs::Result<bool> Next(Frame& out);
  // Bytes received but not yet cut into a frame.
  [[nodiscard]] std::size_t Pending() const { return buffer_.size() - consumed_; }

 private:
  std::size_t maxPayload_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// Writes texts and numbers into a payload.
class FieldWriter {
 public:
  void Text(std::string_view text);
  void Texts(const std::vector<std::string>& texts);
  void Number(std::uint64_t value);
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what FieldWriter wrote, in the same order. Each text is at most
// `maxText` bytes and each list at most `maxList` texts; a short, long or
// malformed payload is an error ("malformed pass data").
class FieldReader {
 public:
  FieldReader(std::string_view payload, std::size_t maxText, std::size_t maxList)
      : in_(payload), maxText_(maxText), maxList_(maxList) {}
  [[nodiscard]] errs::Result<std::string> Text();
  [[nodiscard]] errs::Result<std::vector<std::string>> Texts();
  [[nodiscard]] errs::Result<std::uint64_t> Number();
  // Everything was read.
  [[nodiscard]] errs::Status End() const;
  // Bytes not yet read.
  [[nodiscard]] std::size_t Remaining() const { return in_.size(); }
  [[nodiscard]] std::size_t MaxText() const { return maxText_; }
  [[nodiscard]] std::size_t MaxList() const { return maxList_; }

 private:
  std::string_view in_;
  std::size_t maxText_;
  std::size_t maxList_;
};

}  // namespace tessaryn::wire
