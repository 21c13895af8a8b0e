// hwd-parent: a stand-in for the Tessaryn client, the parent of tessaryn-hwd.
// It starts the agent with its pipe pair (descriptors 3 and 4), sends it any
// event, prints every frame that passes either way, and can run the stand-ins
// of the management server and the shield agent beside it. See
// tools/kit/README.md for an example session; "hwd-parent help" for commands.
//
// Files by concern: command_line (help, options of "run"), commands (one
// function a command), session and steps (the scripted session of "run"),
// supervision (the agent, the stand-ins, the kit's programs), certificates
// (the stand-in management server's), trace (what is printed), input (what
// the user hands in).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/kit/hwd-parent/command_line.h"
#include "tools/kit/hwd-parent/commands.h"
#include "tools/kit/hwd-parent/supervision.h"
#include "tools/kit/hwd-parent/trace.h"

namespace {

using namespace tessaryn::hwdparent;

struct Command {
  std::string_view name;
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"run", CmdRun},       {"frame", CmdFrame}, {"decode", CmdDecode}, {"mgmt-server", CmdMgmtServer},
    {"shield", CmdShield}, {"help", CmdHelp},   {"--help", CmdHelp},   {"-h", CmdHelp},
};

int NoCommand() {
  std::fputs(MainHelp().data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  InstallInterruptHandlers();
  if (argc < 2) return NoCommand();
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
      SetKitDir(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  if (args.empty()) return NoCommand();
  args.push_back(nullptr);
  const std::string_view name = args[0];
  for (const auto& command : kCommands) {
    if (command.name == name) return command.run(static_cast<int>(args.size()) - 2, args.data() + 1);
  }
  Complain(fmt::format("no command \"{}\"; hwd-parent help lists them", name));
  return 2;
}
