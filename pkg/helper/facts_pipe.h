// The pipe from the host facts child to the agent: a stream of messages,
// each a 4-byte body length (little-endian) and the body, the HostFacts
// laid out by their field table (lib/wire/message.h). The child sends the
// facts gathered so far after each step; the reader keeps the last whole
// message. Each fact is cut to kMaxHostFactSize by the child, and the whole
// stream is at most kMaxHostFactsStream bytes.
#pragma once

#include <cstddef>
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

}  // namespace tessaryn::helper
