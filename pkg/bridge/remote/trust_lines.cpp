// What a bridge says about the CA texts it is built from. Kept apart from the
// client (no curl, no OpenSSL) so the agent's face, which never maps the TLS
// libraries, writes the very same lines from verdicts a pass process gave.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {
namespace {

// "block 2", "blocks 1, 3".
std::string BlockList(const std::vector<std::size_t>& blocks) {
  return fmt::format("{} {}", blocks.size() == 1 ? "block" : "blocks", fmt::join(blocks, ", "));
}

}  // namespace

void WriteTrustedCALines(const std::vector<std::string>& texts, const std::vector<CAVerdict>& verdicts, bool problems,
                         bool textLines) {
  const bool showText = textLines && log::API().IsLevelEnabled(log::Level::kDebug);
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    if (text.empty()) continue;
    if (problems && t < verdicts.size()) {
      const CAVerdict& verdict = verdicts[t];
      if (!verdict.badBlocks.empty()) {
        log::API().Errorf("failed to append certificate to http client: {} of trusted ca {} of {} cannot be decoded",
                          BlockList(verdict.badBlocks), t + 1, texts.size());
      } else if (verdict.certificates == 0) {
        log::API().Error("failed to append certificate to http client");
      }
    }
    // The text as it may stand in a log line: a pasted private key is
    // masked, control bytes escaped, the length bounded.
    if (showText) log::API().Debugf("append trusted ca to cert pool:{}", logsafe::Outside(text, logsafe::kCALimit));
  }
}

}  // namespace tessaryn::remote
