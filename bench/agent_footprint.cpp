// agent_footprint: what the real tessaryn-hwd costs its desktop, with the
// helper processes it keeps alive between passes (every process below it:
// the pass launcher) counted as part of it:
//   - resident memory between passes: the agent's VmRSS, and its RssAnon,
//     each plus the private memory (Private_Clean + Private_Dirty of
//     /proc/<pid>/smaps_rollup) of every process below it. Pages a helper
//     shares with the agent count once, in the agent's VmRSS; a helper's
//     private pages count in both figures. Taken 30 s after the start (past
//     the first scheduled pass, which finds no server address, before any
//     sign-in), 10 s after the pass of a sign-in, and 10 s after N more
//     passes;
//   - CPU per pass, the pass processes included: utime + stime + cutime +
//     cstime (fields 14 to 17 of /proc/<pid>/stat) of the agent and of every
//     process below it, so a pass process that its launcher reaped counts in
//     the launcher's cutime and cstime;
//   - CPU per company record: the same CPU time over records sent while
//     signed out (so they start no pass), each trusting other CA texts than
//     the one before (each is judged in a pass process), then over as many
//     that repeat the texts of the one before;
//   - sign-in → RegisterAppContext: from the session record written to the
//     agent's pipe to the shield peer's receipt of the registration, for
//     each sign-in of the back-to-back passes (median and slowest);
//   - idle wake-ups per second of the agent and the processes below it,
//     the parent sending its heartbeat every 10 s as a client does:
//     voluntary plus involuntary context switches of all their threads,
//     sampled every second from /proc/<pid>/task so that threads which end
//     are kept; over an idle window before any sign-in and one after a pass.
//
// The sign-in sends the company CA and a session (the management server being
// the bridge's Python HTTPS test server), and the agent registers its token
// with a shield peer on 127.0.0.1:31056. The N passes run back to back,
// sign-outs and sign-ins in turn, each registering: the next session is sent
// as soon as the last registration arrives. Progress is printed as they run.
//
//   agent_footprint [--window SECONDS] [--passes N] [--records N] [--baseline PATH]
//
// --window (the idle windows) defaults to 60, --passes to 40 (the figure
// after many passes wants 6000), --records to 1000. --baseline measures
// another agent binary (for example an earlier build) the same way in the
// same run: every figure is printed next to the baseline's, and each goal
// marked met or not. Binds the agent's fixed shield address: run it alone.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/bridge/shield/testing/testpeer.h"
#include "pkg/device_token/constants.h"
#include "tools/harness/harness.h"
#include "tools/harness/records.h"
#include "tools/harness/testing/e2e_support.h"

namespace {

using namespace tessaryn;
using Clock = std::chrono::steady_clock;
constexpr auto kLong = std::chrono::seconds(60);
// Memory between passes is taken this long after the start, and this long
// after a pass has ended.
constexpr auto kAfterStart = std::chrono::seconds(30);
constexpr auto kAfterPass = std::chrono::seconds(10);
// Company records sent before the agent is shown to have handled them: well
// below its inbound queue's 512 events, so none is refused.
constexpr long kRecordBatch = 100;
// What the agent logs for a session without a device id: the end of a batch.
constexpr std::string_view kRefusedSessionLine = "invalid user token";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/<pid>/stat after the command name: index 0 is field 3
// (state). Empty when the process is gone.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string line = ReadAll(fmt::format("/proc/{}/stat", pid));
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

long StatField(const std::vector<std::string>& fields, std::size_t field) {
  return field - 3 < fields.size() ? std::strtol(fields[field - 3].c_str(), nullptr, 10) : 0;
}

std::string Comm(pid_t pid) {
  std::string name = ReadAll(fmt::format("/proc/{}/comm", pid));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Every process below `root` (children, their children, ...), found by the
// parent process id in /proc/*/stat.
std::vector<pid_t> Descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      const std::vector<std::string> fields = StatFields(pid);
      if (!fields.empty()) children[static_cast<pid_t>(StatField(fields, 4))].push_back(pid);
    }
    closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// CPU time of one process in clock ticks: utime + stime + cutime + cstime.
long Ticks(pid_t pid) {
  const std::vector<std::string> f = StatFields(pid);
  return StatField(f, 14) + StatField(f, 15) + StatField(f, 16) + StatField(f, 17);
}

// The same of `root` and every process below it. A process that ends moves
// into its parent's cutime and cstime when reaped, so the sum only grows.
long TreeTicks(pid_t root) {
  long ticks = Ticks(root);
  for (const pid_t pid : Descendants(root)) ticks += Ticks(pid);
  return ticks;
}

double TicksToMs(long ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// --- Wake-ups and threads ----------------------------------------------------

std::string TaskFile(pid_t pid, const std::string& tid, const char* file) {
  return fmt::format("/proc/{}/task/{}/{}", pid, tid, file);
}

// Context switches of one thread: voluntary (it slept and woke) and
// involuntary (another task took its CPU).
struct Switches {
  long voluntary = 0, involuntary = 0;
  [[nodiscard]] long Total() const { return voluntary + involuntary; }
  Switches operator-(const Switches& o) const { return {voluntary - o.voluntary, involuntary - o.involuntary}; }
};

Switches ThreadSwitches(pid_t pid, const std::string& tid) {
  std::ifstream status(TaskFile(pid, tid, "status"));
  Switches out;
  for (std::string line; std::getline(status, line);) {
    const auto value = [&] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.starts_with("voluntary_ctxt_switches:")) out.voluntary = value();
    if (line.starts_with("nonvoluntary_ctxt_switches:")) out.involuntary = value();
  }
  return out;
}

std::vector<std::string> Tids(pid_t pid) {
  std::vector<std::string> out;
  const std::string dirPath = fmt::format("/proc/{}/task", pid);
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  closedir(dir);
  return out;
}

// Context switches of every thread of `root` and of the processes below it,
// by "pid/task/tid" (a path below /proc).
std::map<std::string, Switches> Sample(pid_t root) {
  std::map<std::string, Switches> out;
  std::vector<pid_t> all = Descendants(root);
  all.push_back(root);
  for (const pid_t pid : all) {
    for (const std::string& tid : Tids(pid)) out[fmt::format("{}/task/{}", pid, tid)] = ThreadSwitches(pid, tid);
  }
  return out;
}

// "N [ name name xK ]" of one process's threads.
std::string Threads(pid_t pid) {
  std::map<std::string, int> names;
  int total = 0;
  for (const std::string& tid : Tids(pid)) {
    std::ifstream comm(TaskFile(pid, tid, "comm"));
    std::string name;
    std::getline(comm, name);
    ++names[name];
    ++total;
  }
  std::string out = fmt::format("{} [", total);
  for (const auto& [name, n] : names) out += n == 1 ? fmt::format(" {}", name) : fmt::format(" {}x{}", name, n);
  return out + " ]";
}

struct Wakeups {
  double agent = 0;    // per second, the agent's threads
  double helpers = 0;  // per second, the threads of the processes below it
  std::string busy;    // "pid/task/tid name: voluntary+involuntary" of every thread that woke
  [[nodiscard]] double Total() const { return agent + helpers; }
};

// Wake-ups per second over `window`, sampling every second: threads born in
// the window count from zero, threads that end keep their last sample. The
// parent's heartbeat comes every 10 s meanwhile, as a client sends it
// (`parentBeat`).
Wakeups IdleWakeups(pid_t pid, std::chrono::seconds window, const std::function<void()>& parentBeat) {
  std::map<std::string, Switches> base = Sample(pid);
  std::map<std::string, Switches> last = base;
  std::map<std::string, std::string> names;  // read while the thread lives
  const auto end = Clock::now() + window;
  for (long second = 0; Clock::now() < end; ++second) {
    if (second % 10 == 0) parentBeat();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& [task, n] : Sample(pid)) {
      base.try_emplace(task);
      if (!names.contains(task) && n.Total() != base[task].Total()) {
        names[task] = ReadAll(fmt::format("/proc/{}/comm", task));
      }
      last[task] = n;
    }
  }
  const std::string own = fmt::format("{}/task/", pid);
  long agent = 0, helpers = 0;
  std::string busy;
  for (const auto& [task, n] : last) {
    const Switches d = n - base[task];
    (task.starts_with(own) ? agent : helpers) += d.Total();
    if (d.Total() != 0) {
      std::string name = names[task];
      if (!name.empty() && name.back() == '\n') name.pop_back();
      busy += fmt::format(" {} {}: {}+{};", task, name, d.voluntary, d.involuntary);
    }
  }
  const auto seconds = static_cast<double>(window.count());
  return {static_cast<double>(agent) / seconds, static_cast<double>(helpers) / seconds, busy};
}

// --- Memory ----------------------------------------------------------------

// A field of a "Name:  value kB" file ("VmRSS" of status, "Private_Dirty"
// of smaps_rollup) in KiB, or -1.
long KiBField(const std::string& path, std::string_view field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

struct Helper {
  pid_t pid = 0;
  std::string name;
  long privateKiB = 0;  // Private_Clean + Private_Dirty
  std::string threads;
};

struct Memory {
  long rssKiB = -1, anonKiB = -1, fileKiB = -1;  // the agent's
  std::string threads;                           // the agent's
  std::vector<Helper> helpers;

  [[nodiscard]] long HelpersKiB() const {
    long total = 0;
    for (const Helper& h : helpers) total += h.privateKiB;
    return total;
  }
  [[nodiscard]] long ResidentKiB() const { return rssKiB < 0 ? -1 : rssKiB + HelpersKiB(); }
  [[nodiscard]] long AnonymousKiB() const { return anonKiB < 0 ? -1 : anonKiB + HelpersKiB(); }
};

// The agent's memory and that of the processes below it; with `only`, of
// those of them only.
Memory TakeMemory(pid_t pid, const std::vector<pid_t>* only = nullptr) {
  Memory m;
  const std::string status = fmt::format("/proc/{}/status", pid);
  m.rssKiB = KiBField(status, "VmRSS");
  m.anonKiB = KiBField(status, "RssAnon");
  m.fileKiB = KiBField(status, "RssFile");
  m.threads = Threads(pid);
  for (const pid_t child : Descendants(pid)) {
    if (only != nullptr && std::find(only->begin(), only->end(), child) == only->end()) continue;
    const std::string rollup = fmt::format("/proc/{}/smaps_rollup", child);
    const long clean = KiBField(rollup, "Private_Clean"), dirty = KiBField(rollup, "Private_Dirty");
    if (clean < 0 || dirty < 0) continue;  // ended meanwhile
    m.helpers.push_back({child, Comm(child), clean + dirty, Threads(child)});
  }
  return m;
}

// The largest shares by file (or kind of anonymous mapping), from
// /proc/<pid>/smaps: "Rss, Private, Anonymous  name" lines, largest Rss (or
// Private, with `byPrivate`) first.
std::string TopMappings(pid_t pid, std::size_t count, bool byPrivate) {
  struct Share {
    long rss = 0, priv = 0, anon = 0;
  };
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, Share> byName;
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   [name]"
      std::size_t field = 0, pos = 0;
      while (field < 5 && pos != std::string::npos) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) pos = line.find_first_not_of(' ', pos);
        ++field;
      }
      name = pos == std::string::npos ? "[anonymous]" : line.substr(pos);
      continue;
    }
    const auto value = [&](std::size_t skip) { return std::strtol(line.c_str() + skip, nullptr, 10); };
    if (line.starts_with("Rss:")) byName[name].rss += value(4);
    if (line.starts_with("Private_Clean:")) byName[name].priv += value(14);
    if (line.starts_with("Private_Dirty:")) byName[name].priv += value(14);
    if (line.starts_with("Anonymous:")) byName[name].anon += value(10);
  }
  std::vector<std::pair<std::string, Share>> all(byName.begin(), byName.end());
  std::sort(all.begin(), all.end(), [byPrivate](const auto& a, const auto& b) {
    return byPrivate ? a.second.priv > b.second.priv : a.second.rss > b.second.rss;
  });
  std::string out = "      Rss KiB  Private  Anonymous\n";
  for (std::size_t i = 0; i < all.size() && i < count; ++i) {
    const Share& s = all[i].second;
    out += fmt::format("    {:>8} {:>8} {:>10}  {}\n", s.rss, s.priv, s.anon, all[i].first);
  }
  return out;
}

// --- The run ---------------------------------------------------------------

struct Figures {
  Memory afterStart, afterPass, afterPasses;
  Wakeups idleBefore, idleAfter;
  double cpuMsPerPass = -1;        // the agent and everything below it, per pass
  double agentCpuMsPerPass = -1;   // of that, the agent's own (and its reaped children's)
  double wallMsPerPass = -1;       // from one session to its registration
  std::vector<double> signInMs;    // each sign-in's session → RegisterAppContext
  double cpuMsPerRecord = -1;      // the same, per company record with new CA texts
  double cpuMsPerSameRecord = -1;  // per company record repeating the texts before it
  std::string topMappings;         // after a pass: the agent's, then each helper's
};

std::size_t CountInLog(const harness::AgentProcess& a, std::string_view text) {
  const std::string log = a.LogText();
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// Waits until `text` appears in the agent's log another number of times than
// `before` (more, or fewer after a rotation).
bool WaitForCountChange(const harness::AgentProcess& a, std::string_view text, std::size_t before) {
  const auto deadline = Clock::now() + kLong;
  while (Clock::now() < deadline) {
    if (CountInLog(a, text) != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until no process below the agent is left but `kept` (the helpers
// that live between passes): every pass process has ended and been reaped.
bool WaitForPassesToEnd(pid_t pid, const std::vector<pid_t>& kept) {
  const auto deadline = Clock::now() + kLong;
  while (Clock::now() < deadline) {
    const std::vector<pid_t> now = Descendants(pid);
    if (std::includes(kept.begin(), kept.end(), now.begin(), now.end())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string MiB(long kib) { return kib < 0 ? "?" : fmt::format("{:.2f} MiB", static_cast<double>(kib) / 1024.0); }

// The whole sequence for one binary; an empty text on success, else what
// went wrong.
std::string Measure(const std::string& binary, std::chrono::seconds window, long passes, long records,
                    harness::testing::Backends& peers, const std::string& otherCaPem, Figures& out) {
  const std::string server = peers.Server().Base();
  shield::testing::TestPeer& peer = peers.Peer();
  harness::Options options;
  options.binary = binary;
  options.extraEnv = {"no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
  const auto startedAt = Clock::now();
  auto agent = harness::AgentProcess::Start(options);
  if (!agent) return agent.error().Text();
  harness::AgentProcess& a = **agent;
  if (!a.ReadUntilEvent(harness::kEventChildStart, kLong)) return "no start event";
  if (!a.WaitForCaughtSignals({SIGUSR1, SIGUSR2}, kLong)) return "no signal handlers";
  const pid_t pid = a.Pid();
  fmt::print("{}: pid {}, idle windows of {} s\n", binary, pid, window.count());
  std::fflush(stdout);

  // Past the first scheduled pass (its outcome line is written) and 30 s
  // after the start; what lives below the agent now lives between passes.
  if (!a.WaitForLogText(device_token::kNotRegisteredLine, kLong)) return "no first scheduled pass:\n" + a.LogText();
  std::this_thread::sleep_until(startedAt + kAfterStart);
  const std::vector<pid_t> kept = Descendants(pid);
  out.afterStart = TakeMemory(pid);
  const auto parentBeat = [&a] { (void)a.SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData); };
  out.idleBefore = IdleWakeups(pid, window, parentBeat);

  // The sign-in, at debug level to see the CA taken and the registration.
  if (!a.Signal(SIGUSR1) || !harness::testing::AtDebugLevel(a)) return "no debug level after SIGUSR1";
  if (!a.SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson(peers.CaPem())) ||
      !a.WaitForLogText("append trusted ca to cert pool:", kLong)) {
    return "company information not taken";
  }
  std::size_t registered = peer.Requests().size();
  if (!a.SendEvent(harness::kEventUserToken, harness::testing::SessionJson(server, "bench-device")) ||
      !peer.WaitForRequests(++registered, kLong) ||
      !a.WaitForLogText("success to invoke RegisterAppContext service: ", kLong) ||
      !a.WaitForLogText(device_token::kRegisteredLine, kLong)) {
    return "no registration:\n" + a.LogText();
  }
  if (!a.Signal(SIGUSR2)) return "SIGUSR2";
  if (!WaitForPassesToEnd(pid, kept)) return "the pass process of the sign-in did not end";
  std::this_thread::sleep_for(kAfterPass);
  out.afterPass = TakeMemory(pid);
  out.topMappings = "  the agent:\n" + TopMappings(pid, 14, /*byPrivate=*/false);
  for (const pid_t helper : kept) {
    out.topMappings += fmt::format("  {} ({}), by private memory:\n{}", Comm(helper), helper,
                                   TopMappings(helper, 8, /*byPrivate=*/true));
  }
  out.idleAfter = IdleWakeups(pid, window, parentBeat);

  // The passes, back to back: the next session goes as soon as the last
  // registration has arrived. CPU is read once every pass process has ended.
  const std::string signedIn = harness::testing::SessionJson(server, "bench-device");
  const std::string signedOut = harness::testing::SessionJson(server, "bench-device", /*logout=*/true);
  const long every = std::max(10L, passes / 20);
  const long ticksBefore = TreeTicks(pid), agentTicksBefore = Ticks(pid);
  const auto passesFrom = Clock::now();
  for (long i = 0; i < passes; ++i) {
    const bool signIn = i % 2 == 1;
    const auto sentAt = Clock::now();
    if (!a.SendEvent(harness::kEventUserToken, signIn ? signedIn : signedOut) ||
        !peer.WaitForRequests(++registered, kLong)) {
      return fmt::format("pass {} did not register", i + 1);
    }
    if (signIn) out.signInMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
    if ((i + 1) % every == 0 && i + 1 < passes) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - passesFrom).count();
      // A pass process may be running: the helpers kept between passes only.
      const Memory m = TakeMemory(pid, &kept);
      fmt::print("  passes {}/{} in {:.0f} s; now resident {}, anonymous {}\n", i + 1, passes, elapsed,
                 MiB(m.ResidentKiB()), MiB(m.AnonymousKiB()));
      std::fflush(stdout);
    }
  }
  if (!WaitForPassesToEnd(pid, kept)) return "the last pass process did not end";
  out.wallMsPerPass =
      std::chrono::duration<double, std::milli>(Clock::now() - passesFrom).count() / static_cast<double>(passes);
  out.cpuMsPerPass = TicksToMs(TreeTicks(pid) - ticksBefore) / static_cast<double>(passes);
  out.agentCpuMsPerPass = TicksToMs(Ticks(pid) - agentTicksBefore) / static_cast<double>(passes);
  std::this_thread::sleep_for(kAfterPass);
  out.afterPasses = TakeMemory(pid);

  // Company records, signed out so that they start no pass; each trusts
  // other CA texts than the one before. A session without a device id ends
  // each batch: the agent refuses it with an error line once it has handled
  // every record before it.
  if (passes % 2 == 0) {
    if (!a.SendEvent(harness::kEventUserToken, signedOut) || !peer.WaitForRequests(++registered, kLong) ||
        !WaitForPassesToEnd(pid, kept)) {
      return "the sign-out before the company records did not register";
    }
  }
  harness::SessionRecord noDevice;
  noDevice.domain = server;
  const std::string refused = harness::SessionJson(noDevice);
  const std::string one = harness::CompanyInfoJson({.caPems = {peers.CaPem()}});
  const std::string two = harness::CompanyInfoJson({.caPems = {otherCaPem, peers.CaPem()}});
  const long recordTicks = TreeTicks(pid);
  for (long sent = 0; sent < records;) {
    for (long k = 0; k < kRecordBatch && sent < records; ++k, ++sent) {
      if (!a.SendEvent(harness::kEventCompanyInfo, sent % 2 == 0 ? one : two)) return "company record not sent";
    }
    const std::size_t before = CountInLog(a, kRefusedSessionLine);
    if (!a.SendEvent(harness::kEventUserToken, refused) || !WaitForCountChange(a, kRefusedSessionLine, before)) {
      return "the company records were not handled:\n" + a.LogText();
    }
  }
  out.cpuMsPerRecord = TicksToMs(TreeTicks(pid) - recordTicks) / static_cast<double>(records);
  // The same again, every record repeating the texts of the one before.
  const long sameTicks = TreeTicks(pid);
  for (long sent = 0; sent < records;) {
    for (long k = 0; k < kRecordBatch && sent < records; ++k, ++sent) {
      if (!a.SendEvent(harness::kEventCompanyInfo, two)) return "company record not sent";
    }
    const std::size_t before = CountInLog(a, kRefusedSessionLine);
    if (!a.SendEvent(harness::kEventUserToken, refused) || !WaitForCountChange(a, kRefusedSessionLine, before)) {
      return "the company records were not handled:\n" + a.LogText();
    }
  }
  out.cpuMsPerSameRecord = TicksToMs(TreeTicks(pid) - sameTicks) / static_cast<double>(records);
  if (peer.Requests().size() != registered) return "a company record started a pass";
  return {};
}

// --- The report ------------------------------------------------------------

// One figure: this build's value, the baseline's, the goal and whether it is
// met. Lower is better for every figure here.
struct Row {
  std::string name;
  double now = 0, base = 0;
  std::string unit;  // "MiB", "ms", "/s"
  std::optional<double> atMost;
  bool sign = false;            // printed with a sign (growth)
  bool goalIsBaseline = false;  // the goal is the baseline's own figure
};

std::string Value(double v, const std::string& unit, bool sign) {
  const std::string number = unit == "/s" ? (sign ? fmt::format("{:+.3f}", v) : fmt::format("{:.3f}", v))
                                          : (sign ? fmt::format("{:+.2f}", v) : fmt::format("{:.2f}", v));
  return unit == "/s" ? number + "/s" : number + " " + unit;
}

void PrintRows(const std::vector<Row>& rows, bool withBaseline) {
  fmt::print("  {:<52} {:>13} {:>13}  {:<16} {}\n", "figure", "tessaryn-hwd", withBaseline ? "baseline" : "", "goal",
             "met");
  for (const Row& r : rows) {
    const std::string goal = r.atMost ? "<= " + Value(*r.atMost, r.unit, r.sign) : "-";
    std::string met = "-";
    if (r.atMost) {
      met = r.now <= *r.atMost ? "yes" : "NO";
      if (withBaseline && !r.goalIsBaseline) met += fmt::format(" (baseline: {})", r.base <= *r.atMost ? "yes" : "no");
    }
    fmt::print("  {:<52} {:>13} {:>13}  {:<16} {}\n", r.name, Value(r.now, r.unit, r.sign),
               withBaseline ? Value(r.base, r.unit, r.sign) : "", goal, met);
  }
}

double AsMiB(long kib) { return static_cast<double>(kib) / 1024.0; }

void PrintMemory(std::string_view label, const Memory& m) {
  fmt::print("    {}: agent VmRSS {}, RssAnon {}, RssFile {}; threads {}\n", label, MiB(m.rssKiB), MiB(m.anonKiB),
             MiB(m.fileKiB), m.threads);
  for (const Helper& h : m.helpers) {
    fmt::print("      helper {} ({}): private {}; threads {}\n", h.name, h.pid, MiB(h.privateKiB), h.threads);
  }
}

void PrintDetails(std::string_view title, const Figures& f) {
  fmt::print("\n{}\n", title);
  PrintMemory("30 s after start", f.afterStart);
  PrintMemory("10 s after a pass", f.afterPass);
  PrintMemory("10 s after the passes", f.afterPasses);
  fmt::print("    wake-ups/s, agent + helpers: idle before any sign-in {:.3f} + {:.3f}, after a pass {:.3f} + {:.3f}\n",
             f.idleBefore.agent, f.idleBefore.helpers, f.idleAfter.agent, f.idleAfter.helpers);
  fmt::print("    threads that woke (voluntary+involuntary switches), idle before any sign-in:{}\n", f.idleBefore.busy);
  fmt::print("    threads that woke (voluntary+involuntary switches), idle after a pass:{}\n", f.idleAfter.busy);
  fmt::print("    per pass: CPU {:.2f} ms, of which the agent's own {:.2f} ms; wall time, back to back, {:.1f} ms\n",
             f.cpuMsPerPass, f.agentCpuMsPerPass, f.wallMsPerPass);
  fmt::print("  largest resident mappings 10 s after a pass:\n{}", f.topMappings);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "agent_footprint: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long windowSec = 60;
  long passes = 40;
  long records = 1000;
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    if (flag == "--window") windowSec = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--baseline") baseline = argv[i + 1];
    if (flag == "--passes") passes = std::max(1L, std::strtol(argv[i + 1], nullptr, 10));
    if (flag == "--records") records = std::max(1L, std::strtol(argv[i + 1], nullptr, 10));
  }
  const std::chrono::seconds window(windowSec > 0 ? windowSec : 1);

  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  if (!backends) return Fail(backends.error().Text());
  harness::testing::Backends& peers = **backends;
  // A second CA, so that consecutive company records trust different texts.
  if (!harness::testing::Run(
          fmt::format("cd {} && sh {}/make_cert.sh ca other", peers.Dir().string(), TESSARYN_MGMT_SERVER_DIR))) {
    return Fail("openssl failed");
  }
  const std::string otherCaPem = harness::testing::ReadFile(peers.Dir() / "other.pem");

  Figures now, base;
  if (std::string err = Measure(TESSARYN_HWD_BINARY, window, passes, records, peers, otherCaPem, now); !err.empty()) {
    return Fail(err);
  }
  const bool withBaseline = !baseline.empty();
  if (withBaseline) {
    if (std::string err = Measure(baseline, window, passes, records, peers, otherCaPem, base); !err.empty()) {
      return Fail("baseline: " + err);
    }
  }

  fmt::print(
      "\ntessaryn-hwd{}; resident = the agent's VmRSS + its helpers' private memory, anonymous = its RssAnon "
      "+ the same\n",
      withBaseline ? ", next to the baseline binary" : "");
  const auto memoryRows = [&](std::string_view when, Memory Figures::*m, std::vector<Row>& rows) {
    rows.push_back(
        {fmt::format("resident, {}", when), AsMiB((now.*m).ResidentKiB()), AsMiB((base.*m).ResidentKiB()), "MiB", 8.0});
    rows.push_back({fmt::format("anonymous, {}", when), AsMiB((now.*m).AnonymousKiB()), AsMiB((base.*m).AnonymousKiB()),
                    "MiB", 1.0});
  };
  std::vector<Row> rows;
  memoryRows("30 s after start (no sign-in yet)", &Figures::afterStart, rows);
  memoryRows("10 s after a pass", &Figures::afterPass, rows);
  memoryRows(fmt::format("10 s after {} more passes", passes), &Figures::afterPasses, rows);
  const auto growth = [](const Figures& f, long (Memory::*kib)() const) {
    return AsMiB((f.afterPasses.*kib)() - (f.afterPass.*kib)());
  };
  rows.push_back({fmt::format("resident growth over {} passes", passes), growth(now, &Memory::ResidentKiB),
                  growth(base, &Memory::ResidentKiB), "MiB", 0.5, true});
  rows.push_back({fmt::format("anonymous growth over {} passes", passes), growth(now, &Memory::AnonymousKiB),
                  growth(base, &Memory::AnonymousKiB), "MiB", 0.5, true});
  rows.push_back({fmt::format("CPU per pass, pass processes included ({})", passes), now.cpuMsPerPass,
                  base.cpuMsPerPass, "ms", 60.0});
  // Sign-in → registration has no fixed goal: no slower than the baseline.
  const auto quantile = [](std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  const auto latencyRow = [&](std::string name, double q) {
    Row r{std::move(name), quantile(now.signInMs, q), quantile(base.signInMs, q), "ms", std::nullopt, false, true};
    if (withBaseline && q < 1.0) r.atMost = r.base;  // the slowest of a few is told, not judged
    return r;
  };
  rows.push_back(latencyRow(fmt::format("sign-in -> RegisterAppContext, median ({})", now.signInMs.size()), 0.5));
  rows.push_back(latencyRow(fmt::format("sign-in -> RegisterAppContext, slowest ({})", now.signInMs.size()), 1.0));
  rows.push_back({fmt::format("CPU per company record with new CA texts ({}, signed out)", records), now.cpuMsPerRecord,
                  base.cpuMsPerRecord, "ms", 60.0});
  rows.push_back({fmt::format("CPU per company record, CA texts unchanged ({}, signed out)", records),
                  now.cpuMsPerSameRecord, base.cpuMsPerSameRecord, "ms", 1.0});
  // Wake-ups have no fixed goal: no more than the baseline's.
  const auto wakeRow = [&](std::string name, const Wakeups& n, const Wakeups& b) {
    Row r{std::move(name), n.Total(), b.Total(), "/s", std::nullopt, false, true};
    if (withBaseline) r.atMost = b.Total();
    return r;
  };
  rows.push_back(wakeRow("wake-ups, agent + helpers, idle before any sign-in", now.idleBefore, base.idleBefore));
  rows.push_back(wakeRow("wake-ups, agent + helpers, idle after a pass", now.idleAfter, base.idleAfter));
  PrintRows(rows, withBaseline);
  fmt::print(
      "  (wake-ups and the sign-in's median: the goal is the baseline's figure; counts over {} s windows, so one "
      "wake-up is {:.3f}/s)\n",
      window.count(), 1.0 / static_cast<double>(window.count()));

  PrintDetails("tessaryn-hwd", now);
  if (withBaseline) PrintDetails("baseline", base);
  return 0;
}
