// Outside text (server answers, parent records, CA texts, addresses) made fit
// for a log line: the session's secrets masked, control bytes escaped, the
// length bounded. Every text that did not come from this process passes
// through Contain before it reaches a log line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::logsafe {

// Default cut for one outside text in one log line.
inline constexpr std::size_t kDefaultLimit = 4096;
// What stands in a line where a secret was.
inline constexpr std::string_view kMask = "******";
// Secrets shorter than this are not masked: masking every "en" or "1" in a
// line would hide the line without protecting anything.
inline constexpr std::size_t kMinSecretLength = 4;

// Replaces the process-wide secrets of the current session (cookie values,
// the stored device token). Any thread; readers see the old or the new list.
void SetSessionSecrets(std::vector<std::string> secrets);

// `text` ready for a log line, in this order: every session secret and every
// secret in `extra` replaced by kMask; the body of each PEM private-key block
// replaced by kMask (an unterminated one to the end of the text); the
// user-info of each URL ("scheme://user:pass@host") replaced by kMask; then
// line feed, carriage return and tab written as \n \r \t, every other control
// byte, DEL and every byte that is not part of valid UTF-8 as \xNN; and the
// result cut at `limit` bytes (never inside an escape or a character),
// followed by " [cut, N bytes in all]" where N is the length of `text`.
// Any thread.
[[nodiscard]] std::string Contain(std::string_view text, std::size_t limit = kDefaultLimit,
                                  std::span<const std::string_view> extra = {});

}  // namespace tessaryn::logsafe
