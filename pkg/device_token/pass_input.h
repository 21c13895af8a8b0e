// The pipe between the resident agent and a pass process: its frame kinds,
// its messages with their field tables (lib/wire/message.h), and the bounds
// either end reads within. Plain values, so neither end holds anything of
// the other. A pass process takes one first frame: a token pass's input, or
// CA texts to judge.
//
//   resident → pass   I  PassInput          first frame of a token pass
//   pass → resident   L  logformat::Entry   one log entry, any level
//   pass → resident   O  PassOutcome        last frame of a token pass
//   resident → pass   J  JudgeInput         first frame of a judge
//   pass → resident   V  Verdicts           last frame of a judge
//   launcher → resident  X  text            the process ended (pkg/launcher/control.h)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/logformat/logformat.h"
#include "lib/logsafe/logsafe.h"
#include "lib/wire/message.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/device_token/constants.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/facts_pipe.h"
#include "pkg/helper/hostinfo.h"
#include "pkg/launcher/control.h"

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

// CA texts to judge, and the verdicts on them (one per text, in order).
struct JudgeInput {
  std::vector<std::string> texts;
};
struct Verdicts {
  std::vector<remote::CAVerdict> verdicts;
};

// The frame kinds between the resident and a pass process. A pass process
// takes one first frame: a token pass's input, or CA texts to judge.
inline constexpr char kInputFrame = 'I';    // resident → pass: the PassInput
inline constexpr char kLineFrame = 'L';     // pass → resident: one log entry, any level
inline constexpr char kOutcomeFrame = 'O';  // pass → resident: the PassOutcome, last
inline constexpr char kJudgeFrame = 'J';    // resident → pass: CA texts to judge
inline constexpr char kVerdictFrame = 'V';  // pass → resident: their verdicts, last
// Written by the launcher, on the same channel, once the process ended.
inline constexpr char kEndedFrame = launcher::kEndedFrame;

// Bounds of what either side reads: one frame, one text, one list.
inline constexpr std::size_t kMaxInputFrame = std::size_t{8} << 20;
inline constexpr std::size_t kMaxResultFrame = 128 * 1024;
inline constexpr std::size_t kMaxText = std::size_t{4} << 20;
inline constexpr std::size_t kMaxListItems = 4096;
// A call's limit longer than a day is no limit the resident sets.
inline constexpr std::uint64_t kMaxCallTimeoutMs = 86'400'000;
// An entry is one line: a handful of fields, nothing longer than a frame.
inline constexpr std::size_t kMaxEntryFields = 16;

// Fails unless it holds exactly `texts` verdicts, each naming at most
// kMaxListItems blocks.
[[nodiscard]] errs::Result<std::vector<remote::CAVerdict>> DecodeVerdicts(std::string_view payload, std::size_t texts);

}  // namespace tessaryn::device_token

namespace tessaryn::wire {

// The field tables of the messages above, and of the values they carry.

template <>
struct Message<g::ParentProcCtx> {
  using T = g::ParentProcCtx;
  // Not the cookies: the request's headers carry them.
  static constexpr std::tuple kFields{Field<&T::Domain>(), Field<&T::DeviceID>(), Field<&T::TessarynVersion>(),
                                      Field<&T::TessarynBuild>(), Field<&T::IsLogin>()};
};

template <>
struct Message<g::CompanyTrust> {
  using T = g::CompanyTrust;
  static constexpr std::tuple kFields{Field<&T::SelfSignedCA>(), Field<&T::EnableSelfSignedCA>()};
};

template <>
struct Convert<logsafe::Secrets> {
  static std::vector<std::string> To(const logsafe::Secrets& s) { return {s.Values().begin(), s.Values().end()}; }
  static logsafe::Secrets From(std::vector<std::string>&& v) { return logsafe::Secrets(std::move(v)); }
};

template <>
struct Message<remote::TokenRequest> {
  using T = remote::TokenRequest;
  static constexpr std::tuple kFields{Field<&T::url>(), Field<&T::headers>(), Field<&T::secrets>()};
};

template <>
struct Message<device_token::PassInput> {
  using T = device_token::PassInput;
  static constexpr std::tuple kFields{
      Field<&T::context>(),      Field<&T::company>(),
      Field<&T::host>(),         Field<&T::request>(),
      Field<&T::trustedCA>(),    Field<&T::reportTrustProblems>(),
      Field<&T::shieldTarget>(), Field<&T::callTimeout>(device_token::kMaxCallTimeoutMs),
  };
  static constexpr Limits kLimits{.maxText = device_token::kMaxText, .maxList = device_token::kMaxListItems};
};

template <>
struct Message<device_token::PassOutcome> {
  using T = device_token::PassOutcome;
  static constexpr std::tuple kFields{Field<&T::reason>()};
  static constexpr Limits kLimits{.maxText = device_token::kMaxResultFrame, .maxList = 0};
};

template <>
struct Message<device_token::JudgeInput> {
  using T = device_token::JudgeInput;
  static constexpr std::tuple kFields{Field<&T::texts>()};
  static constexpr Limits kLimits{.maxText = device_token::kMaxText, .maxList = device_token::kMaxListItems};
};

template <>
struct Message<remote::CAVerdict> {
  using T = remote::CAVerdict;
  static constexpr std::tuple kFields{Field<&T::certificates>(), Field<&T::badBlocks>()};
};

template <>
struct Message<device_token::Verdicts> {
  using T = device_token::Verdicts;
  static constexpr std::tuple kFields{Field<&T::verdicts>()};
  static constexpr Limits kLimits{.maxText = 0, .maxList = device_token::kMaxListItems};
};

template <>
struct Message<logformat::Field> {
  using T = logformat::Field;
  static constexpr std::tuple kFields{Field<&T::key>(), Field<&T::value>()};
};

// Not the time: the resident stamps the line when it writes it.
template <>
struct Message<logformat::Entry> {
  using T = logformat::Entry;
  static constexpr std::tuple kFields{Field<&T::level>(static_cast<std::uint64_t>(logformat::Level::kTrace)),
                                      Field<&T::fields>(), Field<&T::message>()};
  static constexpr Limits kLimits{.maxText = device_token::kMaxResultFrame, .maxList = device_token::kMaxEntryFields};
};

}  // namespace tessaryn::wire
