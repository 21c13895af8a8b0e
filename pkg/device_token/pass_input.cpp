/*
 * Decodes a judge's verdict payload and refuses any count but that of the texts, as verdicts match
 * texts by position.
 */
#include "pkg/device_token/pass_input.h"

namespace tessaryn::device_token {

errs::Result<std::vector<remote::CAVerdict>> DecodeVerdicts(std::string_view payload, std::size_t texts) {
  auto got = wire::Decode<Verdicts>(payload);
  if (!got) return errs::Fail(got.error());
  if (got->verdicts.size() != texts) return errs::Fail(wire::ErrMalformed());
  return std::move(got->verdicts);
}

}  // namespace tessaryn::device_token
