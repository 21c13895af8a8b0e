// Outside text (server answers, parent records, CA texts, addresses, error
// texts of curl and gRPC) made fit for a log line: secrets masked, escaped
// once and unambiguously, the length bounded. Outside text is held in an
// Outside value, which reaches a line only through Contain: it converts to no
// string, and its formatter contains it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessaryn::logsafe {

// Each kind of outside text keeps its own cut.
// An answer's body or message, an error text of curl or gRPC, a record.
inline constexpr std::size_t kBodyLimit = 4096;
inline constexpr std::size_t kDefaultLimit = kBodyLimit;
// One CA text: an ordinary chain of several certificates stays whole.
inline constexpr std::size_t kCALimit = 16 * 1024;
// A name (a cookie's): names are short.
inline constexpr std::size_t kNameLimit = 256;
// A whole log line: a company record with 16 ordinary CA texts fits.
inline constexpr std::size_t kLineLimit = 64 * 1024;
// What stands in a line where a secret was.
inline constexpr std::string_view kMask = "******";
// Secrets shorter than this are not masked: masking every "en" or "1" in a
// line would hide the line without protecting anything.
inline constexpr std::size_t kMinSecretLength = 4;

// An immutable list of secrets, cheap to copy: what one unit of work (a
// pass) sent or received, masked in every line that work writes.
class Secrets {
 public:
  Secrets() = default;
  explicit Secrets(std::vector<std::string> values);
  // This list and `value`.
  [[nodiscard]] Secrets With(std::string value) const;
  [[nodiscard]] std::span<const std::string> Values() const;

 private:
  std::shared_ptr<const std::vector<std::string>> values_;  // null: none
};

// Replaces the process-wide secrets: those of texts tied to no unit of work
// (the parent's records). Any thread; readers see the old or the new list.
void SetSessionSecrets(std::vector<std::string> secrets);

// How a text stands before it is contained.
enum class Form {
  // As it came: every backslash is escaped, so every escape in a line is ours.
  kRaw,
  // Already in an escaped form of its own (a protobuf text form, whose
  // backslashes are all escapes): backslashes are kept, everything else is
  // treated as in kRaw.
  kSelfEscaped,
};

// Masks, without escaping or cutting: every process-wide secret and every one
// of `secrets`, the body of each PEM private-key block (an unterminated one
// to the end of the text), and the user-info of each URL
// ("scheme://user:pass@host"). For texts that are escaped afterwards by a
// form of their own.
[[nodiscard]] std::string Mask(std::string_view text, const Secrets& secrets = {});

// `text` ready for a log line: Mask, then escaped (per `form`): backslash as
// \\, line feed, carriage return and tab as \n \r \t, every other control
// byte, DEL and every byte that is not part of valid UTF-8 as \xNN, U+2028,
// U+2029 and the bidirectional controls U+202A..U+202E and U+2066..U+2069 as
// \uNNNN; then cut at `limit` bytes (never inside an escape or a character),
// followed by " [cut, N bytes in all]" where N is the length of `text`.
// Any thread.
[[nodiscard]] std::string Contain(std::string_view text, std::size_t limit = kDefaultLimit, const Secrets& secrets = {},
                                  Form form = Form::kRaw);

// `text` bounded at `limit` bytes (never inside a character), followed by
// " [cut, N bytes in all]" when cut. Neither masks nor escapes: for a text
// that is contained afterwards in a form of its own, and for whole lines.
[[nodiscard]] std::string Cut(std::string text, std::size_t limit);
// A whole line bounded at kLineLimit bytes.
[[nodiscard]] inline std::string BoundLine(std::string line) { return Cut(std::move(line), kLineLimit); }

// Text that came from outside this process. It converts to no string and
// prints only contained (fmt and the module loggers use its formatter), so a
// line cannot carry it raw by mistake.
class Outside {
 public:
  explicit Outside(std::string text, std::size_t limit = kDefaultLimit, Secrets secrets = {})
      : text_(std::move(text)), limit_(limit), secrets_(std::move(secrets)) {}

  // Another text taken from this one (a member of an answer): same limit,
  // same secrets.
  [[nodiscard]] Outside Derived(std::string text) const { return Outside(std::move(text), limit_, secrets_); }
  // The same text masking `secrets` too.
  [[nodiscard]] Outside MaskingAlso(const Secrets& secrets) const;
  // The text for parsing and comparing; never for a line.
  [[nodiscard]] const std::string& Raw() const { return text_; }
  [[nodiscard]] bool Empty() const { return text_.empty(); }
  // Contain(Raw(), limit, secrets).
  [[nodiscard]] std::string Contained() const { return Contain(text_, limit_, secrets_); }

 private:
  std::string text_;
  std::size_t limit_;
  Secrets secrets_;
};

}  // namespace tessaryn::logsafe

template <>
struct fmt::formatter<tessaryn::logsafe::Outside> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tessaryn::logsafe::Outside& text, Ctx& ctx) const {
    const std::string contained = text.Contained();
    return fmt::formatter<std::string_view>::format(contained, ctx);
  }
};
