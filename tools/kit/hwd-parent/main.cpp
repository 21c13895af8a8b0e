// hwd-parent: a stand-in for the Tessaryn client, the parent of tessaryn-hwd.
// It starts the agent with its pipe pair (descriptors 3 and 4), sends it any
// event, prints every frame that passes either way, and can run the stand-ins
// of the management server and the shield agent beside it. See
// tools/kit/README.md for an example session; "hwd-parent help" for commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/harness/harness.h"
#include "tools/harness/records.h"
#include "tools/kit/cafingerprint/cafingerprint.h"

extern char** environ;

namespace {

using namespace tessaryn;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kInstalledAgent = "/opt/Tessaryn/bin/tessaryn-hwd";
constexpr std::string_view kShieldAddress = "127.0.0.1:31056";
// Bound on a JSON or raw-frame file read by a step; the agent refuses larger frames anyway.
constexpr std::uintmax_t kMaxInputFile = 16u << 20;
// Least wait for the agent to end after the SIGTERM that ends a run.
constexpr int kEndStopSeconds = 10;

// The signal (SIGINT, SIGTERM) that asked to stop: the run ends through its
// normal clean-up (agent, stand-ins, temporary directories) instead of dying
// with them left behind, and exits 128 + that signal.
volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int sig) { gInterrupted = sig; }

// --json: the trace of "run" is one JSON object a line.
bool gJsonTrace = false;

void Say(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

// Help texts end with their own newline.
int SayHelp(std::string_view text) {
  fmt::print("{}", text);
  std::fflush(stdout);
  return 0;
}

void Complain(std::string_view text) {
  fmt::print(stderr, "hwd-parent: {}\n", text);
  std::fflush(stderr);
}

// The wall-clock time, UTC, to the millisecond: "17:51:02.123", or
// "2026-12-16T17:51:02.123Z" with the date.
std::string TimeNow(bool withDate) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
  return fmt::format("{}.{:03}{}", buf, ms, withDate ? "Z" : "");
}

// One line of the run's trace: the time, then the line; with --json
// {"time":...,"text":...}.
void Trace(std::string_view text) {
  if (gJsonTrace) {
    nlohmann::ordered_json j = {{"time", TimeNow(true)}, {"text", text}};
    Say(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    Say(fmt::format("{} {}", TimeNow(false), text));
  }
}

// Text from the agent or a stand-in made fit for a terminal: control bytes
// shown as \xNN, cut at 1 KiB with its full length said.
std::string Printable(std::string_view text) {
  constexpr std::size_t kLimit = 1024;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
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

// ---------------------------------------------------------------- help texts

constexpr std::string_view kMainHelp = R"(usage: hwd-parent COMMAND [OPTIONS]

A stand-in for the Tessaryn client, the parent of tessaryn-hwd.

commands:
  run [OPTIONS] [AGENT]      start the agent and drive it with steps (from
                             standard input or a script); prints every frame
  frame EVENT [DATA] -o FILE write one frame's bytes (for the step "raw")
  decode FILE                print the frames in a file of raw bytes
  mgmt-server [OPTIONS]      run the stand-in management server (HTTPS)
  shield [OPTIONS]           run the stand-in shield agent on 127.0.0.1:31056
  help [COMMAND | STEP]      this text, or the help of one command or step
  --version                  print the kit's version

option of every command:
  --kit-dir DIR              where shield-peer and mgmt-server are (default:
                             beside hwd-parent; they are looked for nowhere
                             else)

"hwd-parent COMMAND --help" shows the options of a command; "hwd-parent help
steps" lists the steps "run" understands.

exit status: as each command says; 2 for a wrong command line.
)";

constexpr std::string_view kRunHelp = R"(usage: hwd-parent run [OPTIONS] [AGENT]

Starts AGENT (default /opt/Tessaryn/bin/tessaryn-hwd) the way the client does:
a pipe pair on its descriptors 3 (it reads) and 4 (it writes). Then runs the
steps read from standard input (one a line; "hwd-parent help steps") or from
--script, and prints every frame both ways as it passes, each line with its
time (UTC), and every line the agent writes to hwd.stderr.log or its standard
output ("agent stderr: ...", "agent stdout: ..."). At the end of the steps an
agent still running gets SIGTERM. The stand-ins end with hwd-parent, however
it ends.

options:
  --script FILE    read the steps from FILE; a failed step ends the run
                   (exit status 1) after naming the step and why
  --json           the trace as one JSON object a line: frames as {"time",
                   "direction","event","name","seq","type","data"}, every
                   other line as {"time","text"}
  --bytes          print each frame's bytes in hex too
  --private-opt    run the agent in a private mount namespace whose
                   /opt/Tessaryn/logs is a temporary directory (removed at
                   the end); needs root or user namespaces. An agent under
                   /opt (the installed one) keeps its bin/ and lib/ there.
                   Without it the agent writes the machine's
                   /opt/Tessaryn/logs, which must exist (the tessaryn-hwd
                   package creates it)
  --mgmt-server    run the stand-in management server (HTTPS on 127.0.0.1,
                   with a CA of its own); the steps "company" and "session"
                   without data then point the agent at it
  --mgmt-answer NAME  what the stand-in management server answers (implies
                   --mgmt-server): ok (a device token, the default), status401,
                   status500, code1 (an error code in the JSON), textplain
                   (plain text), html (a captive portal's page), slow (the
                   token after 10 s), stall (nothing), bigknown (over 1 MiB)
  --shield         run the stand-in shield agent on 127.0.0.1:31056 and print
                   each registration it receives (device token masked)
  --shield-fail MESSAGE  the stand-in shield agent refuses every
                   registration (success false with MESSAGE); implies --shield
  --shield-hang    the stand-in shield agent never answers; implies --shield
  --timeout SECS   limit of each wait step (default 30)
  --keep-going     a failed step does not end the run (the default when the
                   steps come from a terminal); the exit status still says so
  --domain HOST    management server of the default session and company
                   record (default: the stand-in's, else mgmt.example.invalid)
  --device-id ID   device id of the default session (default demo-device-0001)

exit status: 0 when every step went as asked; 1 when a step failed (also with
--keep-going or typed steps), or the agent or a stand-in could not start; 2
for a wrong command line; 130 or 143 when SIGINT or SIGTERM stopped it (after
it stopped the agent and the stand-ins).
)";

constexpr std::string_view kFrameHelp =
    R"(usage: hwd-parent frame EVENT [DATA] -o FILE [--seq N] [--append] [--type json|opaque]

Writes the bytes of one frame to FILE, for the step "raw". EVENT is a number
or a name (heartbeat, quit, session, company, start, child-quit). DATA is the
event data: JSON text, or @PATH to read it from a file (default
{"Placeholder":0}). --seq sets the sequence number (default 1), --append adds
to FILE instead of replacing it, --type sets the data type (default json).
To make a broken frame, edit the file's bytes afterwards.
)";

constexpr std::string_view kDecodeHelp = R"(usage: hwd-parent decode FILE

Prints the frames held in FILE (raw bytes, frames one after another), each
decoded and with its bytes, and says where the bytes stop making sense.
)";

constexpr std::string_view kMgmtHelp = R"(usage: hwd-parent mgmt-server [--dir DIR] [--answer NAME]

Runs the stand-in management server: HTTPS on an ephemeral port of
127.0.0.1, a certificate signed by a CA of its own (made by the kit's
make-cert in DIR, default a private temporary directory), and the answer
{"code":0,"data":"tok-123"} to every request. Prints the CA file to give the
agent (company record with EnableSelfSignedCA), with the CA's SHA-256
fingerprint, then the port on a line "PORT <number>", the only line that
starts with PORT (for scripts). Each request is appended to DIR/requests.jsonl. Runs
until its standard input ends (Ctrl-D) or Ctrl-C. --answer NAME answers
otherwise, as "run --mgmt-answer" does: ok, status401, status500, code1,
textplain, html, slow, stall, bigknown.

DIR is made (mode 0700) when missing. An existing DIR must be a directory
(not a link) owned by you and writable by no one else; its files of an
earlier run (ca.key, ca.pem, server.key, server.csr, server.pem,
requests.jsonl) are replaced, each created anew without following links.
)";

constexpr std::string_view kShieldHelp =
    R"(usage: hwd-parent shield [--listen ADDR] [--fail MESSAGE | --stall] [--records FILE]

Runs the stand-in shield agent: serves the gRPC call RegisterAppContext on
ADDR (default 127.0.0.1:31056, where the agent calls) and prints each call,
device token masked, each CA by its SHA-256 fingerprint. --fail answers
every call with success=false and MESSAGE; --stall never answers; --records
appends each call to FILE as one JSON object a line. Runs until Ctrl-C or
SIGTERM.
)";

struct StepHelp {
  std::string_view name;
  std::string_view usage;
  std::string_view text;
};

constexpr StepHelp kSteps[] = {
    {"heartbeat", "heartbeat", "send the parent's heartbeat (event 1)"},
    {"session", "session [JSON | @FILE]",
     "send a user session (event 5); without data a sign-in to the management server with a demo cookie"},
    {"signout", "signout", "send the default user session with Logout true and no cookies (event 5)"},
    {"company", "company [JSON | @FILE]",
     "send company information (event 7); without data one that trusts the stand-in management server's CA"},
    {"event", "event NUMBER [JSON | @FILE]", "send any event with JSON data (default {\"Placeholder\":0})"},
    {"quit", "quit",
     "send the parent's quit event (event 3); the agent exits 1 without sending its own quit event (no event is "
     "answered)"},
    {"raw", "raw FILE", "write FILE's bytes to the agent as they are (make them with \"hwd-parent frame\")"},
    {"signal", "signal NAME",
     "send a signal (USR1, USR2, TERM, INT, HUP, QUIT, KILL); first waits until the agent has its handlers (it "
     "handles USR1, USR2, TERM, INT and HUP, a token pass now; QUIT ends it)"},
    {"debug", "debug",
     "turn on debug lines (SIGUSR1) and wait until the log shows them (sends heartbeats until one is logged)"},
    {"wait-event", "wait-event EVENT",
     "wait for an event from the agent (start, heartbeat, child-quit or a number) that no earlier wait took"},
    {"wait-log", "wait-log TEXT", "wait until hwd.log holds TEXT after the line the previous wait-log matched"},
    {"wait-exit", "wait-exit [STATUS]", "wait until the agent exits; with STATUS, fail on any other"},
    {"expect-registration", "expect-registration FIELD[=VALUE]...",
     "wait for a registration at the stand-in shield agent, newer than the one the previous expect-registration "
     "took, whose every FIELD (device_id, app_version, endpoint, device_token, ...; ca-count for the number of CA "
     "texts) equals VALUE, or is not empty without =VALUE"},
    {"expect-request", "expect-request HEADER[=VALUE]...",
     "wait for a request at the stand-in management server, newer than the one the previous expect-request took, "
     "that has every HEADER (any letter case), with exactly VALUE when given (Device-Token= : present and empty)"},
    {"logs", "logs [LINES]", "where the log files are and their last LINES lines (default 10)"},
    {"say", "say TEXT", "print TEXT (headings in scripts)"},
    {"timeout", "timeout SECS", "set the limit of the wait steps"},
    {"help", "help [STEP]", "list the steps, or one step's usage"},
};

std::string StepsHelp() {
  std::string out = "steps (one a line; empty lines and lines starting with # are skipped):\n";
  for (const auto& s : kSteps) out += fmt::format("  {:<28} {}\n", s.usage, s.text);
  return out;
}

const StepHelp* FindStep(std::string_view name) {
  for (const auto& s : kSteps)
    if (s.name == name) return &s;
  return nullptr;
}

// ---------------------------------------------------------------- small helpers

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The whole file, bounded; an error text that says what to fix.
std::optional<std::string> ReadFileBounded(const std::string& path, std::string& why) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    why = fmt::format("cannot read {}: {}", path, ec.message());
    return std::nullopt;
  }
  if (size > kMaxInputFile) {
    why = fmt::format("{} is larger than {} bytes", path, kMaxInputFile);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in) {
    why = fmt::format("cannot read {}", path);
    return std::nullopt;
  }
  return out.str();
}

// DATA argument: JSON text or @PATH; checked to be JSON.
std::optional<std::string> JsonArgument(const std::string& arg, std::string& why) {
  std::string text = arg;
  if (arg.starts_with("@")) {
    auto file = ReadFileBounded(arg.substr(1), why);
    if (!file) return std::nullopt;
    text = *file;
  }
  if (!nlohmann::json::accept(text)) {
    why = arg.starts_with("@") ? fmt::format("{} does not hold valid JSON", arg.substr(1))
                               : "the data is not valid JSON (quote it as one argument, or use @FILE)";
    return std::nullopt;
  }
  return text;
}

std::optional<std::uint16_t> EventNumber(std::string_view name) {
  static const std::map<std::string_view, std::uint16_t> kNames = {
      {"heartbeat", harness::kEventHeartbeat}, {"start", harness::kEventChildStart},
      {"quit", harness::kEventParentQuit},     {"child-quit", harness::kEventChildQuit},
      {"session", harness::kEventUserToken},   {"company", harness::kEventCompanyInfo}};
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  unsigned value = 0;
  if (name.empty() || name.size() > 5) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "start", "user session", ...; empty for a number without a name.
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

std::string EventName(std::uint16_t event) {
  std::string_view label = EventLabel(event);
  return label.empty() ? fmt::format("event {}", event) : fmt::format("{} ({})", label, event);
}

// Cookie values are secret and CA texts long: cookies shown as "***", CAs
// by their fingerprint.
std::string ShownData(std::uint16_t event, const std::string& data) {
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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Certificates fill screens: each shown by its fingerprint in printed lines
// (a log line holds them with its line feeds escaped as \n).
std::string WithoutPem(std::string text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (auto b = text.find(kBegin); b != std::string::npos; b = text.find(kBegin, b + 1)) {
    auto e = text.find(kEnd, b);
    if (e == std::string::npos) break;
    e += kEnd.size();
    if (text.compare(e, 2, "\\n") == 0) e += 2;
    std::string pem = text.substr(b, e - b);
    for (auto n = pem.find("\\n"); n != std::string::npos; n = pem.find("\\n", n + 1)) pem.replace(n, 2, "\n");
    std::string shown = kit::ShownCA(pem);
    text.replace(b, e - b, shown);
    b += shown.size() - 1;
  }
  return text;
}

std::string DescribeFrameLine(const harness::Frame& f, bool fromAgent) {
  std::string type = f.dataType == harness::kDataTypeJson ? "json" : fmt::format("type {}", f.dataType);
  return fmt::format("{} {} seq={}{} {} {}",
                     fromAgent ? "agent -> parent:" : "parent -> agent:", EventName(f.eventType), f.sequenceNum,
                     f.sequenceNumReply != 0 ? fmt::format(" reply={}", f.sequenceNumReply) : "", type,
                     ShownData(f.eventType, f.data));
}

// A frame in the trace: a line of text, or with --json one object.
void TraceFrame(const harness::Frame& f, bool fromAgent) {
  if (!gJsonTrace) {
    Trace(DescribeFrameLine(f, fromAgent));
    return;
  }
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

std::optional<int> SignalNumber(std::string_view name) {
  if (name.starts_with("SIG")) name.remove_prefix(3);
  static const std::map<std::string_view, int> kSignals = {{"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
                                                           {"INT", SIGINT},   {"HUP", SIGHUP},   {"KILL", SIGKILL},
                                                           {"QUIT", SIGQUIT}};
  if (auto it = kSignals.find(name); it != kSignals.end()) return it->second;
  return std::nullopt;
}

// Runs a command in `dir` to its end with standard output and error
// discarded; its exit status.
int RunQuiet(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

// The directory of the kit's other programs given with --kit-dir; empty:
// the directory of this binary.
std::string gKitDir;

// Whether only root or the caller may change what `st` describes.
bool OnlyRootOrCallerMayChange(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Where a kit program (shield-peer, mgmt-server, make-cert) is: in --kit-dir when given,
// else beside this binary; never anywhere else. It and its directory must be
// changeable by nobody but root or the caller, since the kit often runs as
// root. Empty, with `why` set, when it is not there or not to be trusted.
std::string KitProgram(std::string_view name, std::string& why) {
  constexpr std::string_view kHowToFix =
      "the kit's programs belong together: copy shield-peer, mgmt-server and make-cert with hwd-parent, install the "
      "tessaryn-hwd-kit package, or name their directory with --kit-dir DIR";
  std::string dir = gKitDir;
  std::string where;
  if (dir.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      why = fmt::format(
          "cannot find this program's own directory (/proc/self/exe: {}); name the kit's with --kit-dir DIR",
          ec.message());
      return {};
    }
    dir = self.parent_path().string();
    where = fmt::format("beside {}", self.string());
  } else {
    where = fmt::format("in {} (--kit-dir)", dir);
  }
  const std::string path = dir + "/" + std::string(name);
  struct stat dst {};
  struct stat st {};
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    why = fmt::format("no {} {}: {} is not a directory; {}", name, where, dir, kHowToFix);
    return {};
  }
  if (::stat(path.c_str(), &st) != 0) {
    why = fmt::format("no {} {} ({}); {}", name, where, std::strerror(errno), kHowToFix);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    why = fmt::format("{} is not a regular file; {}", path, kHowToFix);
    return {};
  }
  if (!OnlyRootOrCallerMayChange(dst) || !OnlyRootOrCallerMayChange(st)) {
    why = fmt::format("{} or its directory may be changed by users other than root and you, so it is not run", path);
    return {};
  }
  return path;
}

// The files the stand-in management server's directory holds.
constexpr std::string_view kMgmtFiles[] = {"ca.key",     "ca.pem",     "server.key",
                                           "server.csr", "server.pem", "requests.jsonl"};

// Opens (making it, mode 0700, when missing) the directory of the stand-in
// management server's files: only a directory, not a link, owned by the
// caller and writable by nobody else, in a parent directory where no one
// else can swap it. Its files from an earlier run are removed (never
// followed) and each is created anew, exclusively and without following
// links. -1, with `why` set, when it is refused.
int PrepareMgmtDir(const std::string& dir, std::string& why) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = fmt::format("cannot make the directory {}: {}", dir, std::strerror(errno));
    return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    why = err == ELOOP || err == ENOTDIR
              ? fmt::format("{} is a link or not a directory; give a directory of your own", dir)
              : fmt::format("cannot open the directory {}: {}", dir, std::strerror(err));
    return -1;
  }
  auto refuse = [&](std::string text) {
    why = std::move(text);
    ::close(fd);
    return -1;
  };
  struct stat st {};
  struct stat parent {};
  struct stat byPath {};
  if (::fstat(fd, &st) != 0) return refuse(fmt::format("cannot stat {}: {}", dir, std::strerror(errno)));
  if (st.st_uid != ::geteuid()) {
    return refuse(
        fmt::format("{} is owned by uid {}, not by you (uid {}): another user could change its files; "
                    "give a directory of your own, or none (a private temporary one is made)",
                    dir, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(
        fmt::format("{} may be written by others (mode {:o}); make it writable by you alone (chmod "
                    "go-w), or give none (a private temporary one is made)",
                    dir, st.st_mode & 07777));
  }
  const int parentFd = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool parentOk = parentFd >= 0 && ::fstat(parentFd, &parent) == 0;
  if (parentFd >= 0) ::close(parentFd);
  if (!parentOk) return refuse(fmt::format("cannot stat the directory above {}", dir));
  if ((parent.st_mode & S_IWOTH) != 0 && (parent.st_mode & S_ISVTX) == 0) {
    return refuse(
        fmt::format("the directory above {} may be written by anyone (mode {:o}, not sticky), so {} could "
                    "be swapped; give another directory",
                    dir, parent.st_mode & 07777, dir));
  }
  if (::stat(dir.c_str(), &byPath) != 0 || byPath.st_dev != st.st_dev || byPath.st_ino != st.st_ino) {
    return refuse(fmt::format("{} changed while it was checked", dir));
  }
  for (std::string_view name : kMgmtFiles) {
    const std::string n(name);
    if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return refuse(fmt::format("cannot remove {}/{} of an earlier run: {}", dir, n, std::strerror(errno)));
    }
    const mode_t mode = name.ends_with(".key") ? 0600 : 0644;
    const int f = ::openat(fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f < 0) return refuse(fmt::format("cannot create {}/{}: {}", dir, n, std::strerror(errno)));
    ::close(f);
  }
  return fd;
}

// A CA of its own and a certificate for 127.0.0.1 signed by it, in dir,
// whose files PrepareMgmtDir made (make-cert writes into them): the kit's
// one certificate recipe, beside this program.
bool MakeCertificates(const std::string& dir, std::string& why) {
  std::string recipe = KitProgram("make-cert", why);
  if (recipe.empty()) return false;
  // It runs in `dir`: a --kit-dir given relative must still name it.
  std::error_code ec;
  recipe = std::filesystem::absolute(recipe, ec).string();
  const int fd = PrepareMgmtDir(dir, why);
  if (fd < 0) return false;
  ::close(fd);
  auto run = [&](std::vector<std::string> args, std::string_view what) {
    if (RunQuiet(args, dir) == 0) return true;
    why = fmt::format("{} failed to {} (is openssl installed? apt-get install openssl)", recipe, what);
    return false;
  };
  return run({"sh", recipe, "ca", "ca"}, "make the CA") &&
         run({"sh", recipe, "server", "server", "ca"}, "make the server certificate");
}

// "link", "fifo", ... for the mode of a file that is not a regular one.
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
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : fmt::format(" -> {}", target.string());
}

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hwd-parent-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A child process of the kit with its standard output on a pipe we read.
struct Child {
  pid_t pid = -1;
  int outFd = -1;  // its standard output and error
  int inFd = -1;   // its standard input (the management server ends when it closes)
  std::string pending;

  void Stop() {
    if (inFd >= 0) ::close(inFd);
    inFd = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    if (outFd >= 0) ::close(outFd);
    outFd = -1;
  }
};

// Starts a stand-in with its standard output and error on a pipe we read
// and its standard input on one we write. It gets SIGTERM when hwd-parent
// dies, however it dies (kill -9 included), so no stand-in outlives the run
// holding the shield port.
bool SpawnChild(const std::vector<std::string>& args, Child& child, std::string& why) {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why = fmt::format("pipe: {}", std::strerror(errno));
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != self) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    const int err = errno;
    constexpr std::string_view kExecFailed = "cannot run ";
    (void)!::write(2, kExecFailed.data(), kExecFailed.size());
    (void)!::write(2, argv[0], std::strlen(argv[0]));
    (void)!::write(2, ": ", 2);
    const char* text = ::strerrordesc_np(err);
    if (text != nullptr) (void)!::write(2, text, std::strlen(text));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  }
  const int forkErr = errno;
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    why = fmt::format("cannot start {}: {}", args[0], std::strerror(forkErr));
    ::close(in[1]);
    ::close(out[0]);
    child.pid = -1;
    return false;
  }
  child.pid = pid;
  child.outFd = out[0];
  child.inFd = in[1];
  return true;
}

// Reads what the child wrote; whole lines go to `line`.
void DrainChild(Child& child, const std::function<void(const std::string&)>& line) {
  if (child.outFd < 0) return;
  char buf[4096];
  ssize_t n = ::read(child.outFd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    ::close(child.outFd);
    child.outFd = -1;
    if (!child.pending.empty()) line(child.pending);
    child.pending.clear();
    return;
  }
  child.pending.append(buf, static_cast<std::size_t>(n));
  for (auto nl = child.pending.find('\n'); nl != std::string::npos; nl = child.pending.find('\n')) {
    line(child.pending.substr(0, nl));
    child.pending.erase(0, nl + 1);
  }
  if (child.pending.size() > 4096) {  // a line without end: show it in pieces
    line(child.pending);
    child.pending.clear();
  }
}

// ---------------------------------------------------------------- run

struct RunOptions {
  std::string agent = std::string(kInstalledAgent);
  std::string script;
  bool bytes = false;
  bool privateOpt = false;
  bool mgmtServer = false;
  std::string mgmtAnswer = "ok";  // the stand-in management server's scenario
  bool shield = false;
  std::optional<std::string> shieldFail;  // the stand-in shield agent refuses with this message
  bool shieldHang = false;                // the stand-in shield agent never answers
  bool keepGoing = false;
  int timeoutSeconds = 30;
  std::string domain;
  std::string deviceId = "demo-device-0001";
};

// The answers --mgmt-answer offers (mgmt_server.py's scenarios).
constexpr std::string_view kMgmtAnswers[] = {"ok",   "status401", "status500", "code1",   "textplain",
                                             "html", "slow",      "stall",     "bigknown"};

// The registration's fields an expect-registration may name (the shield
// schema's names), and "ca-count" for the number of CA texts.
constexpr std::string_view kRegistrationFields[] = {
    "device_id",   "app_version",     "app_build_number", "os",           "os_version",
    "device_name", "device_hostname", "device_brand",     "device_model", "device_serial_number",
    "endpoint",    "device_token",    "ca-count"};

// "FIELD" or "FIELD=VALUE", as the expect steps take them.
struct Expectation {
  std::string name;
  std::optional<std::string> value;
};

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
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The lines of a stand-in's records file (JSON objects), parsed; lines not
// yet whole or not JSON are skipped.
std::vector<nlohmann::json> ReadRecords(const std::string& path) {
  std::vector<nlohmann::json> out;
  const std::string text = harness::ReadRegularFile(path);
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    auto j = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The size of a regular file, 0 when there is none.
std::size_t FileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::size_t>(st.st_size);
}

// The last `count` lines of text that are not empty, made printable and
// joined with " | ".
std::string LastLines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += Printable(lines[i]);
  }
  return out;
}

class Session {
 public:
  explicit Session(RunOptions options) : opt_(std::move(options)) {}
  // `captureStart`: the size of hwd.stderr.log before the agent started
  // (the machine's file holds earlier runs' lines).
  void SetAgent(harness::AgentProcess& agent, std::size_t captureStart) {
    agent_ = &agent;
    captureStart_ = captureSeen_ = captureStart;
  }
  ~Session() {
    shield_.Stop();
    mgmt_.Stop();
    if (!workDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(workDir_, ec);
    }
  }

  bool StartStandIns(std::string& why);
  int Run();

 private:
  bool Step(const std::string& line, std::string& why);
  bool Send(std::uint16_t event, const std::string& json, std::string& why);
  // Runs the loop until done() is true or the wait limit passes; prints all that arrives.
  bool Pump(const std::function<bool()>& done, milliseconds limit);
  void PollOnce(int timeoutMs, bool watchStdin);
  void OnAgentReadable();
  void OnMgmtRecords();
  // Prints the lines the agent added to hwd.stderr.log and its standard output.
  void EchoAgentOutput();
  bool NextLine(std::string& line);
  bool AgentEnded();
  // Why the agent went away: its exit status and its last words.
  std::string AgentGone(std::string_view what);
  std::string AgentLastWords();
  // Stops an agent that still runs (SIGTERM), for the end of the run.
  void StopAgent();
  // Waits for a record in the stand-in's file `path`, after the first
  // `taken`, that `matches`; moves `taken` past it. `records`: all read.
  bool AwaitRecord(const std::string& path, const std::function<bool(const nlohmann::json&)>& matches,
                   std::size_t& taken, std::vector<nlohmann::json>& records);
  bool ExpectRegistration(const std::string& arg, std::string& why);
  bool ExpectRequest(const std::string& arg, std::string& why);
  std::string DefaultDomain() const;
  std::string DefaultSession(bool signedIn) const;
  bool DefaultCompany(std::string& out, std::string& why) const;

  RunOptions opt_;
  harness::AgentProcess* agent_ = nullptr;  // set once started, after the stand-ins
  std::uint64_t nextSeq_ = 1;
  std::map<std::uint16_t, int> seen_;   // frames per event from the agent
  std::map<std::uint16_t, int> taken_;  // of those, taken by wait-event
  std::size_t logCursor_ = 0;
  std::size_t captureStart_ = 0;  // hwd.stderr.log's size when the agent started
  std::size_t captureSeen_ = 0;   // of hwd.stderr.log, echoed up to here
  std::size_t stdoutSeen_ = 0;    // of the agent's standard output, echoed up to here
  bool agentEof_ = false;
  std::optional<harness::ExitStatus> exit_;
  std::string workDir_;
  std::string caPem_;
  int mgmtPort_ = 0;
  std::size_t recordsSeen_ = 0;
  std::size_t requestsTaken_ = 0;       // requests before this one were taken by expect-request
  std::size_t registrationsTaken_ = 0;  // the same for expect-registration
  Child mgmt_;
  Child shield_;
  std::vector<std::string> script_;
  std::size_t scriptPos_ = 0;
  std::string stdinBuf_;
  bool stdinEof_ = false;
  bool stdinReady_ = false;
  bool shieldListening_ = false;
};

std::string Session::DefaultDomain() const {
  if (!opt_.domain.empty()) return opt_.domain;
  if (mgmtPort_ != 0) return fmt::format("127.0.0.1:{}", mgmtPort_);
  return "mgmt.example.invalid";
}

std::string Session::DefaultSession(bool signedIn) const {
  harness::SessionRecord session;
  session.domain = DefaultDomain();
  session.deviceId = opt_.deviceId;
  session.logout = !signedIn;
  if (signedIn)
    session.cookies.push_back({.name = "SESSION", .value = "demo-secret-cookie", .domain = DefaultDomain()});
  return harness::SessionJson(session);
}

bool Session::DefaultCompany(std::string& out, std::string& why) const {
  harness::CompanyRecord company;
  company.code = "demo";
  company.name = "Demo Company";
  company.domain = DefaultDomain();
  if (!caPem_.empty()) {
    auto pem = ReadFileBounded(caPem_, why);
    if (!pem) return false;
    company.caPems.push_back(*pem);
  }
  company.enableSelfSignedCA = !company.caPems.empty();
  out = harness::CompanyInfoJson(company);
  return true;
}

bool Session::StartStandIns(std::string& why) {
  if (opt_.mgmtServer || opt_.shield) {
    workDir_ = MakeTempDir();
    if (workDir_.empty()) {
      why = fmt::format("cannot make a temporary directory: {}", std::strerror(errno));
      return false;
    }
  }
  const auto limit = milliseconds(opt_.timeoutSeconds * 1000);
  if (opt_.mgmtServer) {
    std::string server = KitProgram("mgmt-server", why);
    if (server.empty()) return false;
    if (!MakeCertificates(workDir_, why)) return false;
    caPem_ = workDir_ + "/ca.pem";
    if (!SpawnChild({"python3", server, "--cert", workDir_ + "/server.pem", "--key", workDir_ + "/server.key",
                     "--records", workDir_ + "/requests.jsonl", "--answer", opt_.mgmtAnswer},
                    mgmt_, why)) {
      why += " (is python3 installed? apt-get install python3)";
      return false;
    }
    if (!Pump([&] { return mgmtPort_ != 0 || mgmt_.outFd < 0; }, limit) || mgmtPort_ == 0) {
      why = "the stand-in management server did not say its port (see its lines above)";
      return false;
    }
    std::string pem;
    if (auto text = ReadFileBounded(caPem_, why)) pem = *text;
    Trace(
        fmt::format("mgmt-server: stand-in management server on https://127.0.0.1:{}, pid {}, answering {} (CA {}, {})",
                    mgmtPort_, mgmt_.pid, opt_.mgmtAnswer, caPem_, kit::ShownCA(pem)));
  }
  if (opt_.shield) {
    std::string peer = KitProgram("shield-peer", why);
    if (peer.empty()) return false;
    std::vector<std::string> args = {peer, "--listen", std::string(kShieldAddress), "--records",
                                     workDir_ + "/registrations.jsonl"};
    if (opt_.shieldFail) args.insert(args.end(), {"--fail", *opt_.shieldFail});
    if (opt_.shieldHang) args.emplace_back("--stall");
    if (!SpawnChild(args, shield_, why)) {
      why += " (install the tessaryn-hwd-kit package)";
      return false;
    }
    if (!Pump([&] { return shieldListening_ || shield_.outFd < 0; }, limit) || !shieldListening_) {
      why = fmt::format(
          "the stand-in shield agent did not start listening on {} (see its lines above; is another shield agent "
          "running?)",
          kShieldAddress);
      return false;
    }
    Trace(fmt::format("shield: stand-in shield agent pid {}, {}", shield_.pid,
                      opt_.shieldFail   ? fmt::format("refusing every registration with \"{}\"", *opt_.shieldFail)
                      : opt_.shieldHang ? "never answering"
                                        : "accepting every registration"));
  }
  return true;
}

bool Session::AgentEnded() {
  if (exit_) return true;
  auto st = agent_->WaitExit(milliseconds(0));
  if (st) exit_ = *st;
  return exit_.has_value();
}

std::string Session::AgentLastWords() {
  std::string out;
  std::string stdoutText = LastLines(agent_->StdoutText(), 3);
  if (!stdoutText.empty()) out += fmt::format("; on its standard output: {}", stdoutText);
  std::string capture = agent_->CaptureText();
  std::string captureText = LastLines(std::string_view(capture).substr(std::min(captureStart_, capture.size())), 3);
  if (!captureText.empty()) out += fmt::format("; in {}: {}", agent_->CaptureFilePath(), captureText);
  return out;
}

std::string Session::AgentGone(std::string_view what) {
  // It closed its pipe, so it is ending: a moment for its exit status.
  auto deadline = Clock::now() + milliseconds(3000);
  while (!AgentEnded() && Clock::now() < deadline) PollOnce(50, false);
  EchoAgentOutput();
  return fmt::format("{}: the agent {}{}", what, exit_ ? "ended with " + exit_->Describe() : "still runs",
                     AgentLastWords());
}

void Session::StopAgent() {
  if (agent_ == nullptr || AgentEnded()) return;
  if (!agent_->Signal(SIGTERM)) return;
  Trace("parent -> agent: signal Terminated (stopping it)");
  if (auto st = agent_->WaitExit(milliseconds(5000))) {
    exit_ = *st;
    Trace(fmt::format("parent: the agent ended with {}", exit_->Describe()));
  }
}

void Session::OnAgentReadable() {
  // One read, then every whole frame already buffered.
  auto frame = agent_->ReadFrame(milliseconds(200));
  while (frame) {
    ++seen_[frame->eventType];
    TraceFrame(*frame, true);
    if (opt_.bytes) Trace(fmt::format("    bytes: {}", harness::HexBytes(frame->raw)));
    frame = agent_->ReadFrame(milliseconds(0));
  }
  if (frame.error().Is(errs::EOFError())) {
    if (!agentEof_) Trace("agent -> parent: (end of pipe: the agent closed descriptor 4)");
    agentEof_ = true;
  } else if (!frame.error().Is(harness::ErrTimeout())) {
    Trace(fmt::format("agent -> parent: bad bytes: {}", frame.error().Text()));
  }
}

void Session::OnMgmtRecords() {
  if (workDir_.empty() || mgmtPort_ == 0) return;
  auto records = ReadRecords(workDir_ + "/requests.jsonl");
  for (std::size_t n = recordsSeen_; n < records.size(); ++n) {
    // Only the method and path: the headers carry the session's cookies.
    Trace(fmt::format("mgmt-server: {} {}", Printable(records[n].value("method", "?")),
                      Printable(records[n].value("path", "?"))));
  }
  recordsSeen_ = std::max(recordsSeen_, records.size());
}

void Session::EchoAgentOutput() {
  if (agent_ == nullptr) return;
  // Whole lines only; a line still being written waits for its end.
  auto echo = [](const std::string& text, std::size_t& seen, std::string_view prefix) {
    if (text.size() < seen) seen = 0;  // a new file
    auto last = text.rfind('\n');
    if (last == std::string::npos || last + 1 <= seen) return;
    std::size_t start = seen;
    for (auto nl = text.find('\n', start); nl != std::string::npos && nl <= last; nl = text.find('\n', start)) {
      Trace(fmt::format("{}{}", prefix, WithoutPem(Printable(std::string_view(text).substr(start, nl - start)))));
      start = nl + 1;
    }
    seen = last + 1;
  };
  if (FileSize(agent_->CaptureFilePath()) != captureSeen_) echo(agent_->CaptureText(), captureSeen_, "agent stderr: ");
  echo(agent_->StdoutText(), stdoutSeen_, "agent stdout: ");
}

void Session::PollOnce(int timeoutMs, bool watchStdin) {
  std::vector<pollfd> fds;
  int agentFd = agentEof_ || agent_ == nullptr ? -1 : agent_->FromAgentFd();
  fds.push_back({agentFd, POLLIN, 0});
  fds.push_back({mgmt_.outFd, POLLIN, 0});
  fds.push_back({shield_.outFd, POLLIN, 0});
  fds.push_back({watchStdin && !stdinEof_ ? 0 : -1, POLLIN, 0});
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  if (r > 0) {
    if (fds[0].revents != 0) OnAgentReadable();
    if (fds[1].revents != 0) {
      DrainChild(mgmt_, [&](const std::string& line) {
        if (line.starts_with("PORT ")) {
          mgmtPort_ = std::atoi(line.c_str() + 5);
        } else {
          Trace("mgmt-server: " + Printable(line));
        }
      });
    }
    if (fds[2].revents != 0) {
      DrainChild(shield_, [&](const std::string& line) {
        if (line.starts_with("shield-peer listening")) shieldListening_ = true;
        Trace("shield: " + Printable(line));
      });
    }
    if (fds[3].revents != 0) stdinReady_ = true;
  }
  OnMgmtRecords();
  EchoAgentOutput();
}

bool Session::Pump(const std::function<bool()>& done, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline || gInterrupted != 0) return false;
    PollOnce(50, false);
  }
}

bool Session::NextLine(std::string& line) {
  if (!opt_.script.empty()) {
    if (scriptPos_ >= script_.size()) return false;
    line = script_[scriptPos_++];
    return true;
  }
  for (;;) {
    if (auto nl = stdinBuf_.find('\n'); nl != std::string::npos) {
      line = stdinBuf_.substr(0, nl);
      stdinBuf_.erase(0, nl + 1);
      return true;
    }
    if (stdinEof_) {
      if (stdinBuf_.empty()) return false;
      line = std::exchange(stdinBuf_, {});
      return true;
    }
    stdinReady_ = false;
    while (!stdinReady_ && gInterrupted == 0) PollOnce(200, true);
    if (gInterrupted != 0) return false;
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdinEof_ = true;
      continue;
    }
    stdinBuf_.append(buf, static_cast<std::size_t>(n));
    if (stdinBuf_.size() > kMaxInputFile) {
      Complain("a step line is too long; lines are kept short (use @FILE for data)");
      stdinBuf_.clear();
    }
  }
}

bool Session::Send(std::uint16_t event, const std::string& json, std::string& why) {
  std::string bytes = harness::EncodeFrame(nextSeq_++, harness::kDataTypeJson, event, json);
  if (auto st = agent_->SendRaw(bytes); !st) {
    why = AgentGone(fmt::format("cannot write to the agent ({})", st.error().Text()));
    return false;
  }
  auto frame = harness::DecodeFrame(bytes);
  if (frame) TraceFrame(*frame, false);
  if (opt_.bytes) Trace(fmt::format("    bytes: {}", harness::HexBytes(bytes)));
  return true;
}

bool Session::AwaitRecord(const std::string& path, const std::function<bool(const nlohmann::json&)>& matches,
                          std::size_t& taken, std::vector<nlohmann::json>& records) {
  return Pump(
      [&] {
        records = ReadRecords(path);
        for (std::size_t i = taken; i < records.size(); ++i) {
          if (!matches(records[i])) continue;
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
  for (const auto& w : wanted) {
    if (std::find(std::begin(kRegistrationFields), std::end(kRegistrationFields), w.name) ==
        std::end(kRegistrationFields)) {
      why = fmt::format("a registration has no field \"{}\"; \"help expect-registration\" names them", w.name);
      return false;
    }
  }
  auto field = [](const nlohmann::json& r, const std::string& name) -> std::string {
    if (name == "ca-count") {
      auto cas = r.find("self_signed_ca_pems");
      return std::to_string(cas != r.end() && cas->is_array() ? cas->size() : 0);
    }
    auto v = r.find(name);
    return v != r.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto matches = [&](const nlohmann::json& r) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const Expectation& w) {
      std::string have = field(r, w.name);
      return w.value ? have == *w.value : !have.empty() && have != "0";
    });
  };
  std::vector<nlohmann::json> records;
  if (AwaitRecord(workDir_ + "/registrations.jsonl", matches, registrationsTaken_, records)) {
    Trace(fmt::format("shield: registration {} has {}", registrationsTaken_, arg));
    return true;
  }
  why = fmt::format("no registration with {} reached the stand-in shield agent in {} s", arg, opt_.timeoutSeconds);
  if (records.size() > registrationsTaken_) {
    // What the newest one held instead; the device token stays masked.
    std::string had;
    for (const auto& w : wanted) {
      std::string have = field(records.back(), w.name);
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
  if (mgmtPort_ == 0) {
    why = "expect-request reads the stand-in management server's records: run with --mgmt-server";
    return false;
  }
  auto wanted = ParseExpectations(arg);
  if (wanted.empty()) {
    why = "expect-request takes HEADER[=VALUE] ... (for example: expect-request Cookie Device-Token=)";
    return false;
  }
  // Every value of the header named, in the order sent.
  auto values = [](const nlohmann::json& r, const std::string& name) {
    std::vector<std::string> out;
    auto headers = r.find("headers");
    if (headers == r.end() || !headers->is_array()) return out;
    for (const auto& h : *headers) {
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string() &&
          SameLetters(h[0].get<std::string>(), name)) {
        out.push_back(h[1].get<std::string>());
      }
    }
    return out;
  };
  auto matches = [&](const nlohmann::json& r) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const Expectation& w) {
      auto have = values(r, w.name);
      return w.value ? std::find(have.begin(), have.end(), *w.value) != have.end() : !have.empty();
    });
  };
  std::vector<nlohmann::json> records;
  if (AwaitRecord(workDir_ + "/requests.jsonl", matches, requestsTaken_, records)) {
    Trace(fmt::format("mgmt-server: request {} has {}", requestsTaken_, arg));
    return true;
  }
  why = fmt::format("no request with {} reached the stand-in management server in {} s", arg, opt_.timeoutSeconds);
  if (records.size() > requestsTaken_) {
    // Header names only: their values carry the session's cookies.
    std::string names;
    auto headers = records.back().find("headers");
    if (headers != records.back().end() && headers->is_array()) {
      for (const auto& h : *headers)
        if (h.is_array() && !h.empty() && h[0].is_string())
          names += (names.empty() ? "" : ", ") + Printable(h[0].get<std::string>());
    }
    why += fmt::format("; the newest of {} had the headers {}", records.size() - requestsTaken_, names);
  } else {
    why += "; none came";
  }
  return false;
}

bool Session::Step(const std::string& line, std::string& why) {
  auto space = line.find(' ');
  std::string cmd = line.substr(0, space);
  std::string arg = space == std::string::npos ? "" : Trim(line.substr(space + 1));
  const auto limit = milliseconds(opt_.timeoutSeconds * 1000);

  if (cmd == "help") {
    if (arg.empty()) {
      SayHelp(StepsHelp());
    } else if (const auto* s = FindStep(arg)) {
      Say(fmt::format("{}: {}", s->usage, s->text));
    } else {
      why = fmt::format("no step \"{}\"; \"help\" lists them", arg);
      return false;
    }
    return true;
  }
  if (cmd == "say") {
    Trace(arg);
    return true;
  }
  if (cmd == "expect-registration") return ExpectRegistration(arg, why);
  if (cmd == "expect-request") return ExpectRequest(arg, why);
  if (cmd == "timeout") {
    int v = std::atoi(arg.c_str());
    if (v <= 0 || v > 3600) {
      why = "timeout takes a number of seconds from 1 to 3600";
      return false;
    }
    opt_.timeoutSeconds = v;
    return true;
  }
  if (cmd == "heartbeat") return Send(harness::kEventHeartbeat, std::string(harness::kEmptyEventData), why);
  if (cmd == "quit") return Send(harness::kEventParentQuit, std::string(harness::kEmptyEventData), why);
  if (cmd == "signout") return Send(harness::kEventUserToken, DefaultSession(false), why);
  if (cmd == "session" || cmd == "company" || cmd == "event") {
    std::uint16_t event = cmd == "session" ? harness::kEventUserToken : harness::kEventCompanyInfo;
    std::string data = arg;
    if (cmd == "event") {
      auto sp = arg.find(' ');
      auto number = EventNumber(arg.substr(0, sp));
      if (!number) {
        why = "event takes an event number or name first (for example: event 5 @session.json)";
        return false;
      }
      event = *number;
      data = sp == std::string::npos ? std::string(harness::kEmptyEventData) : Trim(arg.substr(sp + 1));
    } else if (data.empty() && cmd == "session") {
      data = DefaultSession(true);
    } else if (data.empty() && !DefaultCompany(data, why)) {
      return false;
    }
    auto json = JsonArgument(data, why);
    if (!json) return false;
    return Send(event, *json, why);
  }
  if (cmd == "raw") {
    if (arg.empty()) {
      why = "raw takes a file of frame bytes (make one with: hwd-parent frame heartbeat -o FILE)";
      return false;
    }
    auto bytes = ReadFileBounded(arg, why);
    if (!bytes) return false;
    if (auto st = agent_->SendRaw(*bytes); !st) {
      why = AgentGone(fmt::format("cannot write to the agent ({})", st.error().Text()));
      return false;
    }
    Trace(fmt::format("parent -> agent: {} raw bytes from {}", bytes->size(), arg));
    if (opt_.bytes) Trace(fmt::format("    bytes: {}", harness::HexBytes(*bytes)));
    return true;
  }
  if (cmd == "signal") {
    auto sig = SignalNumber(arg);
    if (!sig) {
      why = "signal takes USR1, USR2, TERM, INT, HUP, QUIT or KILL";
      return false;
    }
    // A signal it handles, sent before its handlers are in place, would end
    // it: every signal but KILL waits for them. QUIT it never handles; sent
    // once it runs, it ends it (its default action).
    if (*sig != SIGKILL && !agent_->WaitForCaughtSignals({SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP}, limit)) {
      why = AgentEnded() ? AgentGone("it never installed its signal handlers")
                         : fmt::format("the agent did not install its signal handlers in {} s", opt_.timeoutSeconds);
      return false;
    }
    if (auto st = agent_->Signal(*sig); !st) {
      why = st.error().Text();
      return false;
    }
    const bool handled = *sig == SIGUSR1 || *sig == SIGUSR2 || *sig == SIGINT || *sig == SIGTERM || *sig == SIGHUP;
    Trace(fmt::format("parent -> agent: signal {}{}", ::strsignal(*sig),
                      handled ? "" : " (the agent does not handle it: it ends the agent)"));
    return true;
  }
  if (cmd == "debug") {
    if (!Step("signal USR1", why)) return false;
    // The level changes on the agent's own signal task: heartbeats until one is logged at debug level.
    std::string text = "receive heartbeat from parent process";
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!Send(harness::kEventHeartbeat, std::string(harness::kEmptyEventData), why)) return false;
      if (Pump([&] { return agent_->LogText().find(text, logCursor_) != std::string::npos; }, milliseconds(500))) {
        return Step("wait-log " + text, why);
      }
    }
    why = "the agent's log shows no debug line after SIGUSR1";
    return false;
  }
  if (cmd == "wait-event") {
    auto number = EventNumber(arg);
    if (!number) {
      why = "wait-event takes start, heartbeat, child-quit or an event number";
      return false;
    }
    bool ok = Pump([&] { return seen_[*number] > taken_[*number] || agentEof_; }, limit);
    if (ok && seen_[*number] > taken_[*number]) {
      ++taken_[*number];
      return true;
    }
    why = agentEof_ ? AgentGone("the agent closed its pipe first")
                    : fmt::format("nothing came in {} s", opt_.timeoutSeconds);
    return false;
  }
  if (cmd == "wait-log") {
    if (arg.empty()) {
      why = "wait-log takes the text to wait for";
      return false;
    }
    std::size_t at = std::string::npos;
    std::string text;
    bool ok = Pump(
        [&] {
          text = agent_->LogText();
          if (logCursor_ > text.size()) logCursor_ = 0;  // rotated
          at = text.find(arg, logCursor_);
          return at != std::string::npos || AgentEnded();
        },
        limit);
    if (ok && at == std::string::npos) {
      why = fmt::format("the agent ended ({}) before {} showed \"{}\"{}", exit_->Describe(), agent_->LogFilePath(), arg,
                        AgentLastWords());
      return false;
    }
    if (!ok) {
      why = fmt::format("{} shows no \"{}\" in {} s", agent_->LogFilePath(), arg, opt_.timeoutSeconds);
      return false;
    }
    auto begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    Trace(fmt::format("log: {}", WithoutPem(text.substr(begin, end - begin))));
    logCursor_ = end;
    return true;
  }
  if (cmd == "wait-exit") {
    std::optional<int> want;
    if (!arg.empty()) want = std::atoi(arg.c_str());
    if (!Pump([&] { return AgentEnded(); }, limit)) {
      why = fmt::format("the agent still runs after {} s", opt_.timeoutSeconds);
      return false;
    }
    PollOnce(0, false);  // frames written just before the exit
    for (int i = 0; i < 10 && !agentEof_; ++i) OnAgentReadable();
    Trace(fmt::format("parent: the agent ended with {}", exit_->Describe()));
    if (want && !(exit_->exited && exit_->code == *want)) {
      why = fmt::format("expected exit status {}, got {}", *want, exit_->Describe());
      return false;
    }
    return true;
  }
  if (cmd == "logs") {
    int lines = arg.empty() ? 10 : std::atoi(arg.c_str());
    if (lines <= 0) {
      why = "logs takes a number of lines";
      return false;
    }
    auto tail = [lines](const std::string& text) {
      std::vector<std::string> all;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);) all.push_back(l);
      std::string out;
      for (std::size_t i = all.size() > static_cast<std::size_t>(lines) ? all.size() - lines : 0; i < all.size(); ++i)
        out += "    " + WithoutPem(all[i]) + "\n";
      return out;
    };
    std::string where = opt_.privateOpt ? " (the agent's /opt/Tessaryn/logs, removed when hwd-parent ends)" : "";
    Trace(fmt::format("logs: {}{}", agent_->LogDir(), where));
    // Entries are looked at, never followed: a link or a FIFO is named as
    // such and not read (the kit often runs as root).
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(agent_->LogDir(), ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      const std::string name = e.path().filename().string();
      if (S_ISREG(st.st_mode)) {
        Trace(fmt::format("    {:o} {:>8} bytes  {}", st.st_mode & 07777, st.st_size, name));
      } else {
        Trace(fmt::format("    {:o} {:>8}        {}{}", st.st_mode & 07777, FileKind(st.st_mode), name,
                          LinkTarget(e.path().string())));
      }
    }
    auto lastLines = [&](const std::string& path, const std::string& text) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        Trace(fmt::format("{}: {}", path, std::strerror(errno)));
      } else if (!S_ISREG(st.st_mode)) {
        Trace(fmt::format("{} is a {}{}, not a regular file: not read", path, FileKind(st.st_mode), LinkTarget(path)));
      } else {
        Trace(fmt::format("last lines of {}:\n{}", path, tail(text)));
      }
    };
    lastLines(agent_->LogFilePath(), agent_->LogText());
    lastLines(agent_->CaptureFilePath(), agent_->CaptureText());
    std::string err = agent_->StderrText();
    if (!err.empty()) Trace(fmt::format("what it wrote on the standard error it inherited:\n{}", tail(err)));
    std::string out = agent_->StdoutText();
    if (!out.empty()) Trace(fmt::format("what it wrote on standard output:\n{}", tail(out)));
    return true;
  }
  why = fmt::format("no step \"{}\"; \"help\" lists the steps", cmd);
  return false;
}

int Session::Run() {
  if (!opt_.script.empty()) {
    std::string why;
    auto text = ReadFileBounded(opt_.script, why);
    if (!text) {
      Complain(why);
      return 2;
    }
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) script_.push_back(l);
  }
  bool keepGoing = opt_.keepGoing || (opt_.script.empty() && ::isatty(0));
  int stepNo = 0;
  int failed = 0;
  std::string line;
  while (gInterrupted == 0 && NextLine(line)) {
    ++stepNo;
    line = Trim(line);
    if (line.empty() || line.starts_with("#")) continue;
    std::string why;
    if (Step(line, why)) continue;
    if (gInterrupted != 0) break;
    ++failed;
    Complain(fmt::format("step {} ({}) failed: {}", stepNo, line, why));
    if (!keepGoing) return 1;
  }
  if (gInterrupted != 0) {
    Complain("interrupted; stopping the agent and the stand-ins");
    StopAgent();
    return 128 + gInterrupted;
  }
  if (!AgentEnded()) {
    std::string why;
    // The agent's own stop may take a few seconds (its jobs' last lines, its
    // quit event): a short `timeout` of the steps does not cut it.
    opt_.timeoutSeconds = std::max(opt_.timeoutSeconds, kEndStopSeconds);
    if (!Step("signal TERM", why) || !Step("wait-exit", why)) {
      Complain(fmt::format("stopping the agent at the end: {}", why));
      return 1;
    }
  }
  if (failed > 0) {
    Complain(fmt::format("{} step{} failed", failed, failed == 1 ? "" : "s"));
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- commands

bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int UsageError(std::string_view text, std::string_view command) {
  Complain(fmt::format("{} (see: hwd-parent {} --help)", text, command));
  return 2;
}

int CmdRun(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(kRunHelp);
  RunOptions opt;
  bool agentGiven = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--script") {
      if (!value(opt.script)) return UsageError("--script needs a file", "run");
    } else if (a == "--bytes") {
      opt.bytes = true;
    } else if (a == "--json") {
      gJsonTrace = true;
    } else if (a == "--mgmt-answer") {
      if (!value(opt.mgmtAnswer) ||
          std::find(std::begin(kMgmtAnswers), std::end(kMgmtAnswers), opt.mgmtAnswer) == std::end(kMgmtAnswers)) {
        return UsageError(
            "--mgmt-answer needs one of ok, status401, status500, code1, textplain, slow, stall, bigknown", "run");
      }
      opt.mgmtServer = true;
    } else if (a == "--shield-fail") {
      if (!value(v)) return UsageError("--shield-fail needs the message of the refusal", "run");
      opt.shieldFail = v;
      opt.shield = true;
    } else if (a == "--shield-hang") {
      opt.shieldHang = true;
      opt.shield = true;
    } else if (a == "--private-opt") {
      opt.privateOpt = true;
    } else if (a == "--mgmt-server") {
      opt.mgmtServer = true;
    } else if (a == "--shield") {
      opt.shield = true;
    } else if (a == "--keep-going") {
      opt.keepGoing = true;
    } else if (a == "--timeout") {
      if (!value(v) || std::atoi(v.c_str()) <= 0) return UsageError("--timeout needs a number of seconds", "run");
      opt.timeoutSeconds = std::atoi(v.c_str());
    } else if (a == "--domain") {
      if (!value(opt.domain)) return UsageError("--domain needs HOST[:PORT]", "run");
    } else if (a == "--device-id") {
      if (!value(opt.deviceId)) return UsageError("--device-id needs an id", "run");
    } else if (!a.starts_with("-") && !agentGiven) {
      opt.agent = a;
      agentGiven = true;
    } else {
      return UsageError(fmt::format("unknown argument \"{}\"", a), "run");
    }
  }
  if (opt.shieldFail && opt.shieldHang) return UsageError("--shield-fail and --shield-hang exclude each other", "run");
  if (::access(opt.agent.c_str(), X_OK) != 0) {
    // The agent could not start: status 1, as for any agent that does not.
    Complain(fmt::format(
        "no agent program at {} ({}); install the tessaryn-hwd package or give its path (see: hwd-parent run --help)",
        opt.agent, std::strerror(errno)));
    return 1;
  }
  if (!opt.privateOpt) {
    struct stat st {};
    if (::stat(std::string(harness::kAgentLogDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Complain(fmt::format(
          "{} does not exist, so the agent could not start; install the tessaryn-hwd package (it creates it) or use "
          "--private-opt",
          harness::kAgentLogDir));
      return 1;
    }
  }

  // The stand-ins start first, so the agent's first token pass can reach them.
  Session session(opt);
  std::string why;
  if (!session.StartStandIns(why)) {
    Complain(gInterrupted != 0 ? "interrupted while starting the stand-ins" : why);
    return gInterrupted != 0 ? 128 + gInterrupted : 1;
  }
  harness::Options options;
  options.binary = opt.agent;
  options.privateOpt = opt.privateOpt;
  if (opt.privateOpt) {
    // An agent under /opt (the installed one, whose module is in
    // <prefix>/lib) keeps its directories in the private /opt.
    std::error_code ec;
    const auto bin = std::filesystem::weakly_canonical(opt.agent, ec).parent_path();
    if (!ec && bin.string().starts_with("/opt/")) {
      options.optBinds.emplace_back(bin.string(), bin.string());
      const auto lib = bin.parent_path() / "lib";
      if (std::filesystem::is_directory(lib, ec) && lib.string().starts_with("/opt/")) {
        options.optBinds.emplace_back(lib.string(), lib.string());
      }
    }
  }
  const std::size_t captureStart =
      opt.privateOpt ? 0 : FileSize(fmt::format("{}/{}", harness::kAgentLogDir, harness::kCaptureFileName));
  auto started = harness::AgentProcess::Start(options);
  if (!started) {
    Complain(fmt::format("cannot start the agent: {}{}", started.error().Text(),
                         harness::NamespacesUnavailable(started.error())
                             ? " (--private-opt needs root or unprivileged user namespaces)"
                             : ""));
    return 1;
  }
  auto& agent = **started;
  session.SetAgent(agent, captureStart);
  Trace(fmt::format("parent: started {} as pid {}; it reads descriptor 3 and writes descriptor 4", opt.agent,
                    agent.Pid()));
  if (opt.privateOpt) Trace(fmt::format("parent: its /opt/Tessaryn/logs is {} here", agent.LogDir()));
  return session.Run();
}

int CmdFrame(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(kFrameHelp);
  std::string out;
  std::string eventArg;
  std::string data = std::string(harness::kEmptyEventData);
  bool dataGiven = false;
  bool append = false;
  std::uint64_t seq = 1;
  std::uint16_t type = harness::kDataTypeJson;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "-o" || a == "--output") && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--seq" && i + 1 < argc) {
      seq = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--append") {
      append = true;
    } else if (a == "--type" && i + 1 < argc) {
      std::string_view t = argv[++i];
      if (t == "json") {
        type = harness::kDataTypeJson;
      } else if (t == "opaque") {
        type = harness::kDataTypeProtobuf;
      } else {
        return UsageError("--type is json or opaque", "frame");
      }
    } else if (eventArg.empty() && !a.starts_with("-")) {
      eventArg = a;
    } else if (!dataGiven && (!a.starts_with("-") || a == "-")) {
      data = a;
      dataGiven = true;
    } else {
      return UsageError(fmt::format("unknown argument \"{}\"", a), "frame");
    }
  }
  if (eventArg.empty() || out.empty()) return UsageError("needs an EVENT and -o FILE", "frame");
  auto event = EventNumber(eventArg);
  if (!event) return UsageError(fmt::format("\"{}\" is not an event number or name", eventArg), "frame");
  std::string why;
  std::string payload = data;
  if (type == harness::kDataTypeJson) {
    auto json = JsonArgument(data, why);
    if (!json) return UsageError(why, "frame");
    payload = *json;
  } else if (data.starts_with("@")) {
    auto file = ReadFileBounded(data.substr(1), why);
    if (!file) return UsageError(why, "frame");
    payload = *file;
  }
  std::string bytes = harness::EncodeFrame(seq, type, *event, payload);
  std::ofstream file(out, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  file << bytes;
  if (!file.flush()) {
    Complain(fmt::format("cannot write {}", out));
    return 1;
  }
  Say(fmt::format("wrote {} bytes to {}", bytes.size(), out));
  return 0;
}

int CmdDecode(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(kDecodeHelp);
  if (argc != 1) return UsageError("needs exactly one FILE", "decode");
  std::string why;
  auto bytes = ReadFileBounded(argv[0], why);
  if (!bytes) return UsageError(why, "decode");
  std::string_view rest = *bytes;
  std::size_t offset = 0;
  while (!rest.empty()) {
    if (rest.size() < harness::kMessageHeaderSize) {
      Complain(fmt::format("at byte {}: {} bytes left, fewer than a message header", offset, rest.size()));
      return 1;
    }
    std::uint32_t total = 0;
    for (int i = 3; i >= 0; --i) total = (total << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    if (total < harness::kFrameHeadersSize || total > rest.size()) {
      Complain(fmt::format("at byte {}: size field {} but {} bytes left", offset, total, rest.size()));
      return 1;
    }
    auto frame = harness::DecodeFrame(rest.substr(0, total));
    if (!frame) {
      Complain(fmt::format("at byte {}: {}", offset, frame.error().Text()));
      return 1;
    }
    Say(fmt::format("at byte {}: {}\n    bytes: {}", offset, harness::DescribeFrame(*frame),
                    harness::HexBytes(frame->raw)));
    rest.remove_prefix(total);
    offset += total;
  }
  return 0;
}

int CmdMgmtServer(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(kMgmtHelp);
  std::string dir;
  std::string answer = "ok";
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--answer" && i + 1 < argc &&
               std::find(std::begin(kMgmtAnswers), std::end(kMgmtAnswers), argv[i + 1]) != std::end(kMgmtAnswers)) {
      answer = argv[++i];
    } else {
      return UsageError(fmt::format("unknown argument \"{}\"", a), "mgmt-server");
    }
  }
  std::string why;
  std::string server = KitProgram("mgmt-server", why);
  if (server.empty()) {
    Complain(why);
    return 1;
  }
  if (dir.empty()) {
    // A private directory of its own (mode 0700), left for the CA file.
    dir = MakeTempDir();
    if (dir.empty()) {
      Complain(fmt::format("cannot make a temporary directory: {}", std::strerror(errno)));
      return 1;
    }
  }
  if (!MakeCertificates(dir, why)) {
    Complain(why);
    return 1;
  }
  std::string pem;
  if (auto text = ReadFileBounded(dir + "/ca.pem", why)) pem = *text;
  Say(fmt::format("CA to trust: {}/ca.pem ({}); requests are appended to {}/requests.jsonl", dir, kit::ShownCA(pem),
                  dir));
  // The port line that follows is the one a script reads: no other line
  // starts like it.
  Say("the next line gives the port, for scripts; Ctrl-D or Ctrl-C ends the server");
  std::vector<std::string> args = {"python3",   server,
                                   "--cert",    dir + "/server.pem",
                                   "--key",     dir + "/server.key",
                                   "--records", dir + "/requests.jsonl",
                                   "--answer",  answer};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp("python3", cargs.data());
  Complain(fmt::format("cannot run python3: {} (apt-get install python3)", std::strerror(errno)));
  return 1;
}

int CmdShield(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(kShieldHelp);
  std::string why;
  std::string peer = KitProgram("shield-peer", why);
  if (peer.empty()) {
    Complain(why);
    return 1;
  }
  std::vector<char*> args = {peer.data()};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(peer.c_str(), args.data());
  Complain(fmt::format("cannot run {}: {}", peer, std::strerror(errno)));
  return 1;
}

int CmdHelp(int argc, char** argv) {
  if (argc == 0) return SayHelp(kMainHelp);
  std::string_view topic = argv[0];
  if (topic == "run") return SayHelp(kRunHelp);
  if (topic == "frame") return SayHelp(kFrameHelp);
  if (topic == "decode") return SayHelp(kDecodeHelp);
  if (topic == "mgmt-server") return SayHelp(kMgmtHelp);
  if (topic == "shield") return SayHelp(kShieldHelp);
  if (topic == "steps") return SayHelp(StepsHelp());
  if (const auto* s = FindStep(topic)) return Say(fmt::format("{}: {}", s->usage, s->text)), 0;
  Complain(fmt::format("no command or step \"{}\"; hwd-parent help lists them", topic));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (argc < 2) {
    std::fputs(kMainHelp.data(), stderr);
    return 2;
  }
  if (std::string_view(argv[1]) == "--version") {
    fmt::print("hwd-parent {}\n", TESSARYN_VERSION_TEXT);
    return 0;
  }
  // --kit-dir DIR, taken by every command: where the other kit programs are.
  std::vector<char*> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--kit-dir") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        Complain("--kit-dir needs the directory of shield-peer and mgmt-server");
        return 2;
      }
      gKitDir = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  if (args.empty()) {
    std::fputs(kMainHelp.data(), stderr);
    return 2;
  }
  args.push_back(nullptr);
  std::string_view cmd = args[0];
  int n = static_cast<int>(args.size()) - 2;
  char** rest = args.data() + 1;
  if (cmd == "run") return CmdRun(n, rest);
  if (cmd == "frame") return CmdFrame(n, rest);
  if (cmd == "decode") return CmdDecode(n, rest);
  if (cmd == "mgmt-server") return CmdMgmtServer(n, rest);
  if (cmd == "shield") return CmdShield(n, rest);
  if (cmd == "help" || cmd == "--help" || cmd == "-h") return CmdHelp(n, rest);
  Complain(fmt::format("no command \"{}\"; hwd-parent help lists them", cmd));
  return 2;
}
