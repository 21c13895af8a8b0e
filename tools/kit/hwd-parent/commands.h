// hwd-parent's commands; each takes the arguments after its name and
// returns the process's exit status.
#pragma once

namespace tessaryn::hwdparent {

int CmdRun(int argc, char** argv);
int CmdFrame(int argc, char** argv);
int CmdDecode(int argc, char** argv);
int CmdMgmtServer(int argc, char** argv);
int CmdShield(int argc, char** argv);
int CmdHelp(int argc, char** argv);

}  // namespace tessaryn::hwdparent
