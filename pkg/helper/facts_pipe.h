// The pipe from the host facts child to the agent: a stream of messages,
// each a 4-byte body length (little-endian) and the body, the HostFacts
// laid out by their field table (lib/wire/message.h). The child sends the
// facts gathered so far after each step; the reader keeps the last whole
// message. Each fact is cut to kMaxHostFactSize by the child, and the whole
// stream is at most kMaxHostFactsStream bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/wire/message.h"
#include "pkg/helper/constants.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::wire {

template <>
struct Message<helper::HostFacts> {
  using T = helper::HostFacts;
  static constexpr std::tuple kFields{Field<&T::hostName>(),     Field<&T::deviceName>(),  Field<&T::osPrettyName>(),
                                      Field<&T::manufacturer>(), Field<&T::productName>(), Field<&T::serialNumber>()};
  static constexpr Limits kLimits{.maxText = helper::kMaxHostFactSize, .maxList = 0};
};

}  // namespace tessaryn::wire

namespace tessaryn::helper {

// The length before each message's body.
inline constexpr std::size_t kFactsLengthBytes = 4;
// The longest body: every fact at its limit.
inline constexpr std::size_t kMaxFactsBody =
    std::tuple_size_v<decltype(wire::Message<HostFacts>::kFields)> * (4 + kMaxHostFactSize);

// The facts as the gathering child sends them: one message of six texts,
// each cut to kMaxHostFactSize. The reader keeps the last whole message.
[[nodiscard]] std::string EncodeHostFacts(const HostFacts& facts);

// Reads the messages of EncodeHostFacts from a byte stream. Bounded: a
// length over its limit or more than kMaxHostFactsStream bytes in all makes
// the stream broken, and nothing more is taken from it.
class HostFactsDecoder {
 public:
  // Takes the next bytes; false once the stream is broken.
  bool Feed(std::string_view bytes);
  // The last whole message, if any.
  [[nodiscard]] const std::optional<HostFacts>& Latest() const { return latest_; }

 private:
  std::string pending_;  // bytes of a message not yet whole
  std::size_t total_ = 0;
  bool broken_ = false;
  std::optional<HostFacts> latest_;
};

}  // namespace tessaryn::helper
