/*
 * Packs host facts into length-prefixed messages and takes them out again from a stream that may
 * arrive in pieces of any size. Encoding cuts the facts first, so the body keeps within the limit
 * that decoding checks. Decoding collects bytes until a message is whole, then replaces the
 * previous result; a bad length or body breaks the stream for good.
 */
#include "pkg/helper/facts_pipe.h"

#include <string>
#include <type_traits>
#include <utility>

namespace tessaryn::helper {
namespace {

void CutFact(std::string& fact) {
  if (fact.size() > kMaxHostFactSize) fact.resize(kMaxHostFactSize);
}

void PutU32(std::string& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::size_t GetU32(std::string_view in) {
  std::size_t v = 0;
  // Goes from the highest byte down; the cast keeps a byte such as 0xff from turning negative.
  // Bytes 2c 01 00 00 give 300.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string EncodeHostFacts(const HostFacts& facts) {
  HostFacts cut = facts;
  std::apply([&cut](const auto&... field) { (CutFact(cut.*(std::remove_cvref_t<decltype(field)>::kMember)), ...); },
             wire::Message<HostFacts>::kFields);
  const std::string body = wire::Encode(cut);
  std::string out;
  PutU32(out, body.size());
  return out + body;
}

bool HostFactsDecoder::Feed(std::string_view bytes) {
  if (broken_) return false;
  total_ += bytes.size();
  if (total_ > kMaxHostFactsStream) {
    broken_ = true;
    return false;
  }
  pending_.append(bytes);
  for (;;) {
    if (pending_.size() < kFactsLengthBytes) return true;
    const std::size_t bodyLen = GetU32(pending_);
    // Checked before the body has arrived, so a huge claimed length fails at once instead of
    // waiting for bytes.
    if (bodyLen > kMaxFactsBody) {
      broken_ = true;
      return false;
    }
    if (pending_.size() < kFactsLengthBytes + bodyLen) return true;
    auto facts = wire::Decode<HostFacts>(std::string_view(pending_).substr(kFactsLengthBytes, bodyLen));
    if (!facts) {
      broken_ = true;
      return false;
    }
    latest_ = std::move(*facts);
    pending_.erase(0, kFactsLengthBytes + bodyLen);
  }
}

}  // namespace tessaryn::helper
