// The bytes on the pipe between the agent and a pass process: cut into
// frames with the agent's bound, each payload read as every message of the
// pipe. No input may crash, read out of bounds or allocate beyond the
// bounds; what decodes must encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/wire/message.h"
#include "lib/wire/wire.h"
#include "pkg/device_token/pass_input.h"

using namespace tessaryn;

namespace {

template <typename T>
void RoundTrips(std::string_view payload) {
  auto decoded = wire::Decode<T>(payload);
  if (decoded && wire::Encode(*decoded) != payload) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::FrameReader reader(device_token::kMaxResultFrame);
  // Two appends: frames cut anywhere.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  reader.Append(bytes.substr(0, size / 2));
  wire::Frame frame;
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto next = reader.Next(frame);
      if (!next || !*next) break;
      // Each message of the pipe, read from every payload: what decodes
      // encodes to the same bytes again (nothing is normalised on the way).
      RoundTrips<logformat::Entry>(frame.payload);
      RoundTrips<device_token::PassInput>(frame.payload);
      RoundTrips<device_token::PassOutcome>(frame.payload);
      RoundTrips<device_token::JudgeInput>(frame.payload);
      RoundTrips<device_token::Verdicts>(frame.payload);
    }
    reader.Append(bytes.substr(size / 2));
  }
  return 0;
}
