/*
 * Turns a log entry into one line of key=value text and writes it to a descriptor. Values go
 * through KeyValueText, which leaves a plain value bare and hands others to Quote; Quote escapes
 * what would break the line or its quotes, and relies on Utf8Len to tell valid UTF-8 from stray
 * bytes. The line is built before the mutex is taken, so the lock covers only the write, where it
 * keeps the lines of concurrent callers apart.
 */
#include "pkg/log/early.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "lib/fd/fd.h"
#include "pkg/log/log.h"

namespace tessaryn::log {
namespace {

bool PlainValueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4), or
// 0 when it is not one. `s` starts with a byte >= 0x80.
std::size_t Utf8Len(std::string_view s, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  struct Lead {
    unsigned char lo, hi;
    std::size_t len;
    unsigned char mask;
    char32_t min;
  };
  // C0 and C1 are left out because they could only encode values below 0x80, and F5 upwards
  // because it would exceed 0x10FFFF.
  static constexpr Lead kLeads[] = {
      {0xC2, 0xDF, 2, 0x1F, 0x80}, {0xE0, 0xEF, 3, 0x0F, 0x800}, {0xF0, 0xF4, 4, 0x07, 0x10000}};
  const auto* lead = std::ranges::find_if(kLeads, [b0](const Lead& l) { return b0 >= l.lo && b0 <= l.hi; });
  if (lead == std::end(kLeads)) return 0;
  const std::size_t len = lead->len;
  const char32_t min = lead->min;
  // Set even when the sequence turns out malformed, so callers may use it only when the returned
  // length is not 0.
  rune = b0 & lead->mask;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. E2 82 AC passes,
  // growing from 0x2 through 0x82 to 0x20AC.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  while (!v.empty()) {
    const char ch = v.front();
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      char32_t rune = 0;
      const std::size_t len = Utf8Len(v, rune);
      if (len == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
        // Drops a single byte, so decoding resumes at the very next one: E2 followed by 'A' gives
        // \xe2 and then a plain A.
        v.remove_prefix(1);
      } else {
        if (rune <= 0x9F) {  // C1 control characters
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out.append(v.substr(0, len));
        }
        v.remove_prefix(len);
      }
      continue;
    }
    switch (ch) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
        } else {
          out.push_back(ch);
        }
    }
    v.remove_prefix(1);
  }
  out.push_back('"');
  return out;
}

std::string KeyValueText(std::string_view v) {
  // An empty value passes too and stays bare, leaving nothing after the '='. A space, '=' or quote
  // forces quoting.
  if (std::ranges::all_of(v, PlainValueChar)) return std::string(v);
  return Quote(v);
}

std::string EarlyLogger::FormatKeyValue(const logformat::Entry& entry) {
  std::string line = "time=";
  line.append(logformat::FormatRFC3339(entry.time));
  line.append(" level=").append(logformat::LevelLowerName(entry.level));
  if (!entry.message.empty()) line.append(" msg=").append(KeyValueText(entry.message));
  // Pointers are sorted because the entry is const; this also avoids copying the fields.
  std::vector<const logformat::Field*> fields;
  fields.reserve(entry.fields.size());
  for (const auto& f : entry.fields) fields.push_back(&f);
  // Keys are unique, so an unstable sort gives the same order.
  std::ranges::sort(fields, {}, [](const logformat::Field* f) -> std::string_view { return f->key; });
  for (const auto* f : fields) {
    line.push_back(' ');
    line.append(f->key).push_back('=');
    line.append(KeyValueText(f->value));
  }
  line.push_back('\n');
  return line;
}

void EarlyLogger::Write(const logformat::Entry& entry) {
  const std::string line = FormatKeyValue(entry);
  sync::MutexLock lock(writeMu_);
  // Standard error is the last resort; nothing is left to report to.
  (void)fd::WriteAll(fd_, line);
}

}  // namespace tessaryn::log
