/*
 * Checks the frame codec first and then the process launcher. The codec tests work on byte strings
 * in memory and start no process. The launcher tests put a short /bin/sh script in the agent's
 * place, started through StartShell and START_OR_SKIP except where the exec itself must fail, and
 * skip when Start reports that private mount namespaces are unavailable. Where captured standard
 * output or log text is compared, the test first waits for the script to end, so that the text is
 * complete.
 */
#include "tools/harness/harness.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaryn::harness {
namespace {

using std::chrono::seconds;

// The example frame: event 2 as JSON, sequence number 1, the empty record.
TEST(FrameCodecTest, EncodesTheStartEventExactly) {
  std::string frame = EncodeFrame(1, kDataTypeJson, kEventChildStart, kEmptyEventData);
  // The lengths are given explicitly because the literals hold NUL bytes: without the 8, the first
  // string would stop after \x31. That first byte is the total size, 0x31 = 49, which is 32 bytes
  // of headers plus 17 of JSON.
  std::string expected = std::string("\x31\x00\x00\x00\x08\x00\x01\x00", 8) +
                         std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(8, '\0') +
                         std::string("\x01\x00\x02\x00\x00\x00\x00\x00", 8) + R"({"Placeholder":0})";
  EXPECT_EQ(frame.size(), 49u);
  EXPECT_EQ(HexBytes(frame), HexBytes(expected));
}

TEST(FrameCodecTest, DecodesWhatItEncodes) {
  // Every byte of the sequence number differs and 9999 needs two bytes, so a field read at the
  // wrong offset or width gives another value. The total is 32 header bytes + 3 data bytes = 35.
  std::string frame = EncodeFrame(0x0102030405060708ULL, kDataTypeProtobuf, 9999, "xyz", 77, 1);
  auto decoded = DecodeFrame(frame);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->totalSize, 35u);
  EXPECT_EQ(decoded->headerSize, 8u);
  EXPECT_EQ(decoded->version, 1u);
  EXPECT_EQ(decoded->sequenceNum, 0x0102030405060708ULL);
  EXPECT_EQ(decoded->sequenceNumReply, 77u);
  EXPECT_EQ(decoded->dataType, kDataTypeProtobuf);
  EXPECT_EQ(decoded->eventType, 9999u);
  EXPECT_EQ(decoded->replyRequest, 1u);
  EXPECT_EQ(decoded->data, "xyz");
  EXPECT_EQ(decoded->raw, frame);
}

TEST(FrameCodecTest, DecodeIgnoresReservedBytes) {
  std::string frame = EncodeFrame(1, kDataTypeJson, kEventChildStart, kEmptyEventData);
  // Byte 7 follows the version byte, and bytes 29 to 31 end the headers. The decoder must accept
  // any value there.
  frame[7] = '\x5a';
  frame[29] = frame[30] = frame[31] = '\x7f';
  auto decoded = DecodeFrame(frame);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->eventType, kEventChildStart);
}

TEST(FrameCodecTest, DecodeRefusesMalformedFrames) {
  // 34 bytes: 32 of headers and 2 of data. The cases below cut it to 31 bytes, cut it to 33 while
  // its size field still says 34, or change the low byte of the header size (offset 4) or the
  // version (offset 6).
  std::string good = EncodeFrame(1, kDataTypeJson, 1, "{}");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"shorter than the headers", good.substr(0, 31)},
      {"size field larger than the bytes", good.substr(0, good.size() - 1)},
      {"header size 16",
       [&] {
         auto b = good;
         b[4] = 16;
         return b;
       }()},
      {"version 2",
       [&] {
         auto b = good;
         b[6] = 2;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeFrame(c.bytes));
  }
}

// The launcher, checked with a shell standing in for the agent.
class LaunchTest : public ::testing::Test {
 protected:
  // Overwrites binary and args in the options it is given and keeps the rest. A null result means
  // that either skipped_ holds the reason or a failure has been recorded. The skip itself is left
  // to START_OR_SKIP, because GTEST_SKIP returns from the function it stands in and cannot be used
  // in one that returns a value.
  std::unique_ptr<AgentProcess> StartShell(const std::string& script, Options options = {}) {
    options.binary = "/bin/sh";
    options.args = {"-c", script};
    auto agent = AgentProcess::Start(options);
    if (!agent) {
      if (NamespacesUnavailable(agent.error()))
        skipped_ = agent.error().Text();
      else
        ADD_FAILURE() << agent.error().Text();
      return nullptr;
    }
    return std::move(*agent);
  }
  std::string skipped_;
};

// A macro so that the skip and the assertion return from the test body itself. skipped_ is tested
// first, since the pointer is null in that case too. It expands to several statements and declares
// var, so it cannot be the body of an if without braces.
#define START_OR_SKIP(var, ...)                    \
  auto var = StartShell(__VA_ARGS__);              \
  if (!skipped_.empty()) GTEST_SKIP() << skipped_; \
  ASSERT_NE(var, nullptr)

TEST_F(LaunchTest, PipesSitOnDescriptorsThreeAndFour) {
  START_OR_SKIP(agent, "exec cat <&3 >&4");
  std::string frame = EncodeFrame(5, kDataTypeJson, kEventUserToken, R"({"Domain":"a"})");
  ASSERT_TRUE(agent->SendEvent(kEventUserToken, R"({"Domain":"a"})"));
  auto echoed = agent->ReadFrame(seconds(30));
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(echoed->sequenceNum, 1u);  // the parent's numbering starts at 1
  EXPECT_EQ(echoed->eventType, kEventUserToken);
  EXPECT_EQ(echoed->data, R"({"Domain":"a"})");
  // cat copies until end of file on descriptor 3, so without this close it would not end and
  // WaitExit would time out.
  agent->CloseParentEnds();
  auto status = agent->WaitExit(seconds(30));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->exited && status->code == 0) << status->Describe();
}

TEST_F(LaunchTest, OptIsAPrivateTemporaryDirectory) {
  START_OR_SKIP(agent, "echo inside > /opt/Tessaryn/logs/hwd.log; echo out; echo err >&2");
  auto status = agent->WaitExit(seconds(30));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(agent->LogText(), "inside\n");
  EXPECT_EQ(agent->StdoutText(), "out\n");
  EXPECT_EQ(agent->StderrText(), "err\n");
  // This stat runs in the test's own mount namespace, so the path leads to the machine's /opt and
  // not to the script's.
  struct stat st {};
  EXPECT_NE(::stat("/opt/Tessaryn/logs/hwd.log", &st), 0) << "the machine's /opt was written";
}

// An agent installed under /opt runs in a private /opt that holds its
// directories, bound where they were, and nothing else of the machine's.
TEST_F(LaunchTest, PrivateOptKeepsTheBoundDirectories) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "harness-bind-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // shell starts. The script passes the file to sh, so it needs no execute permission.
  std::ofstream(tmpl + "/tool") << "echo bound";
  Options o;
  o.optBinds = {{tmpl, "/opt/Tessaryn/bin"}};
  START_OR_SKIP(agent, "sh /opt/Tessaryn/bin/tool; ls /opt/Tessaryn", o);
  auto status = agent->WaitExit(seconds(30));
  // Removed after the wait, because the script reads the tool from here, and before the assertion,
  // which would return early and leave the directory behind.
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(agent->StdoutText(), "bound\nbin\nlogs\n");
}

// For an installed agent: no namespace of its own, the machine's log directory.
TEST_F(LaunchTest, WithoutPrivateOptTheAgentSharesThisMountNamespace) {
  Options options;
  options.privateOpt = false;
  START_OR_SKIP(agent, "readlink /proc/self/ns/mnt >&4", options);
  EXPECT_EQ(agent->LogDir(), kAgentLogDir);
  std::error_code ec;
  // The link text names the namespace by its number, so equal texts mean that the script and this
  // test share one.
  auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
  ASSERT_FALSE(ec) << ec.message();
  pollfd pfd{agent->FromAgentFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30'000), 1) << "the read end given for poll() never became readable";
  auto status = agent->WaitExit(seconds(30));
  ASSERT_TRUE(status) << status.error().Text();
  char buf[256] = {};
  // Read directly because the script writes a plain line, not a frame. The pipe keeps the bytes
  // after the writer has ended, and ReadFrame has not been called, so none of them sit in its
  // buffer.
  ssize_t n = ::read(agent->FromAgentFd(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), own.string() + "\n");
}

TEST_F(LaunchTest, OptionsControlDescriptorsAndLogDirectory) {
  struct Case {
    const char* name;
    bool passFd3, passFd4, createLogDir;
    const char* expected;
  } cases[] = {
      {"all given", true, true, true, "3 4 dir\n"},
      {"no fd 3", false, true, true, "- 4 dir\n"},
      {"no fd 4", true, false, true, "3 - dir\n"},
      {"no log dir", true, true, false, "3 4 -\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.passFd3 = c.passFd3;
    o.passFd4 = c.passFd4;
    o.createLogDir = c.createLogDir;
    // Each letter stays "-" unless its check succeeds, so without descriptor 3 the line is "- 4
    // dir". A skip here leaves the whole test, not just this round.
    START_OR_SKIP(agent,
                  "a=-; b=-; d=-; [ -e /dev/fd/3 ] && a=3; [ -e /dev/fd/4 ] && b=4; "
                  "[ -d /opt/Tessaryn/logs ] && d=dir; echo \"$a $b $d\"",
                  o);
    ASSERT_TRUE(agent->WaitExit(seconds(30)));
    EXPECT_EQ(agent->StdoutText(), c.expected);
  }
}

TEST_F(LaunchTest, ReportsSignalsAndTimeouts) {
  // exec makes sleep the process that gets the signal. It also holds descriptor 4 open without
  // writing, so ReadFrame runs into its timeout and not into end of file.
  START_OR_SKIP(agent, "exec sleep 600");
  EXPECT_TRUE(agent->WaitExit(std::chrono::milliseconds(50)).error().Is(ErrTimeout()));
  EXPECT_TRUE(agent->ReadFrame(std::chrono::milliseconds(50)).error().Is(ErrTimeout()));
  ASSERT_TRUE(agent->Signal(SIGTERM));
  auto status = agent->WaitExit(seconds(30));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST_F(LaunchTest, IntermediateHandsTheAgentToTheSubreaper) {
  // Orphans then pass to this process instead of init. Without it the test could not wait for the
  // agent once the intermediate is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Options o;
  o.viaIntermediate = true;
  // The shell blocks in read until "bye" arrives, which keeps it alive for both parent checks.
  START_OR_SKIP(agent, "read line <&3; echo \"$line\"", o);
  auto before = agent->AgentParentPid();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_NE(*before, ::getpid());
  ASSERT_TRUE(agent->ReleaseIntermediate());
  // Asked once, without polling, so ReleaseIntermediate must not return before the agent has its
  // new parent.
  auto after = agent->AgentParentPid();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, ::getpid());
  ASSERT_TRUE(agent->SendRaw("bye\n"));
  auto status = agent->WaitExit(seconds(30));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->exited && status->code == 0) << status->Describe();
  EXPECT_EQ(agent->StdoutText(), "bye\n");
}

TEST_F(LaunchTest, ExecFailureIsReported) {
  Options o;
  o.binary = "/nonexistent/tessaryn-hwd";
  // Calls Start directly because StartShell would replace the binary with /bin/sh. The error must
  // come from Start itself, not from a later exit status.
  auto agent = AgentProcess::Start(o);
  ASSERT_FALSE(agent);
  if (NamespacesUnavailable(agent.error())) GTEST_SKIP() << agent.error().Text();
  EXPECT_THAT(agent.error().Text(), ::testing::HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace tessaryn::harness
