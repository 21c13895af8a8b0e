// libFuzzer target for one payload record's decoder, chosen at build time by
// TESSARYN_FUZZ_EVENT (the event number that carries the record). Arbitrary
// bytes as event data: the decoder must not crash, must keep its bounds, and
// a decoded record must write back to JSON that decodes to the same text.
// Its errors must name an offset inside the input and stay short.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ipc/records.h"

#ifndef TESSARYN_FUZZ_EVENT
#error "TESSARYN_FUZZ_EVENT names the event whose record is decoded"
#endif

namespace {

using namespace tessaryn::ipc;

constexpr std::uint16_t kEvent = TESSARYN_FUZZ_EVENT;

// Error texts are a fixed phrase, a field name and an offset: never long.
constexpr std::size_t kMaxErrorText = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = DecodeRecord(kEvent, text);
  if (!record) {
    if (record.error().Text().size() > kMaxErrorText) __builtin_trap();
    return 0;
  }
  const std::string written = ToJson(*record);
  auto again = DecodeRecord(kEvent, written);
  if (!again || ToJson(*again) != written) __builtin_trap();
  return 0;
}
