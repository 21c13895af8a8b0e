// What the resident agent hands one token pass, and what the pass gives back:
// plain values, written and read as a frame between the resident and a pass
// process (wire.h), so neither end holds anything of the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/logformat/logformat.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/device_token/constants.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::device_token {

struct PassInput {
  // What the registration names. The session's cookies are not here: they
  // travel in the request's headers only.
  g::ParentProcCtx context;
  g::CompanyTrust company;
  helper::HostFacts host;
  // The device-token request and the secrets every line of the pass masks.
  remote::TokenRequest request;
  // The CA texts the HTTPS client trusts besides the system's, and whether
  // this pass reports the ones it cannot use (the first pass under them).
  std::vector<std::string> trustedCA;
  bool reportTrustProblems = false;
  std::string shieldTarget;
  std::chrono::milliseconds callTimeout{0};
};

// How a pass ended: empty when the token was registered; otherwise the
// reason as the outcome line's error field shows it (contained, the pass's
// secrets masked, cut at kOutcomeReasonLimit).
struct PassOutcome {
  std::string reason;
};

// The outcome of a pass that failed for `reason`, as both ends of a pass
// write it. Inline: the pass module has no agent code but the exported rooms.
[[nodiscard]] inline PassOutcome Failed(std::string_view reason, const logsafe::Secrets& secrets) {
  return {logsafe::Contain(reason, kOutcomeReasonLimit, secrets, logsafe::Form::kSelfEscaped)};
}

// The frame kinds between the resident and a pass process. A pass process
// takes one first frame: a token pass's input, or CA texts to judge.
inline constexpr char kInputFrame = 'I';    // resident → pass: the PassInput
inline constexpr char kLineFrame = 'L';     // pass → resident: one log entry, any level
inline constexpr char kOutcomeFrame = 'O';  // pass → resident: the PassOutcome, last
inline constexpr char kJudgeFrame = 'J';    // resident → pass: CA texts to judge
inline constexpr char kVerdictFrame = 'V';  // pass → resident: their verdicts, last

// Bounds of what either side reads: one frame, one text, one list.
inline constexpr std::size_t kMaxInputFrame = std::size_t{8} << 20;
inline constexpr std::size_t kMaxResultFrame = 128 * 1024;
inline constexpr std::size_t kMaxText = std::size_t{4} << 20;
inline constexpr std::size_t kMaxListItems = 4096;

[[nodiscard]] std::string EncodeInput(const PassInput& input);
[[nodiscard]] errs::Result<PassInput> DecodeInput(std::string_view payload);

// CA texts to judge, and the verdicts on them (one per text, in order).
[[nodiscard]] std::string EncodeJudgeInput(const std::vector<std::string>& texts);
[[nodiscard]] errs::Result<std::vector<std::string>> DecodeJudgeInput(std::string_view payload);
[[nodiscard]] std::string EncodeVerdicts(const std::vector<remote::CAVerdict>& verdicts);
// Fails unless it holds exactly `texts` verdicts, each naming at most
// kMaxListItems blocks.
[[nodiscard]] errs::Result<std::vector<remote::CAVerdict>> DecodeVerdicts(std::string_view payload, std::size_t texts);

[[nodiscard]] std::string EncodeEntry(const logformat::Entry& entry);
// An entry as the pass process sent it: level, fields and message, the
// texts as they came (the resident contains them before they are written).
[[nodiscard]] errs::Result<logformat::Entry> DecodeEntry(std::string_view payload);

}  // namespace tessaryn::device_token
