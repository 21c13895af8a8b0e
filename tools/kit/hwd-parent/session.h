// The scripted session of "run": the stand-ins started first, then the
// steps (from standard input or a script) played against the agent while
// every frame, stand-in line and agent output line is traced as it comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/harness/harness.h"
#include "tools/kit/hwd-parent/command_line.h"
#include "tools/kit/hwd-parent/supervision.h"

namespace tessaryn::hwdparent {

// The help of every step ("hwd-parent help steps", the step "help").
[[nodiscard]] std::string StepsHelp();
// "USAGE: TEXT", the help of one step; nullopt when there is no such step.
[[nodiscard]] std::optional<std::string> StepHelp(std::string_view name);

// One run: owns the stand-ins and the temporary directory, drives the agent
// it is given. One thread.
class Session {
 public:
  explicit Session(RunOptions options) : opt_(std::move(options)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the stand-ins asked for; false, with `why`, when one does not.
  [[nodiscard]] bool StartStandIns(std::string& why);
  // `agent` must outlive the session's Run. `captureStart`: the size of
  // hwd.stderr.log before the agent started (the machine's file holds
  // earlier runs' lines).
  void SetAgent(harness::AgentProcess& agent, std::size_t captureStart) {
    agent_ = &agent;
    captureStart_ = captureSeen_ = captureStart;
  }
  // Plays the steps, then stops an agent that still runs; the exit status of "run".
  [[nodiscard]] int Run();

  // The steps by name, with their help and handler (steps.cpp).
  struct StepTable;

 private:
  using milliseconds = std::chrono::milliseconds;

  // The limit of each wait step.
  [[nodiscard]] milliseconds Limit() const { return milliseconds(opt_.timeoutSeconds * 1000); }
  [[nodiscard]] bool StartMgmtServer(std::string& why);
  [[nodiscard]] bool StartShield(std::string& why);
  // The script's lines, when --script names one; false when it cannot be read.
  [[nodiscard]] bool LoadScript();
  // Stops an agent still running at the end of the steps; false when it would not stop.
  [[nodiscard]] bool StopAtEnd();

  // One step line; false, with `why`, when it failed.
  [[nodiscard]] bool Step(const std::string& line, std::string& why);
  // The steps, each with its argument (the rest of the line, trimmed).
  [[nodiscard]] bool StepHelpOf(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepSay(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepTimeout(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepHeartbeat(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepQuit(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepSignout(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepSession(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepCompany(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepEvent(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepRaw(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepSignal(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepDebug(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepWaitEvent(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepWaitLog(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepWaitExit(const std::string& arg, std::string& why);
  [[nodiscard]] bool StepLogs(const std::string& arg, std::string& why);
  [[nodiscard]] bool ExpectRegistration(const std::string& arg, std::string& why);
  [[nodiscard]] bool ExpectRequest(const std::string& arg, std::string& why);

  // Sends `data` (JSON text or @FILE) as `event`.
  [[nodiscard]] bool SendData(std::uint16_t event, const std::string& data, std::string& why);
  [[nodiscard]] bool Send(std::uint16_t event, const std::string& json, std::string& why);
  // Runs the loop until done() is true or the wait limit passes; prints all that arrives.
  bool Pump(const std::function<bool()>& done, milliseconds limit);
  void PollOnce(int timeoutMs, bool watchStdin);
  void OnAgentReadable();
  void OnMgmtLine(const std::string& line);
  void OnShieldLine(const std::string& line);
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

}  // namespace tessaryn::hwdparent
