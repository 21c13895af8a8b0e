/*
 * Carries out hwd-parent's commands and turns their outcome into an exit status. "run" stays in
 * this process to drive the agent, whereas "mgmt-server" and "shield" replace the process with
 * another program, so what follows their exec call runs only when it failed. "frame" and "decode"
 * are counterparts: one encodes a frame into a file, the other walks such a file by the size field
 * of each frame. Where a command parses options itself, it finishes that before it starts or
 * writes something.
 */
#include "tools/kit/hwd-parent/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/harness/harness.h"
#include "tools/kit/cafingerprint/cafingerprint.h"
#include "tools/kit/hwd-parent/certificates.h"
#include "tools/kit/hwd-parent/command_line.h"
#include "tools/kit/hwd-parent/input.h"
#include "tools/kit/hwd-parent/session.h"
#include "tools/kit/hwd-parent/supervision.h"
#include "tools/kit/hwd-parent/trace.h"

namespace tessaryn::hwdparent {

int CmdRun(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(HelpText("run"));
  auto opt = ParseRunOptions(argc, argv);
  if (!opt) return 2;
  SetJsonTrace(opt->jsonTrace);
  if (!AgentCanStart(opt->agent, opt->privateOpt)) return 1;

  // The stand-ins start first, so the agent's first token pass can reach them.
  Session session(*opt);
  std::string why;
  if (!session.StartStandIns(why)) {
    Complain(gInterrupted != 0 ? "interrupted while starting the stand-ins" : why);
    return gInterrupted != 0 ? 128 + gInterrupted : 1;
  }
  // Measured before the agent starts; later, its first output would be counted as content of an
  // earlier run. A private log directory is new, so there the count begins at 0.
  const std::size_t captureStart =
      opt->privateOpt ? 0 : FileSize(fmt::format("{}/{}", harness::kAgentLogDir, harness::kCaptureFileName));
  auto agent = StartAgent(opt->agent, opt->privateOpt);
  if (agent == nullptr) return 1;
  // Has to come between the start of the agent and Run, which drives the agent set here.
  session.SetAgent(*agent, captureStart);
  Trace(fmt::format("parent: started {} as pid {}; it reads descriptor 3 and writes descriptor 4", opt->agent,
                    agent->Pid()));
  if (opt->privateOpt) Trace(fmt::format("parent: its /opt/Tessaryn/logs is {} here", agent->LogDir()));
  return session.Run();
}

// The first argument without a dash is the event and the second the data; options may stand
// between them.
int CmdFrame(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(HelpText("frame"));
  std::string out;
  std::string eventArg;
  std::string data = std::string(harness::kEmptyEventData);
  bool dataGiven = false;
  bool append = false;
  std::uint64_t seq = 1;
  std::uint16_t type = harness::kDataTypeJson;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option that lacks its value fails this test and those like it, and ends in the last
    // branch as an unknown argument.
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
      // A lone "-" is accepted as data, although other arguments with a leading dash are not.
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
  // JSON is checked before it is framed, and JsonArgument also resolves @PATH. Opaque data skips
  // the check, so its @PATH is read here and the bytes are framed as they are.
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
  // Opened only once the arguments have proved good, so a wrong command line does not empty an
  // existing file.
  std::ofstream file(out, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  file << bytes;
  // The flush forces out buffered bytes, so that a full disk shows here and not after success was
  // reported.
  if (!file.flush()) {
    Complain(fmt::format("cannot write {}", out));
    return 1;
  }
  Say(fmt::format("wrote {} bytes to {}", bytes.size(), out));
  return 0;
}

int CmdDecode(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(HelpText("decode"));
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
    // The size is stored lowest byte first, so the loop begins at byte 3. Bytes 10 01 00 00 (hex)
    // give 0x110, which is 272.
    for (int i = 3; i >= 0; --i) total = (total << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    // The lower limit also keeps the loop moving, as a size of 0 would never shorten `rest`. The
    // upper one catches a frame cut off at the end of the file.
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
    // Both move together: `offset` is the place in the file where `rest` begins.
    rest.remove_prefix(total);
    offset += total;
  }
  return 0;
}

int CmdMgmtServer(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(HelpText("mgmt-server"));
  std::string dir;
  std::string answer = "ok";
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--answer" && i + 1 < argc && IsMgmtAnswer(argv[i + 1])) {
      answer = argv[++i];
    } else {
      return UsageError(fmt::format("unknown argument \"{}\"", a), "mgmt-server");
    }
  }
  std::string why;
  // Looked up before a directory is made, so a missing program leaves nothing behind.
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
  // The pointers lead into the strings of `args`, which must not change or go away before the exec
  // call.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp("python3", cargs.data());
  Complain(fmt::format("cannot run python3: {} (apt-get install python3)", std::strerror(errno)));
  return 1;
}

int CmdShield(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return SayHelp(HelpText("shield"));
  std::string why;
  std::string peer = KitProgram("shield-peer", why);
  if (peer.empty()) {
    Complain(why);
    return 1;
  }
  std::vector<char*> args = {peer.data()};
  // Passed on unchecked; a wrong option is for shield-peer to report.
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(peer.c_str(), args.data());
  Complain(fmt::format("cannot run {}: {}", peer, std::strerror(errno)));
  return 1;
}

int CmdHelp(int argc, char** argv) {
  if (argc == 0) return SayHelp(MainHelp());
  std::string_view topic = argv[0];
  if (topic == "steps") return SayHelp(StepsHelp());
  // Commands are tried before steps, so a name that is both shows the command's help.
  if (auto text = HelpText(topic); !text.empty()) return SayHelp(text);
  if (auto help = StepHelp(topic)) return Say(*help), 0;
  Complain(fmt::format("no command or step \"{}\"; hwd-parent help lists them", topic));
  return 2;
}

}  // namespace tessaryn::hwdparent
