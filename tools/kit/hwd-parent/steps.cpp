// The steps of a run: one table names each step, its help and its handler.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "tools/kit/hwd-parent/certificates.h"
#include "tools/kit/hwd-parent/input.h"
#include "tools/kit/hwd-parent/session.h"
#include "tools/kit/hwd-parent/trace.h"

namespace tessaryn::hwdparent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The signals the agent handles; any other ends it.
constexpr int kHandledSignals[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP};

// The registration's fields an expect-registration may name (the shield
// schema's names), and "ca-count" for the number of CA texts.
constexpr std::string_view kRegistrationFields[] = {
    "device_id",   "app_version",     "app_build_number", "os",           "os_version",
    "device_name", "device_hostname", "device_brand",     "device_model", "device_serial_number",
    "endpoint",    "device_token",    "ca-count"};

// "FIELD" or "FIELD=VALUE", as the expect steps take them.
struct Expectation {
  std::string name;
  // No value and an empty value differ: "Cookie" leaves this unset and asks for presence, while
  // "Device-Token=" sets it to "" and asks for an empty value.
  std::optional<std::string> value;
};

// Words are split at white space, so a value cannot contain blanks. Only the first "=" separates:
// "a=b=c" gives the name "a" and the value "b=c".
std::vector<Expectation> ParseExpectations(const std::string& arg) {
  std::vector<Expectation> out;
  std::istringstream in(arg);
  for (std::string word; in >> word;) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      out.push_back({word, std::nullopt});
    } else {
      out.push_back({word.substr(0, eq), word.substr(eq + 1)});
    }
  }
  return out;
}

bool SameLetters(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from `b` as `a` has. The casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A registration's field as text: "" when it has none, the number of CA
// texts for "ca-count".
std::string RegistrationField(const nlohmann::json& r, const std::string& name) {
  if (name == "ca-count") {
    auto cas = r.find("self_signed_ca_pems");
    // A missing or malformed list counts as 0, so "ca-count=0" matches a registration without CA
    // texts.
    return std::to_string(cas != r.end() && cas->is_array() ? cas->size() : 0);
  }
  auto v = r.find(name);
  // A field that is there but is not a string reads as "", just like a missing one.
  return v != r.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Every value of the request's header `name` (any letter case), in the order sent.
std::vector<std::string> HeaderValues(const nlohmann::json& r, const std::string& name) {
  std::vector<std::string> out;
  auto headers = r.find("headers");
  if (headers == r.end() || !headers->is_array()) return out;
  for (const auto& h : *headers) {
    // Headers are recorded as [name, value] pairs, which keeps repeated headers apart. Entries of
    // any other shape are skipped rather than failing the step.
    if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string() &&
        SameLetters(h[0].get<std::string>(), name)) {
      out.push_back(h[1].get<std::string>());
    }
  }
  return out;
}

// The request's header names, joined with ", ": their values carry the
// session's cookies.
std::string HeaderNames(const nlohmann::json& r) {
  std::string names;
  auto headers = r.find("headers");
  if (headers != r.end() && headers->is_array()) {
    for (const auto& h : *headers)
      if (h.is_array() && !h.empty() && h[0].is_string())
        names += (names.empty() ? "" : ", ") + Printable(h[0].get<std::string>());
  }
  return names;
}

// Links are recognised only when the mode comes from lstat, as it does in both callers; stat would
// give the mode of the link's target.
std::string_view FileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISREG(mode)) return "regular file";
  return "special file";
}

// " -> TARGET" for a symbolic link, else "".
std::string LinkTarget(const std::string& path) {
  // read_symlink fails on anything that is not a link. The error_code overload turns that into an
  // empty result instead of an exception.
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : fmt::format(" -> {}", target.string());
}

// The last `lines` lines of `text`, each indented and without certificates.
std::string Tail(const std::string& text, int lines) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) all.push_back(l);
  std::string out;
  // The comparison guards the unsigned subtraction: 25 lines with `lines` 10 start at index 15,
  // and 4 lines start at 0. `lines` must be positive, which StepLogs checks.
  for (std::size_t i = all.size() > static_cast<std::size_t>(lines) ? all.size() - lines : 0; i < all.size(); ++i)
    out += "    " + WithoutPem(all[i]) + "\n";
  return out;
}

// The entries of the log directory, looked at, never followed: a link or a
// FIFO is named as such and not read (the kit often runs as root).
void TraceLogDirEntries(const std::string& dir) {
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened gives an empty range, so
  // nothing is listed and nothing is thrown.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    // An entry may vanish between the listing and this call, for example when logs are rotated; it
    // is then left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const std::string name = e.path().filename().string();
    if (S_ISREG(st.st_mode)) {
      // The mask drops the file type and keeps the permission and special bits, so a mode of
      // 0100644 is shown as 644.
      Trace(fmt::format("    {:o} {:>8} bytes  {}", st.st_mode & 07777, st.st_size, name));
    } else {
      Trace(fmt::format("    {:o} {:>8}        {}{}", st.st_mode & 07777, FileKind(st.st_mode), name,
                        LinkTarget(e.path().string())));
    }
  }
}

// The last lines of a log file, unless it is not a regular file.
void TraceLastLines(const std::string& path, const std::string& text, int lines) {
  // lstat looks at the path itself, so a symbolic link is reported as a link even when it leads to
  // a regular file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    Trace(fmt::format("{}: {}", path, std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    Trace(fmt::format("{} is a {}{}, not a regular file: not read", path, FileKind(st.st_mode), LinkTarget(path)));
  } else {
    Trace(fmt::format("last lines of {}:\n{}", path, Tail(text, lines)));
  }
}

}  // namespace

// Nested in Session so that the table can name its private handlers. Dispatch in Step and both
// help functions read the same entries, so a new step needs one entry here and a handler of this
// signature.
struct Session::StepTable {
  struct Entry {
    std::string_view name;
    std::string_view usage;
    std::string_view text;
    bool (Session::*run)(const std::string& arg, std::string& why);
  };

  // StepsHelp prints the entries in this order. The usage and text are what the user sees, so they
  // must change together with the handler's behaviour.
  static constexpr Entry kSteps[] = {
      {"heartbeat", "heartbeat", "send the parent's heartbeat (event 1)", &Session::StepHeartbeat},
      {"session", "session [JSON | @FILE]",
       "send a user session (event 5); without data a sign-in to the management server with a demo cookie",
       &Session::StepSession},
      {"signout", "signout", "send the default user session with Logout true and no cookies (event 5)",
       &Session::StepSignout},
      {"company", "company [JSON | @FILE]",
       "send company information (event 7); without data one that trusts the stand-in management server's CA",
       &Session::StepCompany},
      {"event", "event NUMBER [JSON | @FILE]", "send any event with JSON data (default {\"Placeholder\":0})",
       &Session::StepEvent},
      {"quit", "quit",
       "send the parent's quit event (event 3); the agent exits 1 without sending its own quit event (no event is "
       "answered)",
       &Session::StepQuit},
      {"raw", "raw FILE", "write FILE's bytes to the agent as they are (make them with \"hwd-parent frame\")",
       &Session::StepRaw},
      {"signal", "signal NAME",
       "send a signal (USR1, USR2, TERM, INT, HUP, QUIT, KILL); first waits until the agent has its handlers (it "
       "handles USR1, USR2, TERM, INT and HUP, a token pass now; QUIT ends it)",
       &Session::StepSignal},
      {"debug", "debug",
       "turn on debug lines (SIGUSR1) and wait until the log shows them (sends heartbeats until one is logged)",
       &Session::StepDebug},
      {"wait-event", "wait-event EVENT",
       "wait for an event from the agent (start, heartbeat, child-quit or a number) that no earlier wait took",
       &Session::StepWaitEvent},
      {"wait-log", "wait-log TEXT", "wait until hwd.log holds TEXT after the line the previous wait-log matched",
       &Session::StepWaitLog},
      {"wait-exit", "wait-exit [STATUS]", "wait until the agent exits; with STATUS, fail on any other",
       &Session::StepWaitExit},
      {"expect-registration", "expect-registration FIELD[=VALUE]...",
       "wait for a registration at the stand-in shield agent, newer than the one the previous expect-registration "
       "took, whose every FIELD (device_id, app_version, endpoint, device_token, ...; ca-count for the number of CA "
       "texts) equals VALUE, or is not empty without =VALUE",
       &Session::ExpectRegistration},
      {"expect-request", "expect-request HEADER[=VALUE]...",
       "wait for a request at the stand-in management server, newer than the one the previous expect-request took, "
       "that has every HEADER (any letter case), with exactly VALUE when given (Device-Token= : present and empty)",
       &Session::ExpectRequest},
      {"logs", "logs [LINES]", "where the log files are and their last LINES lines (default 10)", &Session::StepLogs},
      {"say", "say TEXT", "print TEXT (headings in scripts)", &Session::StepSay},
      {"timeout", "timeout SECS", "set the limit of the wait steps", &Session::StepTimeout},
      {"help", "help [STEP]", "list the steps, or one step's usage", &Session::StepHelpOf},
  };

  // The match is exact, including letter case. The pointer leads into a static table, so it stays
  // valid for the whole program; null means that there is no such step.
  static const Entry* Find(std::string_view name) {
    for (const auto& s : kSteps)
      if (s.name == name) return &s;
    return nullptr;
  }
};

std::string StepsHelp() {
  std::string out = "steps (one a line; empty lines and lines starting with # are skipped):\n";
  // Usages are padded to 28 columns. A longer one, such as the 36 characters of
  // expect-registration, is not cut but pushes its text to the right.
  for (const auto& s : Session::StepTable::kSteps) out += fmt::format("  {:<28} {}\n", s.usage, s.text);
  return out;
}

std::optional<std::string> StepHelp(std::string_view name) {
  const auto* s = Session::StepTable::Find(name);
  if (s == nullptr) return std::nullopt;
  return fmt::format("{}: {}", s->usage, s->text);
}

// Run passes the line already trimmed. Only the first blank separates the name from the argument,
// so "event 5 @s.json" runs "event" with "5 @s.json", and the handler splits the rest itself. A
// tab does not end the name.
bool Session::Step(const std::string& line, std::string& why) {
  auto space = line.find(' ');
  std::string cmd = line.substr(0, space);
  std::string arg = space == std::string::npos ? "" : Trim(line.substr(space + 1));
  const auto* step = StepTable::Find(cmd);
  if (step == nullptr) {
    why = fmt::format("no step \"{}\"; \"help\" lists the steps", cmd);
    return false;
  }
  return (this->*step->run)(arg, why);
}

bool Session::StepHelpOf(const std::string& arg, std::string& why) {
  if (arg.empty()) {
    SayHelp(StepsHelp());
  } else if (auto help = StepHelp(arg)) {
    Say(*help);
  } else {
    why = fmt::format("no step \"{}\"; \"help\" lists them", arg);
    return false;
  }
  return true;
}

bool Session::StepSay(const std::string& arg, std::string&) {
  Trace(arg);
  return true;
}

bool Session::StepTimeout(const std::string& arg, std::string& why) {
  // atoi gives 0 for text that is no number, which the range test then rejects. The upper bound
  // also keeps the conversion to milliseconds in Limit well within an int: 3600 s is 3,600,000 ms.
  int v = std::atoi(arg.c_str());
  if (v <= 0 || v > 3600) {
    why = "timeout takes a number of seconds from 1 to 3600";
    return false;
  }
  opt_.timeoutSeconds = v;
  return true;
}

// Success means only that the frame was written. Whatever the agent does in response has to be
// checked by a later wait step.
bool Session::StepHeartbeat(const std::string&, std::string& why) {
  return Send(harness::kEventHeartbeat, std::string(harness::kEmptyEventData), why);
}

// Returns as soon as the frame is written; the agent's end is observed by a following wait-exit.
bool Session::StepQuit(const std::string&, std::string& why) {
  return Send(harness::kEventParentQuit, std::string(harness::kEmptyEventData), why);
}

bool Session::StepSignout(const std::string&, std::string& why) {
  return Send(harness::kEventUserToken, DefaultSession(false), why);
}

bool Session::StepSession(const std::string& arg, std::string& why) {
  // The built-in session takes the same way through SendData as data given by the user.
  return SendData(harness::kEventUserToken, arg.empty() ? DefaultSession(true) : arg, why);
}

bool Session::StepCompany(const std::string& arg, std::string& why) {
  std::string data = arg;
  // DefaultCompany fills `data` only when the user gave none. If the CA file cannot be read, the
  // step fails and nothing is sent.
  if (data.empty() && !DefaultCompany(data, why)) return false;
  return SendData(harness::kEventCompanyInfo, data, why);
}

bool Session::StepEvent(const std::string& arg, std::string& why) {
  auto sp = arg.find(' ');
  // When there is no blank, sp is npos and substr returns the whole argument, so "event 1" works
  // without data and sends the default data below.
  auto number = EventNumber(arg.substr(0, sp));
  if (!number) {
    why = "event takes an event number or name first (for example: event 5 @session.json)";
    return false;
  }
  return SendData(*number, sp == std::string::npos ? std::string(harness::kEmptyEventData) : Trim(arg.substr(sp + 1)),
                  why);
}

bool Session::SendData(std::uint16_t event, const std::string& data, std::string& why) {
  // The argument is resolved before Send is called, so bad data neither reaches the agent nor uses
  // up a sequence number.
  auto json = JsonArgument(data, why);
  if (!json) return false;
  return Send(event, *json, why);
}

bool Session::StepRaw(const std::string& arg, std::string& why) {
  if (arg.empty()) {
    why = "raw takes a file of frame bytes (make one with: hwd-parent frame heartbeat -o FILE)";
    return false;
  }
  auto bytes = ReadFileBounded(arg, why);
  if (!bytes) return false;
  // The bytes bypass Send: they are neither framed nor numbered here, and nextSeq_ does not move.
  // A frame in the file therefore carries its own sequence number, whatever was sent before.
  if (auto st = agent_->SendRaw(*bytes); !st) {
    why = AgentGone(fmt::format("cannot write to the agent ({})", st.error().Text()));
    return false;
  }
  Trace(fmt::format("parent -> agent: {} raw bytes from {}", bytes->size(), arg));
  if (opt_.bytes) Trace(fmt::format("    bytes: {}", harness::HexBytes(*bytes)));
  return true;
}

// Also called by StepDebug and by StopAtEnd, so the wait for the handlers applies to the final
// SIGTERM as well.
bool Session::StepSignal(const std::string& arg, std::string& why) {
  auto sig = SignalNumber(arg);
  if (!sig) {
    why = "signal takes USR1, USR2, TERM, INT, HUP, QUIT or KILL";
    return false;
  }
  // A signal it handles, sent before its handlers are in place, would end
  // it: every signal but KILL waits for them. QUIT it never handles; sent
  // once it runs, it ends it (its default action).
  if (*sig != SIGKILL && !agent_->WaitForCaughtSignals({SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP}, Limit())) {
    // The wait fails both when the agent has ended and when time runs out. AgentEnded tells the
    // two apart, so that an early end is reported with its exit status and last output.
    why = AgentEnded() ? AgentGone("it never installed its signal handlers")
                       : fmt::format("the agent did not install its signal handlers in {} s", opt_.timeoutSeconds);
    return false;
  }
  if (auto st = agent_->Signal(*sig); !st) {
    why = st.error().Text();
    return false;
  }
  // Affects only the wording of the trace line; the signal has already been sent.
  const bool handled =
      std::find(std::begin(kHandledSignals), std::end(kHandledSignals), *sig) != std::end(kHandledSignals);
  Trace(fmt::format("parent -> agent: signal {}{}", ::strsignal(*sig),
                    handled ? "" : " (the agent does not handle it: it ends the agent)"));
  return true;
}

bool Session::StepDebug(const std::string&, std::string& why) {
  if (!StepSignal("USR1", why)) return false;
  // The level changes on the agent's own signal task: heartbeats until one is logged at debug level.
  const std::string text = "receive heartbeat from parent process";
  auto deadline = Clock::now() + Limit();
  // Each round sends one heartbeat and watches the log for up to half a second, so a limit of 10 s
  // allows about 20 of them. One heartbeat would not do: it could be handled before the level
  // changes and leave no line.
  while (Clock::now() < deadline) {
    if (!Send(harness::kEventHeartbeat, std::string(harness::kEmptyEventData), why)) return false;
    // The search starts at logCursor_, so a line that an earlier wait-log already passed does not
    // count as proof.
    if (Pump([&] { return agent_->LogText().find(text, logCursor_) != std::string::npos; }, milliseconds(500))) {
      // The text is already there, so this returns quickly; it is called to trace the line and to
      // move the cursor past it.
      return StepWaitLog(text, why);
    }
  }
  why = "the agent's log shows no debug line after SIGUSR1";
  return false;
}

bool Session::StepWaitEvent(const std::string& arg, std::string& why) {
  auto number = EventNumber(arg);
  if (!number) {
    why = "wait-event takes start, heartbeat, child-quit or an event number";
    return false;
  }
  // Frames are counted, not just noticed: if two of this event came before the first wait, two
  // waits succeed at once and a third waits for a new one. A closed pipe ends the wait early, as
  // no further frame can come.
  bool ok = Pump([&] { return seen_[*number] > taken_[*number] || agentEof_; }, Limit());
  // Pump also returns true for a closed pipe, so the counts decide. A frame that arrived just
  // before the end of the pipe still counts.
  if (ok && seen_[*number] > taken_[*number]) {
    ++taken_[*number];
    return true;
  }
  why = agentEof_ ? AgentGone("the agent closed its pipe first")
                  : fmt::format("nothing came in {} s", opt_.timeoutSeconds);
  return false;
}

bool Session::StepWaitLog(const std::string& arg, std::string& why) {
  if (arg.empty()) {
    why = "wait-log takes the text to wait for";
    return false;
  }
  // Both are kept outside the lambda because the code below cuts the matched line out of the very
  // text in which `at` was found; a fresh read could have other offsets.
  std::size_t at = std::string::npos;
  std::string text;
  bool ok = Pump(
      [&] {
        text = agent_->LogText();
        if (logCursor_ > text.size()) logCursor_ = 0;  // rotated
        at = text.find(arg, logCursor_);
        return at != std::string::npos || AgentEnded();
      },
      Limit());
  // Pump succeeds for a match and for an ended agent alike; no position means the latter. exit_ is
  // then set, because AgentEnded returned true.
  if (ok && at == std::string::npos) {
    why = fmt::format("the agent ended ({}) before {} showed \"{}\"{}", exit_->Describe(), agent_->LogFilePath(), arg,
                      AgentLastWords());
    return false;
  }
  if (!ok) {
    why = fmt::format("{} shows no \"{}\" in {} s", agent_->LogFilePath(), arg, opt_.timeoutSeconds);
    return false;
  }
  // Widens the match to its whole line. In "one\ntwo x\n" a search for "x" finds 8, so begin is 4
  // and end is 9, and "two x" is traced. Without a newline before or after, the text's own bounds
  // serve.
  auto begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  auto end = text.find('\n', at);
  end = end == std::string::npos ? text.size() : end;
  Trace(fmt::format("log: {}", WithoutPem(text.substr(begin, end - begin))));
  // The cursor goes to the end of the line, not of the match, so a second occurrence in the same
  // line cannot satisfy the next wait-log.
  logCursor_ = end;
  return true;
}

bool Session::StepWaitExit(const std::string& arg, std::string& why) {
  std::optional<int> want;
  if (!arg.empty()) want = std::atoi(arg.c_str());
  // A true result means that AgentEnded has filled exit_, which the lines below use without
  // testing it.
  if (!Pump([&] { return AgentEnded(); }, Limit())) {
    why = fmt::format("the agent still runs after {} s", opt_.timeoutSeconds);
    return false;
  }
  PollOnce(0, false);  // frames written just before the exit
  // Reads until the end of the pipe is seen, so that late frames are still traced and counted. Ten
  // rounds bound this, as the first read of each waits up to 200 ms and some other process might
  // keep the pipe open.
  for (int i = 0; i < 10 && !agentEof_; ++i) OnAgentReadable();
  Trace(fmt::format("parent: the agent ended with {}", exit_->Describe()));
  // The code is compared only when `exited` is set, so an agent that ended in another way fails
  // the step even if the numbers agree.
  if (want && !(exit_->exited && exit_->code == *want)) {
    why = fmt::format("expected exit status {}, got {}", *want, exit_->Describe());
    return false;
  }
  return true;
}

bool Session::StepLogs(const std::string& arg, std::string& why) {
  int lines = arg.empty() ? 10 : std::atoi(arg.c_str());
  // Rejects text that is no number as well, since atoi gives 0 for it. Tail relies on a positive
  // count.
  if (lines <= 0) {
    why = "logs takes a number of lines";
    return false;
  }
  std::string where = opt_.privateOpt ? " (the agent's /opt/Tessaryn/logs, removed when hwd-parent ends)" : "";
  Trace(fmt::format("logs: {}{}", agent_->LogDir(), where));
  TraceLogDirEntries(agent_->LogDir());
  TraceLastLines(agent_->LogFilePath(), agent_->LogText(), lines);
  TraceLastLines(agent_->CaptureFilePath(), agent_->CaptureText(), lines);
  std::string err = agent_->StderrText();
  if (!err.empty()) Trace(fmt::format("what it wrote on the standard error it inherited:\n{}", Tail(err, lines)));
  std::string out = agent_->StdoutText();
  if (!out.empty()) Trace(fmt::format("what it wrote on standard output:\n{}", Tail(out, lines)));
  return true;
}

// On a timeout `taken` stays as it was and `records` holds the last read, from which the callers
// build their failure message.
bool Session::AwaitRecord(const std::string& path, const std::function<bool(const nlohmann::json&)>& matches,
                          std::size_t& taken, std::vector<nlohmann::json>& records) {
  return Pump(
      [&] {
        records = ReadRecords(path);
        for (std::size_t i = taken; i < records.size(); ++i) {
          if (!matches(records[i])) continue;
          // Records passed over are used up too: with `taken` 1 and a match at index 2, it becomes
          // 3, and the record at index 1 is not looked at again. Expectations must therefore
          // follow the order in which the records arrive.
          taken = i + 1;
          return true;
        }
        return false;
      },
      milliseconds(opt_.timeoutSeconds * 1000));
}

bool Session::ExpectRegistration(const std::string& arg, std::string& why) {
  if (!opt_.shield) {
    why = "expect-registration reads the stand-in shield agent's records: run with --shield";
    return false;
  }
  auto wanted = ParseExpectations(arg);
  if (wanted.empty()) {
    why = "expect-registration takes FIELD[=VALUE] ... (for example: expect-registration device_id=demo-device-0001)";
    return false;
  }
  // Names are checked before waiting, so a misspelt field fails at once instead of after the whole
  // limit.
  for (const auto& w : wanted) {
    if (std::find(std::begin(kRegistrationFields), std::end(kRegistrationFields), w.name) ==
        std::end(kRegistrationFields)) {
      why = fmt::format("a registration has no field \"{}\"; \"help expect-registration\" names them", w.name);
      return false;
    }
  }
  auto matches = [&](const nlohmann::json& r) {
    // One single registration must meet every expectation; fields spread over several
    // registrations do not add up.
    return std::all_of(wanted.begin(), wanted.end(), [&](const Expectation& w) {
      std::string have = RegistrationField(r, w.name);
      // Without a value, "0" counts as empty, so a bare "ca-count" asks for at least one CA text.
      return w.value ? have == *w.value : !have.empty() && have != "0";
    });
  };
  std::vector<nlohmann::json> records;
  if (AwaitRecord(workDir_ + "/registrations.jsonl", matches, registrationsTaken_, records)) {
    // AwaitRecord has just moved registrationsTaken_ past the match, so it equals the record's
    // number counted from 1.
    Trace(fmt::format("shield: registration {} has {}", registrationsTaken_, arg));
    return true;
  }
  why = fmt::format("no registration with {} reached the stand-in shield agent in {} s", arg, opt_.timeoutSeconds);
  // The records after registrationsTaken_ are those that came but did not match. Showing the
  // newest one separates a wrong value from a registration that never arrived.
  if (records.size() > registrationsTaken_) {
    // What the newest one held instead; the device token stays masked.
    std::string had;
    for (const auto& w : wanted) {
      std::string have = RegistrationField(records.back(), w.name);
      if (w.name == "device_token" && !have.empty()) have = "******";
      had += fmt::format("{}{}=\"{}\"", had.empty() ? "" : " ", w.name, Printable(have));
    }
    why += fmt::format("; the newest of {} had {}", records.size() - registrationsTaken_, had);
  } else {
    why += "; none came";
  }
  return false;
}

bool Session::ExpectRequest(const std::string& arg, std::string& why) {
  // Tests the port rather than the option: it is nonzero only once the server has announced
  // itself, and OnMgmtRecords depends on it too.
  if (mgmtPort_ == 0) {
    why = "expect-request reads the stand-in management server's records: run with --mgmt-server";
    return false;
  }
  auto wanted = ParseExpectations(arg);
  if (wanted.empty()) {
    why = "expect-request takes HEADER[=VALUE] ... (for example: expect-request Cookie Device-Token=)";
    return false;
  }
  auto matches = [&](const nlohmann::json& r) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const Expectation& w) {
      auto have = HeaderValues(r, w.name);
      // A header may be sent more than once, and one equal value is enough. The name alone accepts
      // any value, even an empty one, unlike a bare field in expect-registration.
      return w.value ? std::find(have.begin(), have.end(), *w.value) != have.end() : !have.empty();
    });
  };
  std::vector<nlohmann::json> records;
  if (AwaitRecord(workDir_ + "/requests.jsonl", matches, requestsTaken_, records)) {
    Trace(fmt::format("mgmt-server: request {} has {}", requestsTaken_, arg));
    return true;
  }
  why = fmt::format("no request with {} reached the stand-in management server in {} s", arg, opt_.timeoutSeconds);
  // The message gives only the header names of the newest request that did not match, which is
  // enough to see which one is missing.
  if (records.size() > requestsTaken_) {
    why += fmt::format("; the newest of {} had the headers {}", records.size() - requestsTaken_,
                       HeaderNames(records.back()));
  } else {
    why += "; none came";
  }
  return false;
}

}  // namespace tessaryn::hwdparent
