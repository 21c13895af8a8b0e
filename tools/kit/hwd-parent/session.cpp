/*
 * Plays a list of step lines against a running agent process and prints what the agent and two
 * optional helper processes send meanwhile. The helpers start first, then the agent is handed
 * over, then Run takes one line after another from the script or standard input and passes each to
 * Step. Waits are built on Pump, which repeats PollOnce: it reads the ready descriptors, updates
 * the members the waits test (seen_, agentEof_, mgmtPort_, shieldListening_) and echoes new
 * output. All of this runs in one thread without locks, so those members change only while
 * something polls.
 */
#include "tools/kit/hwd-parent/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "tools/harness/records.h"
#include "tools/kit/cafingerprint/cafingerprint.h"
#include "tools/kit/hwd-parent/certificates.h"
#include "tools/kit/hwd-parent/input.h"
#include "tools/kit/hwd-parent/trace.h"

namespace tessaryn::hwdparent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Least wait for the agent to end after the SIGTERM that ends a run.
constexpr int kEndStopSeconds = 10;

// The last `count` lines of text that are not empty, made printable and
// joined with " | ".
std::string LastLines(std::string_view text, std::size_t count) {
  // The views point into `text`, which must stay alive until the result is built. Blank lines give
  // end == start and are dropped, so "a\n\nb\n" holds two lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  // The size is compared first because the subtraction is unsigned: 2 lines with a count of 3 must
  // start at 0, not at a wrapped, huge index.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += Printable(lines[i]);
  }
  return out;
}

}  // namespace

// The children are stopped before the directory goes, since their record files lie in it. The
// error_code overload keeps a failed removal from throwing out of a destructor.
Session::~Session() {
  shield_.Stop();
  mgmt_.Stop();
  if (!workDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
  }
}

std::string Session::DefaultDomain() const {
  if (!opt_.domain.empty()) return opt_.domain;
  if (mgmtPort_ != 0) return fmt::format("127.0.0.1:{}", mgmtPort_);
  return "mgmt.example.invalid";
}

// The signed-out form keeps the same domain and device ID, so it differs from the signed-in one
// only in the logout flag and the missing cookie.
std::string Session::DefaultSession(bool signedIn) const {
  harness::SessionRecord session;
  session.domain = DefaultDomain();
  session.deviceId = opt_.deviceId;
  session.logout = !signedIn;
  if (signedIn)
    session.cookies.push_back({.name = "SESSION", .value = "demo-secret-cookie", .domain = DefaultDomain()});
  return harness::SessionJson(session);
}

// caPem_ is set only by StartMgmtServer. Without it the record carries no CA and the self-signed
// flag stays false; with it, an unreadable file fails the call and leaves `out` untouched.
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
  if (opt_.mgmtServer && !StartMgmtServer(why)) return false;
  if (opt_.shield && !StartShield(why)) return false;
  return true;
}

bool Session::StartMgmtServer(std::string& why) {
  std::string server = KitProgram("mgmt-server", why);
  if (server.empty()) return false;
  // The certificate files come before the spawn because the server is given their paths on its
  // command line.
  if (!MakeCertificates(workDir_, why)) return false;
  caPem_ = workDir_ + "/ca.pem";
  if (!SpawnChild({"python3", server, "--cert", workDir_ + "/server.pem", "--key", workDir_ + "/server.key",
                   "--records", workDir_ + "/requests.jsonl", "--answer", opt_.mgmtAnswer},
                  mgmt_, why)) {
    why += " (is python3 installed? apt-get install python3)";
    return false;
  }
  // The wait also ends when the child's output is closed, so a server that dies at once does not
  // cost the whole limit. Pump then returns true with no port known, hence the second test of
  // mgmtPort_.
  if (!Pump([&] { return mgmtPort_ != 0 || mgmt_.outFd < 0; }, Limit()) || mgmtPort_ == 0) {
    why = "the stand-in management server did not say its port (see its lines above)";
    return false;
  }
  // The text is needed only for the trace line, so a failed read here does not fail the start.
  std::string pem;
  if (auto text = ReadFileBounded(caPem_, why)) pem = *text;
  Trace(fmt::format("mgmt-server: stand-in management server on https://127.0.0.1:{}, pid {}, answering {} (CA {}, {})",
                    mgmtPort_, mgmt_.pid, opt_.mgmtAnswer, caPem_, kit::ShownCA(pem)));
  return true;
}

bool Session::StartShield(std::string& why) {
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
  // As with the server's port, a closed output ends the wait early, and shieldListening_ tells
  // that case from success.
  if (!Pump([&] { return shieldListening_ || shield_.outFd < 0; }, Limit()) || !shieldListening_) {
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
  return true;
}

// Asks without blocking and keeps the status in exit_, which later calls and messages use without
// asking the process again. agent_ must be set.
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
  // Text before captureStart_ belongs to earlier runs. The start is clamped to the size because
  // substr throws when the file has become shorter than that.
  std::string captureText = LastLines(std::string_view(capture).substr(std::min(captureStart_, capture.size())), 3);
  if (!captureText.empty()) out += fmt::format("; in {}: {}", agent_->CaptureFilePath(), captureText);
  return out;
}

// Polls instead of blocking on the exit, so frames and lines that still arrive are printed before
// the message is made.
std::string Session::AgentGone(std::string_view what) {
  // It closed its pipe, so it is ending: a moment for its exit status.
  auto deadline = Clock::now() + milliseconds(3000);
  while (!AgentEnded() && Clock::now() < deadline) PollOnce(50, false);
  // The loop does not poll at all when the agent has already ended; its last lines would then go
  // unprinted without this call.
  EchoAgentOutput();
  return fmt::format("{}: the agent {}{}", what, exit_ ? "ended with " + exit_->Describe() : "still runs",
                     AgentLastWords());
}

// Used after an interrupt, when Pump gives up at once and StepWaitExit could not wait. The null
// test must come first, as AgentEnded uses agent_.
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
    // StepWaitEvent compares this count with taken_, so a frame that came before its wait still
    // satisfies it.
    ++seen_[frame->eventType];
    TraceFrame(*frame, true);
    if (opt_.bytes) Trace(fmt::format("    bytes: {}", harness::HexBytes(frame->raw)));
    frame = agent_->ReadFrame(milliseconds(0));
  }
  // The loop ends only on an error. A timeout just means that no whole frame is left; the end of
  // the pipe is traced once, and from then on PollOnce no longer watches the descriptor.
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
  // The index never goes back: if 3 records were seen and a read yields 2, it stays 3 and none is
  // printed twice.
  recordsSeen_ = std::max(recordsSeen_, records.size());
}

void Session::EchoAgentOutput() {
  if (agent_ == nullptr) return;
  // Whole lines only; a line still being written waits for its end.
  auto echo = [](const std::string& text, std::size_t& seen, std::string_view prefix) {
    if (text.size() < seen) seen = 0;  // a new file
    // With "ab\ncd" and seen 0, the last newline is at 2: "ab" is printed and seen becomes 3. The
    // next call returns here until "cd" gets its newline.
    auto last = text.rfind('\n');
    if (last == std::string::npos || last + 1 <= seen) return;
    std::size_t start = seen;
    for (auto nl = text.find('\n', start); nl != std::string::npos && nl <= last; nl = text.find('\n', start)) {
      Trace(fmt::format("{}{}", prefix, WithoutPem(Printable(std::string_view(text).substr(start, nl - start)))));
      start = nl + 1;
    }
    seen = last + 1;
  };
  // Comparing sizes first spares reading the whole file on every poll when nothing was added.
  if (FileSize(agent_->CaptureFilePath()) != captureSeen_) echo(agent_->CaptureText(), captureSeen_, "agent stderr: ");
  echo(agent_->StdoutText(), stdoutSeen_, "agent stdout: ");
}

void Session::OnMgmtLine(const std::string& line) {
  if (line.starts_with("PORT ")) {
    // "PORT 8443" yields 8443, which ends the wait in StartMgmtServer. Text that is no number
    // yields 0, which counts as no port.
    mgmtPort_ = std::atoi(line.c_str() + 5);
  } else {
    Trace("mgmt-server: " + Printable(line));
  }
}

void Session::OnShieldLine(const std::string& line) {
  if (line.starts_with("shield-peer listening")) shieldListening_ = true;
  Trace("shield: " + Printable(line));
}

void Session::PollOnce(int timeoutMs, bool watchStdin) {
  std::vector<pollfd> fds;
  // poll skips negative descriptors and reports no events for them, so a closed or absent source
  // keeps its slot and the indexes below stay fixed.
  int agentFd = agentEof_ || agent_ == nullptr ? -1 : agent_->FromAgentFd();
  fds.push_back({agentFd, POLLIN, 0});
  fds.push_back({mgmt_.outFd, POLLIN, 0});
  fds.push_back({shield_.outFd, POLLIN, 0});
  fds.push_back({watchStdin && !stdinEof_ ? 0 : -1, POLLIN, 0});
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  if (r > 0) {
    // Any event counts, not just POLLIN: a hang-up must reach the reader too, or the end of the
    // pipe would go unnoticed.
    if (fds[0].revents != 0) OnAgentReadable();
    if (fds[1].revents != 0) DrainChild(mgmt_, [&](const std::string& line) { OnMgmtLine(line); });
    if (fds[2].revents != 0) DrainChild(shield_, [&](const std::string& line) { OnShieldLine(line); });
    if (fds[3].revents != 0) stdinReady_ = true;
  }
  // Records and log output are files that poll does not watch, so they are looked at on every
  // round, even after a timeout.
  OnMgmtRecords();
  EchoAgentOutput();
}

bool Session::Pump(const std::function<bool()>& done, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so it is checked once more after the last poll
    // and at least once with a limit of zero.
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
      // A last line without a newline is still a step; the buffer is then empty and the next call
      // reports the end.
      line = std::exchange(stdinBuf_, {});
      return true;
    }
    // Standard input is read only once poll reports it ready, so agent frames keep being traced
    // while the user types.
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
  // The sequence number is used up even when the write fails.
  std::string bytes = harness::EncodeFrame(nextSeq_++, harness::kDataTypeJson, event, json);
  if (auto st = agent_->SendRaw(bytes); !st) {
    why = AgentGone(fmt::format("cannot write to the agent ({})", st.error().Text()));
    return false;
  }
  // The bytes just sent are decoded again so that both directions are printed by the same
  // TraceFrame.
  auto frame = harness::DecodeFrame(bytes);
  if (frame) TraceFrame(*frame, false);
  if (opt_.bytes) Trace(fmt::format("    bytes: {}", harness::HexBytes(bytes)));
  return true;
}

bool Session::LoadScript() {
  if (opt_.script.empty()) return true;
  std::string why;
  auto text = ReadFileBounded(opt_.script, why);
  if (!text) {
    Complain(why);
    return false;
  }
  std::istringstream in(*text);
  for (std::string l; std::getline(in, l);) script_.push_back(l);
  return true;
}

bool Session::StopAtEnd() {
  if (AgentEnded()) return true;
  std::string why;
  // The agent's own stop may take a few seconds (its jobs' last lines, its
  // quit event): a short `timeout` of the steps does not cut it.
  opt_.timeoutSeconds = std::max(opt_.timeoutSeconds, kEndStopSeconds);
  // An empty argument accepts any exit status: here it only matters that the agent ends.
  if (StepSignal("TERM", why) && StepWaitExit("", why)) return true;
  Complain(fmt::format("stopping the agent at the end: {}", why));
  return false;
}

// Returns 2 for an unreadable script, 1 for a failed step or an agent that would not stop, 128
// plus the signal number after an interrupt (130 for SIGINT), else 0.
int Session::Run() {
  if (!LoadScript()) return 2;
  // Someone typing at a terminal may go on after a mistake; a script or piped input stops at the
  // first failure unless told otherwise.
  bool keepGoing = opt_.keepGoing || (opt_.script.empty() && ::isatty(0));
  int stepNo = 0;
  int failed = 0;
  std::string line;
  while (gInterrupted == 0 && NextLine(line)) {
    // Blank and comment lines count too, so the number in a failure message is the line's number
    // in the script.
    ++stepNo;
    line = Trim(line);
    if (line.empty() || line.starts_with("#")) continue;
    std::string why;
    if (Step(line, why)) continue;
    // An interrupt makes a waiting step return false; that is not reported as a failed step.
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
  if (!StopAtEnd()) return 1;
  if (failed > 0) {
    Complain(fmt::format("{} step{} failed", failed, failed == 1 ? "" : "s"));
    return 1;
  }
  return 0;
}

}  // namespace tessaryn::hwdparent
