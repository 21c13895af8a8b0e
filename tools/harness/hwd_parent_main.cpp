// hwd-parent: runs tessaryn-hwd the way its parent client does (pipes on
// descriptors 3 and 4) inside a private mount namespace, and prints what
// passes between them: the start event, a heartbeat each way, a user
// session, a stop, the exit status and finally the agent's log files.
//
//   hwd-parent [--quit] [--domain HOST] [--device-id ID] [--company-ca PEM-FILE] PATH-TO-tessaryn-hwd
//
// --quit stops the agent with the parent's quit event instead of SIGTERM.
// --company-ca sends company information that makes the agent trust the CA
// in PEM-FILE (for a local management server) before the user session.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/harness/harness.h"

namespace {

using namespace tessaryn;
using std::chrono::seconds;

// Flushes after each line, because standard output is fully buffered when it goes to a pipe or
// file and the steps would otherwise show up late.
void Say(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

void ShowFrame(std::string_view direction, const harness::Frame& frame, std::string_view meaning) {
  Say(fmt::format("{} {} ({} bytes)\n    {}\n    {}", direction, meaning, frame.raw.size(),
                  harness::HexBytes(frame.raw), harness::DescribeFrame(frame)));
}

// Covers the events that the agent sends. Any other number becomes plain "event", and the frame
// description printed with it has to tell the rest.
std::string_view EventName(std::uint16_t event) {
  switch (event) {
    case harness::kEventHeartbeat:
      return "heartbeat event (1)";
    case harness::kEventChildStart:
      return "start event (2)";
    case harness::kEventChildQuit:
      return "quit event (4)";
    default:
      return "event";
  }
}

// Status 2 is kept for a bad command line. main returns 0 when the run went as expected, 1 when it
// did not and 3 when private mount namespaces are unavailable.
int Usage() {
  std::fputs(
      "usage: hwd-parent [--quit] [--domain HOST] [--device-id ID] [--company-ca PEM-FILE] PATH-TO-tessaryn-hwd\n",
      stderr);
  return 2;
}

}  // namespace

// Runs one fixed conversation: start the agent, exchange events, stop it, drain the pipe, wait for
// the exit and print the logs. Only a missing start event or an unexpected end makes the result a
// failure; trouble with the steps between is printed and the run goes on.
int main(int argc, char** argv) {
  bool quitEvent = false;
  std::string domain = "mgmt.example.invalid";
  std::string deviceId = "demo-device-0001";
  std::string binary;
  std::string caFile;
  // An option that needs a value but stands last fails its i + 1 < argc test, falls through to the
  // final branch and prints the usage. A second path does the same, because binary is already set.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quit")
      quitEvent = true;
    else if (a == "--domain" && i + 1 < argc)
      domain = argv[++i];
    else if (a == "--device-id" && i + 1 < argc)
      deviceId = argv[++i];
    else if (a == "--company-ca" && i + 1 < argc)
      caFile = argv[++i];
    else if (!a.starts_with("-") && binary.empty())
      binary = a;
    else
      return Usage();
  }
  if (binary.empty()) return Usage();
  ::signal(SIGPIPE, SIG_IGN);

  harness::Options options;
  options.binary = binary;
  auto started = harness::AgentProcess::Start(options);
  if (!started) {
    Say(fmt::format("parent: cannot start the agent: {}", started.error().Text()));
    return harness::NamespacesUnavailable(started.error()) ? 3 : 1;
  }
  // A reference into started, which must outlive every use of agent. When main returns, its
  // destructor kills an agent that still runs and removes the temporary directory.
  auto& agent = **started;
  Say(fmt::format("parent: started {} as pid {}, pipes on its descriptors 3 (it reads) and 4 (it writes)", binary,
                  agent.Pid()));
  Say(fmt::format("parent: inside its private mount namespace /opt/Tessaryn/logs is {}", agent.LogDir()));

  bool ok = true;
  auto start = agent.ReadFrame(seconds(30));
  if (!start) {
    Say(fmt::format("parent: no start event: {}", start.error().Text()));
    ok = false;
  } else {
    ShowFrame("agent -> parent:", *start, EventName(start->eventType));
  }

  // Without a start event the exchange is skipped, but the agent is still stopped and its logs are
  // still printed below.
  if (ok) {
    Say("parent: SIGUSR1 -> agent (log level debug)");
    if (auto s = agent.Signal(SIGUSR1); !s) Say(s.error().Text());

    // Built only to be printed, since SendEvent does not hand back the bytes it writes. The
    // sequence number 1 is right because this is the first event sent; with another SendEvent
    // before it, the printed bytes would differ from the real ones.
    std::string hb =
        harness::EncodeFrame(1, harness::kDataTypeJson, harness::kEventHeartbeat, harness::kEmptyEventData);
    if (auto s = agent.SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData); !s) Say(s.error().Text());
    Say(fmt::format("parent -> agent: heartbeat event (1) ({} bytes)\n    {}", hb.size(), harness::HexBytes(hb)));

    Say("parent: waiting for the agent's heartbeat (every 10 s) ...");
    // 15 seconds leave room for one 10 second interval. Frames of other types that arrive
    // meanwhile are read and dropped without being shown.
    auto beat = agent.ReadUntilEvent(harness::kEventHeartbeat, seconds(15));
    if (beat)
      ShowFrame("agent -> parent:", *beat, EventName(beat->eventType));
    else
      Say(fmt::format("parent: no heartbeat: {}", beat.error().Text()));

    if (!caFile.empty()) {
      std::ifstream in(caFile);
      std::ostringstream pem;
      pem << in.rdbuf();
      // Pairs that start with a string become an object, while the inner braces around the PEM
      // text make a one-element array. dump() escapes the line breaks of the PEM text, so it fits
      // in a JSON string.
      nlohmann::json company = {{"Code", "demo"},
                                {"Name", "Demo Company"},
                                {"Domain", domain},
                                {"SoftwarePublicKey", ""},
                                {"SelfSignedCA", {pem.str()}},
                                {"EnableSoftwarePublicKey", false},
                                {"EnableSelfSignedCA", true}};
      if (auto s = agent.SendEvent(harness::kEventCompanyInfo, company.dump()); !s) Say(s.error().Text());
      Say(fmt::format("parent -> agent: company info event (7) trusting the CA in {}", caFile));
      // Events are handled on two tasks: let the trust settle before the session.
      if (!agent.WaitForLogText("save company info", seconds(10))) Say("parent: company info not confirmed");
    }

    // Doubled braces come out as single ones; the three {} take the domain, the device id and the
    // domain again for the cookie. The values go in without JSON escaping, so they must hold no
    // quotes or backslashes.
    std::string session =
        fmt::format(R"({{"Domain":"{}","DeviceId":"{}","Version":"5.2.0","Build":1234,"Logout":false,)"
                    R"("Cookie":[{{"Name":"SESSION","Value":"demo-secret-cookie","Path":"/","Domain":"{}","Expires":0,)"
                    R"("MaxAge":0,"Secure":true,"HttpOnly":true,"SameSite":3}}]}})",
                    domain, deviceId, domain);
    if (auto s = agent.SendEvent(harness::kEventUserToken, session); !s) Say(s.error().Text());
    Say(fmt::format("parent -> agent: user session event (5): {}", session));
    // Confirmation comes from the agent's log file, not from the pipe. The wait ends as soon as
    // the text is there.
    if (agent.WaitForLogText("receive user session from parent process", seconds(10))) {
      Say("parent: the agent logged the session (cookie values blanked)");
    }
    // The sign-in starts a token sync pass; give it a moment to log its outcome.
    (void)agent.WaitForLogText("device token", seconds(10));
  }

  if (quitEvent) {
    if (auto s = agent.SendEvent(harness::kEventParentQuit, harness::kEmptyEventData); !s) Say(s.error().Text());
    Say("parent -> agent: quit event (3)");
  } else {
    if (auto s = agent.Signal(SIGTERM); !s) Say(s.error().Text());
    Say("parent: SIGTERM -> agent");
  }
  // Shows what the agent still sends while it stops, and keeps it from blocking on a full pipe.
  // The loop ends at end of file, on another read error or after 5 seconds without a whole frame;
  // the limit starts anew for each frame.
  for (;;) {
    auto frame = agent.ReadFrame(seconds(5));
    if (!frame) break;
    ShowFrame("agent -> parent:", *frame, EventName(frame->eventType));
  }
  auto status = agent.WaitExit(seconds(30));
  if (!status) {
    Say(fmt::format("parent: agent did not end: {}", status.error().Text()));
    return 1;
  }
  Say(fmt::format("parent: agent ended with {}", status->Describe()));
  // The agent is expected to exit with 1 after the quit event and with 0 after SIGTERM. Death by a
  // signal fails either way, because exited is then false.
  int expected = quitEvent ? 1 : 0;
  ok = ok && status->exited && status->code == expected;

  // Read after the agent has ended, so the texts are complete, and before main returns, because
  // the temporary directory goes away with the agent object.
  Say(fmt::format("\n===== {} =====\n{}", agent.LogFilePath(), agent.LogText()));
  Say(fmt::format("===== {} =====\n{}", agent.CaptureFilePath(), agent.CaptureText()));
  Say(fmt::format("===== standard error it inherited =====\n{}", agent.StderrText()));
  std::string out = agent.StdoutText();
  if (!out.empty()) Say(fmt::format("===== standard output =====\n{}", out));
  Say(ok ? "parent: demo finished as expected" : "parent: demo did NOT go as expected");
  return ok ? 0 : 1;
}
