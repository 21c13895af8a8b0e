// The items the agent's own traces tell: the running agents (/proc and the
// start lines) and the last pass (its outcome line).
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/loglines/loglines.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/check/check.h"
#include "pkg/check/log_read.h"
#include "pkg/check/proc_read.h"
#include "pkg/check/util.h"

namespace tessaryn::check {

namespace {

// One running agent as the item tells it: its text, its facts, and what is
// wrong with it.
struct AgentSeen {
  std::string text;  // "process <pid>, up <time>, version <version>"
  nlohmann::json facts;
  std::optional<std::string> otherVersion;  // "process <pid> runs <version>"
  std::optional<std::string> removedDir;    // why it writes no lines
};

// A piece that cannot be learned costs only itself: without `uptime` the text has no "up" part,
// and without a start line in the log the version is told as unknown. Neither by itself makes
// CheckAgents report a problem.
AgentSeen SeeAgent(const Agent& a, const Config& config, LogHistory& log, std::optional<double> uptime) {
  AgentSeen seen;
  // `log_dir_removed` has three values: null when the directory's state is hidden from the user
  // running the check, else true or false.
  seen.facts = {{"pid", a.pid},
                {"uptime_seconds", nullptr},
                {"version", nullptr},
                {"by_name", a.byName},
                {"log_dir_removed", a.logDir == HeldDir::kHidden ? nlohmann::json(nullptr)
                                                                 : nlohmann::json(a.logDir == HeldDir::kRemoved)}};
  seen.text = fmt::format("process {}", a.pid);
  if (const long ticks = ::sysconf(_SC_CLK_TCK); uptime && ticks > 0) {
    // The start is in clock ticks since boot, so it becomes seconds before it is taken from the
    // uptime: 250000 ticks at 100 per second are 2500 s, and an uptime of 6100 s then gives 3600 s
    // up.
    const double started = static_cast<double>(a.stat.startTicks) / static_cast<double>(ticks);
    // The two values are read at different moments, and casting a negative double to an unsigned
    // type is undefined behaviour, hence the floor at zero.
    const auto up = static_cast<std::uint64_t>(std::max(0.0, *uptime - started));
    seen.facts["uptime_seconds"] = up;
    seen.text += fmt::format(", up {}", Duration(up));
  }
  // The newest start line with this pid wins. Pids are used again, so an older line with the same
  // number may belong to a process that has ended.
  auto line = log.FindLast([pid = a.pid](std::string_view l) {
    auto start = ParseStartLine(l);
    return start && start->pid == pid;
  });
  if (line) {
    // FindLast returned a line that parsed, so parsing it again cannot come back empty.
    const std::string version = ParseStartLine(*line)->version;
    const std::string shown = Shown(version, logsafe::kNameLimit);
    seen.facts["version"] = shown;
    seen.text += fmt::format(", version {}", shown);
    if (version != config.versionText) seen.otherVersion = fmt::format("process {} runs {}", a.pid, shown);
  } else {
    seen.text += ", version unknown (no start line for it in hwd.log)";
  }
  if (a.logDir == HeldDir::kRemoved) {
    seen.removedDir = fmt::format(
        "process {} writes no log lines: the log directory it opened at start, {}, was removed while it runs", a.pid,
        Shown(a.removedDir, logsafe::kNameLimit));
  }
  return seen;
}

}  // namespace

// The item is a problem when no agent runs, when one runs another version, or when one has lost
// its log directory. An agent recognized by name only, or a hidden directory state, is added to
// the text but does not change the verdict.
Item CheckAgents(const Config& config, LogHistory& log) {
  const Agents found = FindAgents(config);
  const std::vector<Agent>& agents = found.found;
  Item item;
  if (agents.empty()) {
    item = Problem("agent", "running agent", "no agent runs",
                   "the agent runs as the Tessaryn client's child: start the client (or sign in to it)");
    // An empty array rather than no key, so that readers of the facts find "processes" in every
    // outcome.
    item.facts["processes"] = nlohmann::json::array();
    return item;
  }
  const std::optional<double> uptime = UptimeSeconds(config.procRoot);
  std::vector<std::string> texts;
  std::vector<std::string> others;
  std::vector<std::string> removed;
  bool anyByName = false;
  bool anyHidden = false;
  nlohmann::json processes = nlohmann::json::array();
  for (const Agent& a : agents) {
    anyByName = anyByName || a.byName;
    anyHidden = anyHidden || a.logDir == HeldDir::kHidden;
    AgentSeen seen = SeeAgent(a, config, log, uptime);
    if (seen.otherVersion) others.push_back(std::move(*seen.otherVersion));
    if (seen.removedDir) removed.push_back(std::move(*seen.removedDir));
    texts.push_back(std::move(seen.text));
    processes.push_back(std::move(seen.facts));
  }
  std::vector<std::string> fixes;
  // One fix per kind of fault, however many agents share it. Process 812 running 1.4 where 1.5 is
  // installed adds "process 812 runs 1.4, this installation is 1.5" to the detail and the restart
  // to the fixes.
  if (!removed.empty()) fixes.emplace_back(loglines::kRemovedDirFix);
  if (!others.empty()) fixes.emplace_back("restart the Tessaryn client so that it starts the installed agent");
  std::string detail = Joined(texts, "; ");
  if (!removed.empty()) detail += "; " + Joined(removed, "; ");
  if (!others.empty()) detail += fmt::format("; {}, this installation is {}", Joined(others, ", "), config.versionText);
  if (anyByName) detail += fmt::format("; told by name only: {}", found.byNameWhy);
  if (anyHidden) detail += "; whether it still writes in the log directory on disk can be told only by root";
  item = fixes.empty() ? Ok("agent", "running agent", detail)
                       : Problem("agent", "running agent", detail, Joined(fixes, "; "));
  // Set after `item` is assigned, since the assignment replaces the whole item, facts included.
  item.facts["processes"] = std::move(processes);
  return item;
}

namespace {

// What a failed pass's answer means and what to do about it, told by the
// status and content type the outcome's reason ends with ("... (HTTP 401,
// content type text/html...)"). The first row that matches wins; each names
// its entry under TROUBLESHOOTING in tessaryn-hwd(8).
struct AnswerHint {
  int statusFrom;  // the statuses it covers, both included
  int statusTo;
  std::string_view contentType;  // the content type's start; empty: any
  std::string_view what;         // what the answer means, and what to do
  std::string_view entry;        // the words its troubleshooting entry is found by
};
// The order matters where ranges overlap: 502 to 504 must stand before 500 to 599, or a 503 would
// be told as the server's own failure. A status without a row, such as 403, gets no hint, and
// CheckLastPass falls back to its general fix.
constexpr AnswerHint kAnswerHints[] = {
    {401, 401, "",
     "the management server no longer accepts the user's session: the user must sign in again in the Tessaryn "
     "client",
     "HTTP 401"},
    {300, 399, "",
     "a redirect, which the agent does not follow: sign in to the network if it leads to a captive portal, else "
     "fix the server address the client sends",
     "HTTP 302"},
    {404, 404, "", "a wrong server address, or no device token API there: check the server address the client sends",
     "HTTP 404"},
    {502, 504, "",
     "a proxy in front of the management server answered for it (down or in maintenance): nothing to do on this "
     "machine; the next pass comes within 10 minutes",
     "HTTP 502, 503 or 504"},
    {500, 599, "",
     "the management server failed on its side: nothing to do on this machine; the next pass comes within 10 "
     "minutes",
     "HTTP 500"},
    {200, 299, "text/html",
     "an HTML page, not the management server's answer: sign in to the network if it is a captive portal, else "
     "fix the server address the client sends",
     "HTTP 200, content type text/html"},
    {200, 299, "text/plain",
     "a plain-text answer, not the management server's: the [API] line before it in the log shows its text (a "
     "proxy or filter, or a wrong server address)",
     "HTTP 200, content type text/plain"},
    {200, 299, "application/json",
     "the management server's own error answer: the [API] line before it in the log gives its code, action and "
     "message; when they ask for a new sign-in (relogin, an expired session), the user must sign in again in the "
     "Tessaryn client",
     "HTTP 200, content type application/json"},
};

// Reads the status and content type from the reason's end. "(HTTP 200, content type text/html;
// charset=utf-8)" gives 200 and "text/html; charset=utf-8)", which picks the HTML row; the
// leftover parameters and parenthesis do no harm because only the type's start is compared,
// case-sensitively.
std::optional<std::string> AnswerFix(std::string_view reason) {
  constexpr std::string_view kFacts = "(HTTP ";
  // The last marker counts, since text quoted earlier in the reason may contain the same words.
  const std::size_t at = reason.rfind(kFacts);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view facts = reason.substr(at + kFacts.size());
  int status = 0;
  const auto [end, ec] = std::from_chars(facts.data(), facts.data() + facts.size(), status);
  if (ec != std::errc() || end == facts.data()) return std::nullopt;
  facts.remove_prefix(static_cast<std::size_t>(end - facts.data()));
  constexpr std::string_view kType = ", content type ";
  // With no content type in the reason this is empty: rows that ask for none can still match,
  // while the 2xx rows cannot.
  const std::string_view type = facts.starts_with(kType) ? facts.substr(kType.size()) : std::string_view();
  for (const AnswerHint& h : kAnswerHints) {
    if (status < h.statusFrom || status > h.statusTo) continue;
    if (!h.contentType.empty() && !type.starts_with(h.contentType)) continue;
    return fmt::format("{} (see \"{}\" under TROUBLESHOOTING in tessaryn-hwd(8))", h.what, h.entry);
  }
  return std::nullopt;
}

}  // namespace

// Reports the newest outcome line, from the current log or, if that holds none, from the newest
// rotated one. Whatever the result, the item carries the facts "time", "registered" and "reason",
// null where nothing is known.
Item CheckLastPass(const std::string& logDir, LogHistory& log) {
  auto line = log.FindLast([](std::string_view l) { return ParsePassLine(l).has_value(); });
  Item item;
  if (!line) {
    // Ask only after FindLast: the files are loaded during the search, and that is when the
    // unreadable ones are recorded. Without this check a log closed to the user would look like an
    // agent that made no pass.
    const std::vector<std::string>& unreadable = log.Unreadable();
    if (!unreadable.empty()) {
      item = Problem("last_pass", "last pass", fmt::format("the log cannot be read: {}", Joined(unreadable, "; ")),
                     "run the check as root");
    } else {
      item = Problem("last_pass", "last pass", fmt::format("no pass recorded in {}/{}", logDir, kLogFileName),
                     "the first pass comes about 30 s after the agent starts, then one every 10 minutes; if the "
                     "agent has run longer, see the lines of its log");
    }
    item.facts["time"] = nullptr;
    item.facts["registered"] = nullptr;
    item.facts["reason"] = nullptr;
    return item;
  }
  const PassLine pass = *ParsePassLine(*line);
  const std::string stamp = Shown(pass.stamp);
  if (pass.registered) {
    item = Ok("last_pass", "last pass", fmt::format("device token registered at {}", stamp));
    item.facts["reason"] = nullptr;
  } else {
    const std::string reason = pass.reason ? Shown(*pass.reason) : std::string("not given");
    // AnswerFix gets the reason as logged, not the text for display, because it depends on how the
    // reason ends.
    std::optional<std::string> fix = pass.reason ? AnswerFix(*pass.reason) : std::nullopt;
    if (!fix) {
      fix = fmt::format(
          "see the lines before it in {}/{} and the entry for its reason under TROUBLESHOOTING in tessaryn-hwd(8); "
          "the next pass comes within 10 minutes",
          logDir, kLogFileName);
    }
    item = Problem("last_pass", "last pass", fmt::format("device token not registered at {}: {}", stamp, reason),
                   std::move(*fix));
    // Null, not the words "not given", so that a program can tell a missing reason from a logged
    // one.
    item.facts["reason"] = pass.reason ? nlohmann::json(reason) : nlohmann::json(nullptr);
  }
  item.facts["time"] = stamp;
  item.facts["registered"] = pass.registered;
  return item;
}

}  // namespace tessaryn::check
