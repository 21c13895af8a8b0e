// Host facts and ExecShell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"

namespace tessaryn::helper {

// Runs "/bin/bash" "-c" cmdline (posix_spawn, no PATH search, stdin and stderr
// on /dev/null, default signal dispositions, empty signal mask) and returns
// its standard output unchanged. A non-zero exit gives "exit status N"; death
// by a signal gives "signal: <name>".
[[nodiscard]] errs::Result<std::string> ExecShell(const std::string& cmdline);

// The six host facts; an unobtainable one is empty.
struct HostFacts {
  std::string hostName;
  std::string deviceName;  // the host name again
  std::string osPrettyName;
  std::string manufacturer;
  std::string productName;
  std::string serialNumber;
};

// Pure parsers, fed with the pipelines' output.
// Removes every double quote, then every line feed.
[[nodiscard]] std::string ParseOSPrettyName(std::string_view pipelineOutput);
// Applies the DMI lines ("\tManufacturer: Acme") to `facts`.
void ParseDMI(std::string_view pipelineOutput, HostFacts& facts);

// Runs the host name lookup and the two pipelines. Never fails. The process
// must not ignore SIGCHLD meanwhile, or the shells cannot be waited for.
// `progress`, when given, receives the facts gathered so far after each step
// (host name, OS name, DMI).
[[nodiscard]] HostFacts GatherHostFacts(const std::function<void(const HostFacts&)>& progress = {});

// The facts as the gathering child sends them: one message of six texts,
// each cut to kMaxHostFactSize. The reader keeps the last whole message.
[[nodiscard]] std::string EncodeHostFacts(const HostFacts& facts);

// Reads the messages of EncodeHostFacts from a byte stream. Bounded: a
// length over its limit or more than kMaxHostFactsStream bytes in all makes
// the stream broken, and nothing more is taken from it.
class HostFactsDecoder {
 public:
  // Takes the next bytes; false once the stream is broken.
  bool Feed(std::string_view bytes);
  // The last whole message, if any.
  [[nodiscard]] const std::optional<HostFacts>& Latest() const { return latest_; }

 private:
  std::string pending_;  // bytes of a message not yet whole
  std::size_t total_ = 0;
  bool broken_ = false;
  std::optional<HostFacts> latest_;
};

// The child process that gathers the host facts with the rights this
// process gives up after start (running programs, reading the firmware
// tables). It is the leader of its own process group, and that whole group
// (the pipelines with it) is killed when the time limit passes or when this
// process ends, however it ends: nothing ever waits for it, and the kernel
// reaps it (the caller sets SIGCHLD to SA_NOCLDWAIT first).
struct HostFactsChild {
  pid_t pid = -1;
  fd::UniqueFd facts;  // the read end of the child's messages; invalid when no child runs
  std::chrono::steady_clock::time_point deadline;
};

// Forks the gathering child. Call while this process has a single thread.
// When no child can be started the facts stay empty.
[[nodiscard]] HostFactsChild StartHostFactsChild(std::chrono::seconds timeLimit);

// The gathering child started by another process than the one that reads
// its facts (the agent's pass launcher, forked first, so that the agent's
// start does not wait for a second fork): the pipe is made first, the reader
// keeps `reader` (its pid stays -1) and closes `writeEnd` once the forking
// process has it.
struct HostFactsPipe {
  HostFactsChild reader;
  fd::UniqueFd writeEnd;  // invalid when no pipe could be made
};
[[nodiscard]] HostFactsPipe MakeHostFactsPipe(std::chrono::seconds timeLimit);

// Forks the gathering child writing its facts to `writeEnd`, from a process
// that has a single thread and root's rights. The child ends at its time
// limit, with the process that forked it, and when `agent` (the process the
// facts are for) ends. Its pid, or -1 when it could not be started.
[[nodiscard]] pid_t ForkHostFactsChild(int writeEnd, std::chrono::seconds timeLimit, pid_t agent);

// Facts that are still arriving, and a way to stop waiting for them.
struct PendingHostFacts {
  std::shared_future<HostFacts> facts;
  // Makes `facts` ready at once with what has arrived (async-signal-safe,
  // any thread, any number of times).
  std::function<void()> abandon;
};

// Reads the child's messages on a thread of its own (owned by the returned
// future's shared state) until the child closes its end, the deadline
// passes or `abandon` is called; the facts are the last whole message, or
// empty ones.
[[nodiscard]] PendingHostFacts ReadHostFactsFromChild(HostFactsChild child);

}  // namespace tessaryn::helper
