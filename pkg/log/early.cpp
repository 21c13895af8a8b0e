#include "pkg/log/early.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "pkg/log/log.h"

namespace tessaryn::log {
namespace {

bool PlainValueChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

void AppendValue(std::string& out, std::string_view v) {
  if (std::ranges::all_of(v, [](char c) { return PlainValueChar(static_cast<unsigned char>(c)); })) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string RFC3339(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string EarlyLogger::FormatKeyValue(const logformat::Entry& entry) {
  std::string line = "time=";
  line.append(RFC3339(entry.time));
  line.append(" level=").append(logformat::LevelLowerName(entry.level));
  if (!entry.message.empty()) {
    line.append(" msg=");
    AppendValue(line, entry.message);
  }
  std::vector<const logformat::Field*> fields;
  fields.reserve(entry.fields.size());
  for (const auto& f : entry.fields) fields.push_back(&f);
  std::ranges::sort(fields, {}, [](const logformat::Field* f) -> const std::string& { return f->key; });
  for (const auto* f : fields) {
    line.push_back(' ');
    line.append(f->key).push_back('=');
    AppendValue(line, f->value);
  }
  line.push_back('\n');
  return line;
}

void EarlyLogger::Write(const logformat::Entry& entry) {
  // Lines reach a terminal only when the agent is started by hand; the same
  // key=value form serves there too.
  const std::string line = FormatKeyValue(entry);
  (void)WriteAll(fd_, line);
}

}  // namespace tessaryn::log
