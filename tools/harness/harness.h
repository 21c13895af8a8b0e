// Test harness that plays the parent of the real tessaryn-hwd binary: it
// starts the agent with a pipe pair on descriptors 3 (agent reads) and 4
// (agent writes), inside a private mount namespace whose /opt is a fresh
// temporary directory, talks the frame format on the pipes, and reads the
// agent's log files from the temporary directory. The machine's /opt is never
// touched.
//
// Frames are built and decoded by the link's test codec
// (lib/ipc/testing/frame.h), which is written from the wire format alone and
// shares no code with the agent's own link library, so each checks the other.
//
// Typical use in a GoogleTest case:
//
//   auto agent = harness::AgentProcess::Start({.binary = TESSARYN_HWD_BINARY});
//   if (!agent && harness::NamespacesUnavailable(agent.error())) GTEST_SKIP() << agent.error().Text();
//   ASSERT_TRUE(agent) << agent.error().Text();
//   auto start = (*agent)->ReadFrame(std::chrono::seconds(30));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/ipc/testing/frame.h"

namespace tessaryn::harness {

// The frame codec, under the harness's names.
using ipc::testing::DecodeFrame;
using ipc::testing::DescribeFrame;
using ipc::testing::EncodeFrame;
using ipc::testing::Frame;
using ipc::testing::HexBytes;
using ipc::testing::kDataTypeJson;
using ipc::testing::kDataTypeProtobuf;
using ipc::testing::kEventHeaderSize;
using ipc::testing::kFrameHeadersSize;
using ipc::testing::kFrameVersion;
using ipc::testing::kMessageHeaderSize;

// Event numbers as seen from the parent.
inline constexpr std::uint16_t kEventHeartbeat = 1;    // both directions
inline constexpr std::uint16_t kEventChildStart = 2;   // agent -> parent
inline constexpr std::uint16_t kEventParentQuit = 3;   // parent -> agent
inline constexpr std::uint16_t kEventChildQuit = 4;    // agent -> parent
inline constexpr std::uint16_t kEventUserToken = 5;    // parent -> agent
inline constexpr std::uint16_t kEventCompanyInfo = 7;  // parent -> agent

// The JSON text of an event without data.
inline constexpr std::string_view kEmptyEventData = R"({"Placeholder":0})";

// Where the agent keeps its files, inside its namespace.
inline constexpr std::string_view kAgentLogDir = "/opt/Tessaryn/logs";
inline constexpr std::string_view kLogFileName = "hwd.log";
inline constexpr std::string_view kCaptureFileName = "hwd.stderr.log";

// Returned (possibly wrapped) by Start when this machine does not allow a
// private mount namespace; tests skip on it.
[[nodiscard]] const errs::Error& ErrNamespacesUnavailable();
// Returned (possibly wrapped) by ReadFrame when nothing arrived in time.
[[nodiscard]] const errs::Error& ErrTimeout();

[[nodiscard]] bool NamespacesUnavailable(const errs::Error& err);

// The whole content of a regular file, read without following a link and
// without waiting on a FIFO (the harness runs as root over directories the
// agent's world may have changed); "" for anything else or when it cannot
// be read.
[[nodiscard]] std::string ReadRegularFile(const std::string& path);

// How the agent ended.
struct ExitStatus {
  bool exited = false;    // ended by exit/_exit
  int code = -1;          // exit status when exited
  bool signaled = false;  // ended by a signal
  int signal = 0;         // the signal when signaled

  [[nodiscard]] std::string Describe() const;  // "exit status 0", "signal 9"
};

struct Options {
  std::string binary;                 // path of tessaryn-hwd
  std::vector<std::string> args;      // arguments after argv[0]
  bool passFd3 = true;                // give the agent the read end of parent->agent on fd 3
  bool passFd4 = true;                // give the agent the write end of agent->parent on fd 4
  bool createLogDir = true;           // false: /opt/Tessaryn/logs does not exist for the agent
  std::vector<std::string> extraEnv;  // "NAME=value" added to (or replacing in) the environment
  // Run the agent under an intermediate process that exits on
  // ReleaseIntermediate(). The calling process should be a child
  // sub-reaper (prctl PR_SET_CHILD_SUBREAPER) so it inherits the agent and
  // can still wait for it.
  bool viaIntermediate = false;
  // false: the agent runs in this process's mount namespace and sees the
  // machine's own /opt (createLogDir is then ignored); for an installed agent.
  bool privateOpt = true;
  // With privateOpt: directories bound into the private /opt, each
  // {source as seen here, target under /opt}, so an agent installed in
  // /opt/Tessaryn/bin with its module in /opt/Tessaryn/lib still runs.
  std::vector<std::pair<std::string, std::string>> optBinds;
  // The world a careless parent or administrator leaves behind:
  std::vector<int> blockedSignals;  // blocked in the agent's inherited signal mask
  bool ignoreSigchld = false;       // SIGCHLD ignored at exec
  std::string hostName;             // set in a private UTS namespace when not empty
  std::string logDirTmpfsSize;      // when not empty, the log directory is a tmpfs of this size ("256k")
  // Runs on the log directory (as seen from here) before the agent starts;
  // not with logDirTmpfsSize, whose files only the agent's namespace sees.
  std::function<void(const std::string& logDir)> prepareLogDir;
};

// A running agent and the parent's side of its world. Not thread-safe: one
// test thread drives it. The destructor kills whatever still runs (SIGKILL),
// reaps it and removes the temporary directory.
class AgentProcess {
 public:
  [[nodiscard]] static errs::Result<std::unique_ptr<AgentProcess>> Start(const Options& options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The parent's read end of the agent's descriptor 4, for poll(); -1 once
  // closed. ReadFrame stays the only reader.
  [[nodiscard]] int FromAgentFd() const { return fromAgentFd_; }
  // The directory that the agent sees as /opt/Tessaryn/logs.
  // The directory that the agent sees as /opt/Tessaryn/logs (through
  // /proc/<pid>/root while the agent runs on a log directory tmpfs).
  [[nodiscard]] std::string LogDir() const;
  [[nodiscard]] std::string LogFilePath() const;      // .../hwd.log
  [[nodiscard]] std::string CaptureFilePath() const;  // .../hwd.stderr.log

  // Writes one JSON event with the next parent sequence number (1, 2, ...).
  [[nodiscard]] errs::Status SendEvent(std::uint16_t eventType, std::string_view json);
  // Writes raw bytes to the agent's descriptor 3.
  [[nodiscard]] errs::Status SendRaw(std::string_view bytes);

  // The next whole frame from the agent's descriptor 4. ErrTimeout() when it
  // does not arrive in time; errs::EOFError() when the agent's end is closed
  // and nothing more is buffered.
  [[nodiscard]] errs::Result<Frame> ReadFrame(std::chrono::milliseconds timeout);
  // Frames read until one of `eventType` arrives (that one included).
  [[nodiscard]] errs::Result<Frame> ReadUntilEvent(std::uint16_t eventType, std::chrono::milliseconds timeout);

  // Waits until the file holds `text`; true when it does.
  [[nodiscard]] bool WaitForLogText(std::string_view text, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool WaitForCaptureText(std::string_view text, std::chrono::milliseconds timeout) const;
  // Whole contents so far ("" when missing).
  [[nodiscard]] std::string LogText() const;
  [[nodiscard]] std::string CaptureText() const;
  [[nodiscard]] std::string StdoutText() const;  // what the agent wrote on descriptor 1
  [[nodiscard]] std::string StderrText() const;  // on the descriptor 2 it inherited

  [[nodiscard]] errs::Status Signal(int sig) const;
  // Closes the parent's ends of both pipes.
  void CloseParentEnds();
  // With Options::viaIntermediate: lets the intermediate process exit.
  [[nodiscard]] errs::Status ReleaseIntermediate();

  // Waits for the agent to end; ErrTimeout() when it is still running.
  [[nodiscard]] errs::Result<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // utime + stime of the agent, in clock ticks, from /proc/<pid>/stat.
  [[nodiscard]] errs::Result<long> CpuTicks() const;
  // Parent process id of the agent, from /proc/<pid>/stat.
  [[nodiscard]] errs::Result<pid_t> AgentParentPid() const;
  // Waits until the agent has handlers installed for all of `signals`
  // (SigCgt in /proc/<pid>/status); true when it has.
  [[nodiscard]] bool WaitForCaughtSignals(std::initializer_list<int> signals, std::chrono::milliseconds timeout) const;

 private:
  AgentProcess() = default;
  [[nodiscard]] bool WaitForText(const std::string& path, std::string_view text,
                                 std::chrono::milliseconds timeout) const;
  void KillAndReap();

  std::string root_;            // temporary directory; root_/opt is the agent's /opt
  bool privateOpt_ = true;      // Options::privateOpt
  bool logDirTmpfs_ = false;    // the log directory is a tmpfs in the agent's namespace
  pid_t pid_ = -1;              // the agent
  pid_t intermediatePid_ = -1;  // with viaIntermediate, until reaped
  bool reaped_ = false;         // pid_ has been waited for
  ExitStatus status_;           // valid once reaped_
  int toAgentFd_ = -1;          // parent's write end (agent's fd 3)
  int fromAgentFd_ = -1;        // parent's read end (agent's fd 4)
  int releaseFd_ = -1;          // closing it lets the intermediate exit
  std::uint64_t nextSequenceNum_ = 1;
  std::string inbound_;  // bytes read from the agent, not yet a whole frame
};

}  // namespace tessaryn::harness
