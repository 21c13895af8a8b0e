/*
 * Turns a command line into a report on this machine and an exit status. Main applies the options
 * to its own copy of the configuration, Run gathers the items one after another, and Text or Json
 * renders them. A single item that is not ok makes the whole report unhealthy, which decides the
 * exit status in both output forms.
 */
#include "pkg/check/check.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/fd/fd.h"
#include "pkg/check/util.h"

namespace tessaryn::check {
namespace {

// The help, naming the defaults the entry gave.
std::string Usage(const Config& defaults) {
  // The three placeholders are filled by position, so the arguments must stay in the order log
  // directory, module, shield address.
  return fmt::format(
      "usage: tessaryn-hwd check [--json] [--help] [--version]\n"
      "                          [--log-dir DIR] [--module FILE] [--shield-address ADDRESS:PORT]\n"
      "Checks whether this machine's tessaryn-hwd can work, one line per item: the log directory\n"
      "(owner, mode, free space), the HTTPS module (owner and mode as the agent judges them), whether\n"
      "the shield agent listens, the running agent (process id, uptime, version, and as root whether\n"
      "its log directory was removed since it started) and the last pass's outcome in hwd.log. It only\n"
      "reads, and runs as root or not.\n"
      "  --json                one JSON object instead of lines\n"
      "  --log-dir DIR         the log directory (default {})\n"
      "  --module FILE         the HTTPS module (default {})\n"
      "  --shield-address A:P  the shield agent (default {})\n"
      "Exit status: 0 when all is well, 1 when a problem was found or the command line is wrong.\n",
      defaults.logDir, defaults.modulePath, defaults.shieldAddress);
}

}  // namespace

// A report without items counts as healthy, since all_of is true for an empty range.
bool Report::Healthy() const {
  return std::ranges::all_of(items, [](const Item& i) { return i.ok; });
}

Report Run(const Config& config) {
  Report report;
  // One history serves both the agents' check and the last pass's check.
  LogHistory log(config.logDir, config.tailBytes);
  report.items.push_back(CheckLogDir(config.logDir, config.minFreeBytes, AgentUserId()));
  report.items.push_back(CheckModule(config.modulePath));
  report.items.push_back(CheckShield(config.shieldAddress, config.connectTimeout));
  report.items.push_back(CheckAgents(config, log));
  // Kept aside until its fix is settled, so that back() below is still the agents' item.
  Item lastPass = CheckLastPass(config.logDir, log);
  // No pass comes while the agent's log directory is gone: waiting for one
  // is no fix.
  const nlohmann::json& processes = report.items.back().facts["processes"];
  // A missing "processes" reads as null and iterates as empty. contains() must come first:
  // operator[] on a const object needs the key to exist.
  const bool dirRemoved = std::ranges::any_of(
      processes, [](const nlohmann::json& p) { return p.contains("log_dir_removed") && p["log_dir_removed"] == true; });
  if (dirRemoved && lastPass.facts["time"].is_null()) {
    lastPass.fix = "no pass is written while the running agent's log directory is removed: see the running agent";
  }
  // This may reallocate the items and leave `processes` dangling, so it comes after the last use
  // of that reference.
  report.items.push_back(std::move(lastPass));
  return report;
}

std::string Text(const Report& report) {
  std::string out;
  for (const Item& i : report.items) {
    if (i.ok) {
      out += fmt::format("ok       {}: {}\n", i.title, i.detail);
    } else {
      out += fmt::format("problem  {}: {}; to do: {}\n", i.title, i.detail, i.fix);
    }
  }
  return out;
}

std::string Json(const Report& report) {
  nlohmann::json out = nlohmann::json::object();
  out["healthy"] = report.Healthy();
  for (const Item& i : report.items) {
    // The facts are copied first, so status, detail and fix replace any facts of the same names.
    nlohmann::json item = i.facts;
    item["status"] = i.ok ? "ok" : "problem";
    item["detail"] = i.detail;
    item["fix"] = i.fix;
    out[i.key] = std::move(item);
  }
  // Paths given on the command line may be any bytes: replaced, never thrown on.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int Main(std::span<const std::string_view> args, Config config) {
  bool json = false;
  // Built before the options are applied, so the help shows the defaults even after a --log-dir.
  const std::string help = Usage(config);
  auto usage = [&help](std::string_view why) {
    (void)fd::WriteAll(STDERR_FILENO, fmt::format("tessaryn-hwd check: {}\n{}", why, help));
    return kExitProblem;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument whatever it looks like, and moves i past it: with "--log-dir /x
    // --json", i goes from 0 to 1 here and the loop goes on at 2.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = std::string(args[++i]);
      return true;
    };
    if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      (void)fd::WriteAll(STDOUT_FILENO, help);
      // Returns at once: arguments after --help are not examined, while a wrong one before it has
      // already ended in the usage error.
      return kExitHealthy;
    } else if (a == "--version") {
      (void)fd::WriteAll(STDOUT_FILENO, config.versionText + "\n");
      return kExitHealthy;
    } else if (a == "--log-dir") {
      if (!value(config.logDir)) return usage("--log-dir needs a directory");
    } else if (a == "--module") {
      if (!value(config.modulePath)) return usage("--module needs a file");
    } else if (a == "--shield-address") {
      if (!value(config.shieldAddress)) return usage("--shield-address needs ADDRESS:PORT");
    } else {
      // The argument is the caller's own, but it is not echoed: a usage
      // error names the rule, not the input.
      return usage("unknown argument");
    }
  }
  const Report report = Run(config);
  const std::string out = json ? Json(report) : Text(report);
  // A report that could not be written exits as a problem, even when every item is ok.
  if (auto s = fd::WriteAll(STDOUT_FILENO, out); !s) return kExitProblem;
  return report.Healthy() ? kExitHealthy : kExitProblem;
}

}  // namespace tessaryn::check
