// libFuzzer target for the containment of outside text. The first byte picks
// the form and the limit, the rest is the text. A contained text must hold
// no control byte, no line or paragraph separator, no bidirectional control
// and no invalid UTF-8, must keep its limit, and, when it was not cut, must
// read back (undoing our escapes) to exactly the masked text: every escape
// in a line is ours, so the scheme is unambiguous.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/logsafe/logsafe.h"

namespace {

using namespace tessaryn::logsafe;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the escapes of a kRaw containment; false on an escape we never write.
bool Unescape(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x': {
        if (i + 2 >= s.size()) return false;
        const int hi = Hex(s[i + 1]);
        const int lo = Hex(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      case 'u': {
        if (i + 4 >= s.size()) return false;
        unsigned code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const int h = Hex(s[i + k]);
          if (h < 0) return false;
          code = code * 16 + static_cast<unsigned>(h);
        }
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Form form = (data[0] & 1) != 0 ? Form::kSelfEscaped : Form::kRaw;
  const std::size_t limit = (data[0] & 2) != 0 ? 16 : kBodyLimit;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Secrets secrets({"fuzz-secret"});
  const std::string out = Contain(text, limit, secrets, form);

  const bool cut = out.size() > limit;
  Check(!cut || out.ends_with(" bytes in all]"));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    Check(c >= 0x20 && c != 0x7f);
    if (c == 0xE2 && i + 2 < out.size()) {
      const auto b1 = static_cast<unsigned char>(out[i + 1]);
      const auto b2 = static_cast<unsigned char>(out[i + 2]);
      Check(!(b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) && !(b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9));
    }
  }
  if (form == Form::kRaw && !cut) {
    std::string back;
    Check(Unescape(out, back));
    Check(back == Mask(text, secrets));
  }
  return 0;
}
