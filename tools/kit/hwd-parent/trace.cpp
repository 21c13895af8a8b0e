/*
 * Formats and prints what a run shows. Trace and TraceFrame each build one line, as text or as a
 * JSON object depending on gJsonTrace, and hand it to Say, which flushes it to standard output.
 * Complain writes to standard error, so its messages stay out of the JSON stream. Frame data
 * passes through ShownData in both forms, so masking does not depend on the format. EventNumber
 * goes the other way, from a name or digits to an event number.
 */
#include "tools/kit/hwd-parent/trace.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/kit/cafingerprint/cafingerprint.h"

namespace tessaryn::hwdparent {
namespace {

bool gJsonTrace = false;

// The wall-clock time, UTC, to the millisecond: "17:51:02.123", or
// "2026-12-16T17:51:02.123Z" with the date.
std::string TimeNow(bool withDate) {
  // Both parts come from this one reading, so the milliseconds belong to the printed second. They
  // are padded to three digits: 7 ms prints as ".007".
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
  return fmt::format("{}.{:03}{}", buf, ms, withDate ? "Z" : "");
}

// An unknown event gives an empty label: EventName then prints the bare number, and the JSON trace
// has an empty "name".
std::string_view EventLabel(std::uint16_t event) {
  switch (event) {
    case harness::kEventHeartbeat:
      return "heartbeat";
    case harness::kEventChildStart:
      return "start";
    case harness::kEventParentQuit:
    case harness::kEventChildQuit:
      return "quit";
    case harness::kEventUserToken:
      return "user session";
    case harness::kEventCompanyInfo:
      return "company info";
    default:
      return {};
  }
}

// The number stays beside the label because both quit events share one word.
std::string EventName(std::uint16_t event) {
  std::string_view label = EventLabel(event);
  return label.empty() ? fmt::format("event {}", event) : fmt::format("{} ({})", label, event);
}

// Cookie values are secret and CA texts long: cookies shown as "***", CAs
// by their fingerprint.
std::string ShownData(std::uint16_t event, const std::string& data) {
  // Only these two events are parsed for cookies and CAs; the data of the others is shown as text,
  // escaped and cut by Printable.
  if (event != harness::kEventUserToken && event != harness::kEventCompanyInfo) return Printable(data);
  auto j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Printable(data);
  if (auto c = j.find("Cookie"); c != j.end() && c->is_array()) {
    for (auto& cookie : *c)
      if (cookie.is_object() && cookie.contains("Value")) cookie["Value"] = "***";
  }
  if (auto ca = j.find("SelfSignedCA"); ca != j.end() && ca->is_array()) {
    for (auto& pem : *ca)
      if (pem.is_string()) pem = kit::ShownCA(pem.get<std::string>());
  }
  // Invalid UTF-8 is replaced, where the default handler would throw. Newlines inside strings come
  // out escaped, so the frame stays on one line, but this path has no length limit.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A frame from the agent with sequence 5 answering 3 reads "agent -> parent: ... seq=5 reply=3
// json ...". A reply number of 0 means there is none and is left out.
std::string DescribeFrameLine(const harness::Frame& f, bool fromAgent) {
  std::string type = f.dataType == harness::kDataTypeJson ? "json" : fmt::format("type {}", f.dataType);
  return fmt::format("{} {} seq={}{} {} {}",
                     fromAgent ? "agent -> parent:" : "parent -> agent:", EventName(f.eventType), f.sequenceNum,
                     f.sequenceNumReply != 0 ? fmt::format(" reply={}", f.sequenceNumReply) : "", type,
                     ShownData(f.eventType, f.data));
}

}  // namespace

void SetJsonTrace(bool on) { gJsonTrace = on; }

void Say(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

int SayHelp(std::string_view text) {
  fmt::print("{}", text);
  std::fflush(stdout);
  return 0;
}

void Complain(std::string_view text) {
  fmt::print(stderr, "hwd-parent: {}\n", text);
  std::fflush(stderr);
}

void Trace(std::string_view text) {
  if (gJsonTrace) {
    // The ordered type keeps "time" first; plain json would sort the keys by name.
    nlohmann::ordered_json j = {{"time", TimeNow(true)}, {"text", text}};
    Say(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    Say(fmt::format("{} {}", TimeNow(false), text));
  }
}

// The limit counts input bytes, so escapes can make the result longer than 1 KiB. A tab becomes
// \x09. A text of 1024 bytes is shown whole; one of 1025 loses its last byte and ends in "...
// (1025 bytes)".
std::string Printable(std::string_view text) {
  constexpr std::size_t kLimit = 1024;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
    // Unsigned, because bytes from 0x80 up could otherwise be negative and pass for control bytes.
    // They go through unchanged, which keeps UTF-8 readable.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kLimit) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

void TraceFrame(const harness::Frame& f, bool fromAgent) {
  if (!gJsonTrace) {
    Trace(DescribeFrameLine(f, fromAgent));
    return;
  }
  // "data" is a string even when it holds JSON text, so a reader has to parse it a second time.
  // "reply" appears only when it is not 0.
  nlohmann::ordered_json j = {{"time", TimeNow(true)},
                              {"direction", fromAgent ? "agent->parent" : "parent->agent"},
                              {"event", f.eventType},
                              {"name", EventLabel(f.eventType)},
                              {"seq", f.sequenceNum},
                              {"type", f.dataType == harness::kDataTypeJson ? "json" : fmt::format("{}", f.dataType)},
                              {"data", ShownData(f.eventType, f.data)}};
  if (f.sequenceNumReply != 0) j["reply"] = f.sequenceNumReply;
  Say(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::uint16_t> EventNumber(std::string_view name) {
  // Names are tried before digits. Unlike the shared label, "quit" here means the parent's event
  // and "child-quit" the child's.
  static const std::map<std::string_view, std::uint16_t> kNames = {
      {"heartbeat", harness::kEventHeartbeat}, {"start", harness::kEventChildStart},
      {"quit", harness::kEventParentQuit},     {"child-quit", harness::kEventChildQuit},
      {"session", harness::kEventUserToken},   {"company", harness::kEventCompanyInfo}};
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  unsigned value = 0;
  // Five digits at most keep value within 99999, so the sum cannot overflow; the check after the
  // loop then refuses 65536 and up. Leading zeros count towards the five: "00007" is 7, "000007"
  // is refused.
  if (name.empty() || name.size() > 5) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace tessaryn::hwdparent
