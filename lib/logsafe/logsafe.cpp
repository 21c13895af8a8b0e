#include "lib/logsafe/logsafe.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/sync/slot.h"

namespace tessaryn::logsafe {
namespace {

using SecretList = std::vector<std::string>;

// The session's secrets: a whole list replaced at once; readers keep a copy
// of the pointer while they mask.
sync::Slot<const SecretList>& SecretSlot() {
  // Never destroyed: lines may be logged at _exit.
  static auto* const slot = new sync::Slot<const SecretList>(std::make_shared<const SecretList>());
  return *slot;
}

// Replaces every occurrence of each secret, longest first so that a secret
// holding another one is masked whole.
void MaskSecrets(std::string& text, std::vector<std::string_view> secrets) {
  std::erase_if(secrets, [](std::string_view s) { return s.size() < kMinSecretLength; });
  std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const std::string_view secret : secrets) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
      out.append(text, from, at - from);
      out.append(kMask);
      from = at + secret.size();
    }
    if (from == 0) continue;
    out.append(text, from);
    text = std::move(out);
  }
}

// Masks the body of every "-----BEGIN <label>PRIVATE KEY-----" block up to its
// matching END line, or to the end of the text when there is none.
void MaskPrivateKeys(std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  static constexpr std::string_view kKeySuffix = "PRIVATE KEY";
  static constexpr std::size_t kMaxLabel = 64;
  std::size_t from = 0;
  for (std::size_t at = text.find(kBegin, from); at != std::string::npos; at = text.find(kBegin, from)) {
    const std::size_t labelStart = at + kBegin.size();
    const std::size_t labelEnd = text.find(kDashes, labelStart);
    if (labelEnd == std::string::npos) return;
    const std::string_view label = std::string_view(text).substr(labelStart, labelEnd - labelStart);
    const std::size_t bodyStart = labelEnd + kDashes.size();
    if (label.size() > kMaxLabel || !label.ends_with(kKeySuffix)) {
      from = bodyStart;
      continue;
    }
    const std::string endLine = fmt::format("-----END {}-----", label);
    const std::size_t end = text.find(endLine, bodyStart);
    const std::size_t bodyEnd = end == std::string::npos ? text.size() : end;
    text.replace(bodyStart, bodyEnd - bodyStart, kMask);
    from = bodyStart + kMask.size() + (end == std::string::npos ? 0 : endLine.size());
  }
}

[[nodiscard]] bool EndsAuthority(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || u <= 0x20 ||
         u == 0x7f;
}

// Masks the user-info in front of '@' in the authority of every "://" URL.
void MaskUrlCredentials(std::string& text) {
  static constexpr std::string_view kSchemeEnd = "://";
  std::size_t from = 0;
  for (std::size_t at = text.find(kSchemeEnd, from); at != std::string::npos; at = text.find(kSchemeEnd, from)) {
    const std::size_t authority = at + kSchemeEnd.size();
    std::size_t end = authority;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const std::size_t atSign = std::string_view(text).substr(authority, end - authority).rfind('@');
    if (atSign == std::string_view::npos) {
      from = end;
      continue;
    }
    text.replace(authority, atSign, kMask);
    from = authority + kMask.size() + 1;
  }
}

// Length of the valid UTF-8 sequence at `s`, or 0 when the first byte does
// not begin one (overlong forms, surrogates and values past U+10FFFF count as
// invalid).
[[nodiscard]] std::size_t Utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// U+2028, U+2029 and the bidirectional controls: many viewers break a line
// or reorder text there.
[[nodiscard]] bool IsLayoutCharacter(std::string_view s) {
  if (s.size() != 3 || static_cast<unsigned char>(s[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  return (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// The escape of a self-escaped form at `s` (which starts with a backslash)
// into `unit`; returns the bytes it consumed.
std::size_t SelfEscape(std::string_view s, std::string& unit) {
  const auto printable = [&](std::size_t i) {
    return i < s.size() && static_cast<unsigned char>(s[i]) > 0x20 && static_cast<unsigned char>(s[i]) < 0x7f;
  };
  const auto isHex = [&](std::size_t i) { return printable(i) && std::isxdigit(static_cast<unsigned char>(s[i])); };
  std::size_t n = 1;
  if (printable(1)) {
    n = 2;
    const char kind = s[1];
    if (kind >= '0' && kind <= '7') {
      while (n < 4 && printable(n) && s[n] >= '0' && s[n] <= '7') ++n;
    } else if (kind == 'x' || kind == 'u') {
      const std::size_t digits = kind == 'x' ? 2 : 4;
      while (n < 2 + digits && isHex(n)) ++n;
    }
  }
  unit.assign(s.substr(0, n));
  return n;
}

// The escaped form of one unit (an ASCII byte, a whole UTF-8 character, or
// one invalid byte) into `unit`; returns the input bytes it consumed.
std::size_t EscapeUnit(std::string_view s, Form form, std::string& unit) {
  unit.clear();
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t n = Utf8Length(s);
  // C1 controls (U+0080..U+009F) are controls too.
  const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0;
  if (n == 0 || c1) {
    fmt::format_to(std::back_inserter(unit), "\\x{:02x}", c);
    return 1;
  }
  if (n > 1) {
    if (IsLayoutCharacter(s.substr(0, n))) {
      const auto code = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(s[2]) & 0x3Fu);
      fmt::format_to(std::back_inserter(unit), "\\u{:04x}", code);
    } else {
      unit.assign(s.substr(0, n));
    }
    return n;
  }
  switch (c) {
    case '\\':
      if (form == Form::kRaw) {
        unit = "\\\\";
        break;
      }
      // One escape of the form, kept whole so that a cut never splits it:
      // the backslash and the printable ASCII bytes of its sequence (up to
      // three octal digits, or "x"/"u" and their hex digits).
      return SelfEscape(s, unit);
    case '\n':
      unit = "\\n";
      break;
    case '\r':
      unit = "\\r";
      break;
    case '\t':
      unit = "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        fmt::format_to(std::back_inserter(unit), "\\x{:02x}", c);
      } else {
        unit.assign(1, static_cast<char>(c));
      }
  }
  return 1;
}

}  // namespace

Secrets::Secrets(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return v.size() < kMinSecretLength; });
  if (!values.empty()) values_ = std::make_shared<const std::vector<std::string>>(std::move(values));
}

Secrets Secrets::With(std::string value) const {
  std::vector<std::string> values(Values().begin(), Values().end());
  values.push_back(std::move(value));
  return Secrets(std::move(values));
}

std::span<const std::string> Secrets::Values() const {
  if (!values_) return {};
  return *values_;
}

Outside Outside::MaskingAlso(const Secrets& secrets) const {
  std::vector<std::string> values(secrets_.Values().begin(), secrets_.Values().end());
  values.insert(values.end(), secrets.Values().begin(), secrets.Values().end());
  return Outside(text_, limit_, Secrets(std::move(values)));
}

void SetSessionSecrets(std::vector<std::string> secrets) {
  SecretSlot().Store(std::make_shared<const SecretList>(std::move(secrets)));
}

std::string Mask(std::string_view text, const Secrets& secrets) {
  std::string masked(text);
  const auto session = SecretSlot().Load();
  std::vector<std::string_view> all(secrets.Values().begin(), secrets.Values().end());
  all.insert(all.end(), session->begin(), session->end());
  MaskSecrets(masked, std::move(all));
  MaskPrivateKeys(masked);
  MaskUrlCredentials(masked);
  return masked;
}

std::string Contain(std::string_view text, std::size_t limit, const Secrets& secrets, Form form) {
  const std::string masked = Mask(text, secrets);
  std::string out;
  out.reserve(std::min(masked.size(), limit) + 32);
  std::string unit;
  std::string_view rest = masked;
  while (!rest.empty()) {
    const std::size_t used = EscapeUnit(rest, form, unit);
    if (out.size() + unit.size() > limit) {
      fmt::format_to(std::back_inserter(out), " [cut, {} bytes in all]", text.size());
      return out;
    }
    out += unit;
    rest.remove_prefix(used);
  }
  return out;
}

std::string Cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t full = text.size();
  std::size_t end = limit;
  // Back to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  fmt::format_to(std::back_inserter(text), " [cut, {} bytes in all]", full);
  return text;
}

}  // namespace tessaryn::logsafe
