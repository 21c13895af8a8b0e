/*
 * Holds the help texts and turns the arguments of "run" into a RunOptions. The parsing is driven
 * by a table: each row pairs an option's spelling with a small function that writes the fields,
 * while the loop only decides whether the next argument belongs to it. Errors go through
 * UsageError, which prints the complaint with a pointer to the command's help and gives back 2.
 * The parser turns that into nullopt, so its caller has to supply the exit status itself.
 */
#include "tools/kit/hwd-parent/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "tools/kit/hwd-parent/trace.h"

namespace tessaryn::hwdparent {
namespace {

// A raw string: line breaks and indentation are printed as they stand here. Quotes and brackets
// need no escape, but a closing bracket directly followed by a double quote would end the text.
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

// Nothing ties this text to the parser: a new row in kRunOptions has to be described here by hand.
// The defaults it names (30 seconds, demo-device-0001) repeat the initial values in RunOptions and
// must change with them. Statuses 130 and 143 are 128 plus the signal number, 2 for SIGINT and 15
// for SIGTERM.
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

// The defaults named here, sequence number 1 and type json, are the initial values of the locals
// in CmdFrame.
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

// The answers repeat kMgmtAnswers and the file names repeat the list in certificates.cpp, so a
// change there needs one here. Scripts rely on the promise about the PORT line: a line that
// CmdMgmtServer prints must not start with that word.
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

// These options are not parsed in this program. CmdShield hands them unchanged to shield-peer, so
// this text has to follow what that program accepts.
constexpr std::string_view kShieldHelp =
    R"(usage: hwd-parent shield [--listen ADDR] [--fail MESSAGE | --stall] [--records FILE]

Runs the stand-in shield agent: serves the gRPC call RegisterAppContext on
ADDR (default 127.0.0.1:31056, where the agent calls) and prints each call,
device token masked, each CA by its SHA-256 fingerprint. --fail answers
every call with success=false and MESSAGE; --stall never answers; --records
appends each call to FILE as one JSON object a line. Runs until Ctrl-C or
SIGTERM.
)";

// The answers --mgmt-answer offers (mgmt_server.py's scenarios).
constexpr std::string_view kMgmtAnswers[] = {"ok",   "status401", "status500", "code1",   "textplain",
                                             "html", "slow",      "stall",     "bigknown"};

// One option of "run": `apply` takes its value (the next argument) when
// `needs` is set, and returns false when the value is wrong; `needs` is then
// the usage error.
struct RunOption {
  // Compared as a whole, dashes included. "--timeout 5" therefore matches as two arguments, while
  // "--timeout=5" finds no row and ends as an unknown argument.
  std::string_view name;
  std::string_view needs;  // empty: a flag without a value
  // A plain function pointer, which lets the table be a compile-time constant. The lambdas below
  // can convert to it only as long as they capture nothing.
  bool (*apply)(RunOptions& opt, const std::string& value);
};

constexpr RunOption kRunOptions[] = {
    {"--script", "--script needs a file",
     [](RunOptions& o, const std::string& v) {
       o.script = v;
       return true;
     }},
    {"--bytes", "",
     [](RunOptions& o, const std::string&) {
       o.bytes = true;
       return true;
     }},
    {"--json", "",
     [](RunOptions& o, const std::string&) {
       o.jsonTrace = true;
       return true;
     }},
    {"--mgmt-answer", "--mgmt-answer needs one of ok, status401, status500, code1, textplain, slow, stall, bigknown",
     [](RunOptions& o, const std::string& v) {
       // The fields are written before the name is checked. That leaves no half-set result, since
       // a false return makes the parser drop the whole RunOptions.
       o.mgmtAnswer = v;
       o.mgmtServer = true;
       return IsMgmtAnswer(v);
     }},
    {"--shield-fail", "--shield-fail needs the message of the refusal",
     [](RunOptions& o, const std::string& v) {
       // Even an empty message makes the optional hold a value, so the refusal is asked for by
       // giving the option, not by the length of its text.
       o.shieldFail = v;
       o.shield = true;
       return true;
     }},
    {"--shield-hang", "",
     [](RunOptions& o, const std::string&) {
       o.shieldHang = true;
       o.shield = true;
       return true;
     }},
    {"--private-opt", "",
     [](RunOptions& o, const std::string&) {
       o.privateOpt = true;
       return true;
     }},
    {"--mgmt-server", "",
     [](RunOptions& o, const std::string&) {
       o.mgmtServer = true;
       return true;
     }},
    {"--shield", "",
     [](RunOptions& o, const std::string&) {
       o.shield = true;
       return true;
     }},
    {"--keep-going", "",
     [](RunOptions& o, const std::string&) {
       o.keepGoing = true;
       return true;
     }},
    {"--timeout", "--timeout needs a number of seconds",
     [](RunOptions& o, const std::string& v) {
       // atoi gives 0 for text that does not begin with a number, so "abc" is refused by the same
       // test that refuses "0" and "-5".
       o.timeoutSeconds = std::atoi(v.c_str());
       return o.timeoutSeconds > 0;
     }},
    {"--domain", "--domain needs HOST[:PORT]",
     [](RunOptions& o, const std::string& v) {
       o.domain = v;
       return true;
     }},
    {"--device-id", "--device-id needs an id",
     [](RunOptions& o, const std::string& v) {
       o.deviceId = v;
       return true;
     }},
};

// A usage error of "run"; the parse's result for a wrong command line.
std::nullopt_t RunUsageError(std::string_view text) {
  // The 2 that UsageError returns is dropped here; CmdRun returns its own 2 when it sees nullopt.
  UsageError(text, "run");
  return std::nullopt;
}

// The pointer leads into the constant table and stays valid for the whole run. A null result is no
// error yet: the argument may still be the agent's path.
const RunOption* FindRunOption(std::string_view name) {
  for (const auto& o : kRunOptions)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

std::string_view MainHelp() { return kMainHelp; }

// The views refer to string constants, so callers may keep them. CmdHelp relies on the empty
// result for an unknown name to go on and try the steps.
std::string_view HelpText(std::string_view command) {
  if (command == "run") return kRunHelp;
  if (command == "frame") return kFrameHelp;
  if (command == "decode") return kDecodeHelp;
  if (command == "mgmt-server") return kMgmtHelp;
  if (command == "shield") return kShieldHelp;
  return {};
}

// Position does not matter: an "-h" standing where an option's value belongs counts too. Commands
// call this before they parse, so help is shown even when the rest of the line is wrong.
bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// With "needs exactly one FILE" and "decode" the complaint reads "needs exactly one FILE (see:
// hwd-parent decode --help)". Returning the status lets a command complain and leave in one
// statement.
int UsageError(std::string_view text, std::string_view command) {
  Complain(fmt::format("{} (see: hwd-parent {} --help)", text, command));
  return 2;
}

// An exact, case-sensitive match; the empty string is not an answer.
bool IsMgmtAnswer(std::string_view answer) {
  return std::find(std::begin(kMgmtAnswers), std::end(kMgmtAnswers), answer) != std::end(kMgmtAnswers);
}

// The arguments start after the command's name, hence index 0. For "--timeout 5 /tmp/agent" the
// first pass finds the option and moves i on to take "5", so the next pass sees the path, which
// matches no row and becomes the agent.
std::optional<RunOptions> ParseRunOptions(int argc, char** argv) {
  RunOptions opt;
  bool agentGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (const RunOption* o = FindRunOption(a)) {
      std::string value;
      if (!o->needs.empty()) {
        // Tells a missing value from a wrong one only by where it stops; both print the row's own
        // text.
        if (i + 1 >= argc) return RunUsageError(o->needs);
        // The value is taken whatever it looks like, so "--shield-fail --json" uses "--json" as
        // the message and does not switch on JSON output.
        value = argv[++i];
      }
      if (!o->apply(opt, value)) return RunUsageError(o->needs);
    } else if (!a.starts_with("-") && !agentGiven) {
      // Only the first argument without a dash can be the agent. A second one falls to the branch
      // below, which catches stray words as well as misspelt options.
      opt.agent = a;
      agentGiven = true;
    } else {
      return RunUsageError(fmt::format("unknown argument \"{}\"", a));
    }
  }
  // Checked after the loop so that the order of the two options does not matter. The test asks
  // whether a message was given, so an empty one conflicts as well.
  if (opt.shieldFail && opt.shieldHang) return RunUsageError("--shield-fail and --shield-hang exclude each other");
  return opt;
}

}  // namespace tessaryn::hwdparent
