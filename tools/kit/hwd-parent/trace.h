// What hwd-parent prints: its own lines, the run's trace (text or --json)
// and the frames that pass, with secrets masked and certificates shortened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/harness/harness.h"

namespace tessaryn::hwdparent {

// --json: the trace of "run" is one JSON object a line. Set once, from the
// command line, before anything is traced.
void SetJsonTrace(bool on);

// A line on standard output, flushed (scripts read it as it comes).
void Say(std::string_view text);
// A help text, which ends with its own newline; returns 0, the status of a
// command that only printed its help.
int SayHelp(std::string_view text);
// "hwd-parent: TEXT" on standard error.
void Complain(std::string_view text);

// One line of the run's trace: the time, then the line; with --json
// {"time":...,"text":...}.
void Trace(std::string_view text);
// A frame in the trace: a line of text, or with --json one object.
void TraceFrame(const harness::Frame& f, bool fromAgent);

// Text from the agent or a stand-in made fit for a terminal: control bytes
// shown as \xNN, cut at 1 KiB with its full length said.
[[nodiscard]] std::string Printable(std::string_view text);

// The event number of a name (heartbeat, start, quit, child-quit, session,
// company) or of a decimal number up to 65535.
[[nodiscard]] std::optional<std::uint16_t> EventNumber(std::string_view name);

}  // namespace tessaryn::hwdparent
