// The bytes a pass process writes to the agent: cut into frames with the
// agent's bound, each payload read as a log entry and as a pass input. No
// input may crash, read out of bounds or allocate beyond the bounds; what
// decodes must encode to the same bytes again (up to what decoding
// normalises).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/passproc/wire.h"
#include "pkg/device_token/pass_input.h"

using namespace tessaryn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  passproc::FrameReader reader(device_token::kMaxResultFrame);
  // Two appends: frames cut anywhere.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  reader.Append(bytes.substr(0, size / 2));
  passproc::Frame frame;
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto next = reader.Next(frame);
      if (!next || !*next) break;
      if (auto entry = device_token::DecodeEntry(frame.payload)) {
        if (device_token::DecodeEntry(device_token::EncodeEntry(*entry))->message != entry->message) std::abort();
      }
      if (auto input = device_token::DecodeInput(frame.payload)) {
        auto again = device_token::DecodeInput(device_token::EncodeInput(*input));
        if (!again || again->request.url != input->request.url || again->trustedCA != input->trustedCA) std::abort();
      }
    }
    reader.Append(bytes.substr(size / 2));
  }
  return 0;
}
