/*
 * Builds and takes apart the byte form of frames and payload fields, with 32-bit little-endian
 * integers as the base of both. FrameReader buffers incoming bytes and yields one frame per
 * successful Next call. FieldReader walks a payload from the front, checking sizes before it reads
 * and dropping what it has read, so calls must follow the order in which FieldWriter wrote.
 */
#include "lib/wire/wire.h"

#include <cstring>

namespace tessaryn::wire {
namespace {

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked for 4 bytes. Going through unsigned char keeps a byte such as 0x80
// from sign-extending over the higher bits.
std::uint32_t GetU32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

}  // namespace

const errs::Error& ErrMalformed() {
  static const errs::Error kErr = errs::Error::New("malformed pass data");
  return kErr;
}

std::string EncodeFrame(char kind, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeader + payload.size());
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(kind);
  out.append(payload);
  return out;
}

// False leaves `out` and the position alone, so the caller can append bytes and call again. An
// error does not move the position either, so later calls meet the same header and fail again.
errs::Result<bool> FrameReader::Next(Frame& out) {
  const std::string_view rest = std::string_view(buffer_).substr(consumed_);
  if (rest.size() < kFrameHeader) return false;
  const std::uint32_t length = GetU32(rest);
  // Checked before waiting for the payload, so an overlong frame is refused once its header is in.
  if (length > maxPayload_) return errs::Fail(errs::Error::New("pass frame too long"));
  if (rest.size() < kFrameHeader + length) return false;
  out.kind = rest[4];
  // Copied before the erase below, which would invalidate `rest`.
  out.payload.assign(rest.substr(kFrameHeader, length));
  consumed_ += kFrameHeader + length;
  // Drop what was read once it is most of the buffer: no copy per frame.
  if (consumed_ > buffer_.size() / 2) {
    // With 10-byte frames in a 100-byte buffer, the sixth brings consumed_ to 60 and triggers
    // this, moving 40 bytes.
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  return true;
}

void FieldWriter::Text(std::string_view text) {
  PutU32(out_, static_cast<std::uint32_t>(text.size()));
  out_.append(text);
}

void FieldWriter::Texts(const std::vector<std::string>& texts) {
  PutU32(out_, static_cast<std::uint32_t>(texts.size()));
  for (const std::string& t : texts) Text(t);
}

void FieldWriter::Number(std::uint64_t value) {
  PutU32(out_, static_cast<std::uint32_t>(value & 0xffffffffU));
  PutU32(out_, static_cast<std::uint32_t>(value >> 32));
}

errs::Result<std::string> FieldReader::Text() {
  if (in_.size() < 4) return errs::Fail(ErrMalformed());
  const std::uint32_t length = GetU32(in_);
  // The size check above keeps this subtraction from wrapping.
  if (length > maxText_ || in_.size() - 4 < length) return errs::Fail(ErrMalformed());
  std::string out(in_.substr(4, length));
  in_.remove_prefix(4 + length);
  return out;
}

errs::Result<std::vector<std::string>> FieldReader::Texts() {
  if (in_.size() < 4) return errs::Fail(ErrMalformed());
  const std::uint32_t count = GetU32(in_);
  // Each text takes at least its 4-byte length: a count the payload cannot
  // hold is refused before anything is reserved.
  if (count > maxList_ || count > (in_.size() - 4) / 4) return errs::Fail(ErrMalformed());
  in_.remove_prefix(4);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto text = Text();
    if (!text) return errs::Fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

errs::Result<std::uint64_t> FieldReader::Number() {
  if (in_.size() < 8) return errs::Fail(ErrMalformed());
  const std::uint64_t low = GetU32(in_);
  // Held in 64 bits, since shifting a 32-bit value by 32 is undefined.
  const std::uint64_t high = GetU32(in_.substr(4));
  in_.remove_prefix(8);
  return low | (high << 32);
}

errs::Status FieldReader::End() const {
  if (!in_.empty()) return errs::Fail(ErrMalformed());
  return {};
}

}  // namespace tessaryn::wire
