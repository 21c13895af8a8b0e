// The health check's judgements against temporary directories, fixture logs,
// a /proc of our own and loopback sockets.
#include "pkg/check/check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logformat/testing/testutil.h"

namespace tessaryn::check {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uid_t kNobody = 65534;

using logformat::testing::TempDir;

void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A log line as the agent's formatter writes it.
std::string Line(std::string_view level, std::string_view fields, std::string_view message) {
  return fmt::format("2026-12-16T14:57:01+01:00 [{}] {}{}\n", level, fields, message);
}
std::string Registered(std::string_view stamp = "2026-12-16T15:07:01Z") {
  return fmt::format("{} [INFO] [DEVICE_TOKEN] device token registered\n", stamp);
}
std::string NotRegistered(std::string_view error, std::string_view stamp = "2026-12-16T15:17:01Z") {
  return fmt::format("{} [INFO] [{}] [DEVICE_TOKEN] device token not registered\n", stamp, error);
}
std::string Started(std::string_view version, pid_t pid) {
  return Line("INFO", "[DEFAULT] ", fmt::format("agent started: version {}, process id {}", version, pid));
}

TEST(CheckTest, LogDirectoryOwnerModeKindAndSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners are set as root";
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    std::uint64_t minFree;
    bool ok;
    std::vector<std::string> inDetail;
    const char* inFix;
  };
  const auto dir = [](mode_t mode) {
    return [mode](const fs::path& d) {
      fs::create_directory(d);
      ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"root's alone", dir(0755), 1, true, {"owner root:root, mode 0755", " free"}, ""},
      {"missing", [](const fs::path&) {}, 1, false, {"is missing"}, "install -d -o root -g root -m 0755 "},
      {"a link",
       [&](const fs::path& d) { fs::create_directory_symlink(tmp.Path(), d); },
       1,
       false,
       {"is a symbolic link, not a directory"},
       "remove it"},
      {"a file", [](const fs::path& d) { Write(d, "x"); }, 1, false, {"is a file, not a directory"}, "remove it"},
      {"writable by the group", dir(0775), 1, false, {"mode 0775 lets others write in it"}, "chmod go-w "},
      {"writable by all", dir(01777), 1, false, {"mode 1777 lets others write in it"}, "chmod go-w "},
      {"another owner",
       [&](const fs::path& d) {
         dir(0755)(d);
         ASSERT_EQ(::chown(d.c_str(), kNobody, 0), 0);
       },
       1,
       false,
       {"not root"},
       "chown root:root "},
      {"too little space",
       dir(0755),
       std::numeric_limits<std::uint64_t>::max(),
       false,
       {"the log needs"},
       "free space on the file system of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fs::path(tmp.Path()) / c.name;
    c.prepare(d);
    const Item item = CheckLogDir(d.string(), c.minFree);
    EXPECT_EQ(item.key, "log_dir");
    EXPECT_EQ(item.ok, c.ok) << item.detail;
    EXPECT_THAT(item.detail, StartsWith(d.string()));
    for (const std::string& want : c.inDetail) EXPECT_THAT(item.detail, HasSubstr(want));
    EXPECT_THAT(item.fix, HasSubstr(c.inFix));
    if (c.ok) {
      EXPECT_EQ(item.fix, "");
    }
    EXPECT_EQ(item.facts["path"], d.string());
  }
}

TEST(CheckTest, ModuleJudgedAsTheAgentJudgesIt) {
  TempDir tmp;
  const fs::path module = fs::path(tmp.Path()) / "tessaryn-hwd-remote.so";

  EXPECT_THAT(CheckModule(module.string()).detail, HasSubstr("no such file or directory"));

  fs::copy_file(TESSARYN_REMOTE_MODULE, module);
  ASSERT_EQ(::chmod(module.c_str(), 0644), 0);
  const Item good = CheckModule(module.string());
  if (::geteuid() == 0) {
    EXPECT_TRUE(good.ok) << good.detail;
    EXPECT_THAT(good.detail, HasSubstr("owner root:root, mode 0644"));
  }
  EXPECT_EQ(good.facts["path"], module.string());

  ASSERT_EQ(::chmod(module.c_str(), 0664), 0);
  const Item writable = CheckModule(module.string());
  EXPECT_FALSE(writable.ok);
  EXPECT_THAT(writable.detail, HasSubstr(module.string() + ": writable by others than its owner (mode 0664"));
  EXPECT_THAT(writable.fix, HasSubstr("apt-get install --reinstall tessaryn-hwd"));
}

// A loopback TCP socket on a free port: listening, or only bound so that a
// connect is refused and no other test takes the port meanwhile.
class Port {
 public:
  explicit Port(bool listening, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  [[nodiscard]] std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CheckTest, ShieldListensOrNot) {
  const Port listening(true);
  const Port refusing(false);
  struct Case {
    const char* name;
    std::string address;
    bool ok;
    const char* inDetail;  // after the address
    const char* inFix;
  };
  const Case cases[] = {
      {"listening", listening.Address(), true, " listens", ""},
      {"nothing listens", refusing.Address(), false, " does not listen: connection refused", "start the shield agent"},
      {"not an address", "localhost:31056", false, " is not an IPv4 address and port", "127.0.0.1:31056"},
      {"no port", "127.0.0.1", false, " is not an IPv4 address and port", "127.0.0.1:31056"},
      {"port 0", "127.0.0.1:0", false, " is not an IPv4 address and port", "127.0.0.1:31056"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = CheckShield(c.address, std::chrono::seconds(10));
    EXPECT_EQ(item.ok, c.ok) << item.detail;
    EXPECT_EQ(item.detail, c.address + c.inDetail);
    EXPECT_EQ(item.facts["address"], c.address);
    EXPECT_THAT(item.fix, HasSubstr(c.inFix));
  }
}

TEST(CheckTest, LastPassFromTheLog) {
  const std::string big(100 * 1024, 'e');
  struct Case {
    const char* name;
    std::string log;                 // hwd.log
    std::vector<std::string> older;  // rotated files, "<name>=<content>"
    bool ok;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"registered", Started("1.0", 7) + Registered(), {}, true, "device token registered at 2026-12-16T15:07:01Z"},
      {"failed",
       Registered() + NotRegistered("failed to fetch device token: timeout"),
       {},
       false,
       "device token not registered at 2026-12-16T15:17:01Z: failed to fetch device token: timeout"},
      {"failed then registered",
       NotRegistered("x") + Registered("2026-12-16T15:27:01Z"),
       {},
       true,
       "device token registered at 2026-12-16T15:27:01Z"},
      {"failed without an error field",
       "2026-12-16T15:17:01Z [WARN] [DEVICE_TOKEN] device token not registered\n",
       {},
       false,
       "device token not registered at 2026-12-16T15:17:01Z: not given"},
      {"no pass",
       Started("1.0", 7) + Line("INFO", "[DEFAULT] ", "confined: seccomp"),
       {},
       false,
       "no pass recorded in <dir>/hwd.log"},
      {"no log", "", {}, false, "no pass recorded in <dir>/hwd.log"},
      {"rotated: the newest rotated file has the last pass",
       Started("1.0", 7),
       {"hwd-2026-12-01T10-00-00.000.log=" + Registered("2026-12-01T09:00:00Z"),
        "hwd-2026-12-02T10-00-00.000.log=" + NotRegistered("refused", "2026-12-02T09:00:00Z"),
        "hwd-2026-12-02T10-00-00.000.log.old=" + Registered("2026-12-02T09:30:00Z"),
        "hwd-2026-12-02T10-00-00.00\x7f.log=" + Registered("2026-12-02T09:30:00Z"),
        "hwd-9999-99-99T99-99-99.999-x.log=" + Registered("2026-12-02T09:30:00Z")},
       false,
       "device token not registered at 2026-12-02T09:00:00Z: refused"},
      {"rotated: hwd.log first",
       Registered("2026-12-03T09:00:00Z"),
       {"hwd-2026-12-02T10-00-00.000.log=" + NotRegistered("refused")},
       true,
       "device token registered at 2026-12-03T09:00:00Z"},
      {"oversized error: cut",
       NotRegistered(big),
       {},
       false,
       fmt::format("device token not registered at 2026-12-16T15:17:01Z: {} [cut, {} bytes in all]",
                   big.substr(0, 4096), big.size())},
      {"oversized line after the pass",
       Registered() + std::string(300 * 1024, 'g') + "\n",
       {},
       true,
       "device token registered at 2026-12-16T15:07:01Z"},
      {"a line longer than the window hides what came before it",
       Registered() + std::string(2 << 20, 'g') + "\n",
       {},
       false,
       "no pass recorded in <dir>/hwd.log"},
      {"unfinished last line",
       NotRegistered("disk full") + "2026-12-16T15:27:01Z [INFO] [DEVICE_TOKEN] device token",
       {},
       false,
       "device token not registered at 2026-12-16T15:17:01Z: disk full"},
      {"control bytes escaped, the log's escapes kept",
       NotRegistered("bad \x1b[31mred\\n\xff"),
       {},
       false,
       "device token not registered at 2026-12-16T15:17:01Z: bad \\x1b[31mred\\n\\xff"},
      {"garbage",
       std::string("device token registered\n[INFO] [DEVICE_TOKEN] device token registered\n") +
           "2026-12-16T15:07:01 [INFO] [DEVICE_TOKEN] device token registered\n" +
           "2026-12-16T15:07:01Z [INFO] [DEVICE_TOKEN] device token registered \n" +
           "2026-12-16T15:07:01Z [info] [DEVICE_TOKEN] device token registered\n" +
           "2026-12-16T15:07:01Z [INFO] [IPC] device token registered\n" + std::string("\0\1\2\n", 4),
       {},
       false,
       "no pass recorded in <dir>/hwd.log"},
      {"another module's text that ends like an outcome",
       NotRegistered("x", "2026-12-16T15:00:00Z") +
           "2026-12-16T15:17:01Z [ERRO] [API] error status code: 500, body: q] [DEVICE_TOKEN] device token not "
           "registered\n" +
           "2026-12-16T15:17:02Z [ERRO] [e] [API] body: q] [DEVICE_TOKEN] device token not registered\n",
       {},
       false,
       "device token not registered at 2026-12-16T15:00:00Z: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (!c.log.empty()) Write(fs::path(tmp.Path()) / "hwd.log", c.log);
    for (const std::string& older : c.older) {
      const std::size_t eq = older.find('=');
      Write(fs::path(tmp.Path()) / older.substr(0, eq), older.substr(eq + 1));
    }
    LogHistory log(tmp.Path(), kTailBytes);
    const Item item = CheckLastPass(tmp.Path(), log);
    EXPECT_EQ(item.key, "last_pass");
    EXPECT_EQ(item.ok, c.ok);
    std::string want = c.detail;
    if (const std::size_t at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, tmp.Path());
    EXPECT_EQ(item.detail, want);
    EXPECT_EQ(item.facts["registered"].is_null(), want.starts_with("no pass"));
    if (!c.ok) {
      EXPECT_FALSE(item.fix.empty());
    }
  }
}

TEST(CheckTest, UnreadableLogIsReportedNotFollowed) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    const char* inDetail;
  };
  const Case cases[] = {
      {"a link",
       [](const fs::path& d) {
         Write(d / "elsewhere.log", Registered());
         fs::create_symlink(d / "elsewhere.log", d / "hwd.log");
       },
       "too many levels of symbolic links"},
      {"a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "hwd.log").c_str(), 0644), 0); },
       "not a regular file"},
      {"a directory", [](const fs::path& d) { fs::create_directory(d / "hwd.log"); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fs::path(tmp.Path()) / c.name;
    fs::create_directory(d);
    c.prepare(d);
    LogHistory log(d.string(), kTailBytes);
    const Item item = CheckLastPass(d.string(), log);
    EXPECT_FALSE(item.ok);
    EXPECT_THAT(item.detail, StartsWith("the log cannot be read: open " + (d / "hwd.log").string()));
    EXPECT_THAT(item.detail, HasSubstr(c.inDetail));
  }
}

// A /proc of our own: uptime, and per process its name, its stat line and,
// when given, its executable.
class FakeProc {
 public:
  FakeProc() { Write(Root() / "uptime", "100000.75 190000.00\n"); }
  [[nodiscard]] fs::path Root() const { return tmp_.Path(); }

  // A process started `upSeconds` ago (by the uptime above).
  void Add(pid_t pid, std::string_view comm, pid_t ppid, long upSeconds, const std::string& exe = "") const {
    const fs::path dir = Root() / std::to_string(pid);
    fs::create_directory(dir);
    Write(dir / "comm", fmt::format("{}\n", comm));
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Fields 3 to 22: state, ppid, 16 fields, then starttime (field 22).
    Write(dir / "stat", fmt::format("{} ({}) S {} 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 {} 100 200\n", pid, comm,
                                    ppid, (100000 - upSeconds) * ticks));
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }

 private:
  TempDir tmp_;
};

TEST(CheckTest, RunningAgentsFromProc) {
  constexpr const char* kBinary = "/opt/Tessaryn/bin/tessaryn-hwd";
  struct Case {
    const char* name;
    std::function<void(const FakeProc&)> procs;
    std::string log;
    bool ok;
    std::string detail;
    std::vector<pid_t> pids;
  };
  const std::vector<Case> cases = {
      {"none", [](const FakeProc& p) { p.Add(10, "bash", 1, 5); }, "", false, "no agent runs", {}},
      {"one, with its start line",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 3 * 3600 + 120); },
       Started("9.9.9_old", 100) + Started("2.0.13_x_y", 100) + Started("1.0", 101),
       true,
       "process 100, up 3 h 2 min, version 2.0.13_x_y",
       {100}},
      {"one, no start line for its id",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 30); },
       Started("2.0.13_x_y", 1000),
       true,
       "process 100, up 30 s, version unknown (no start line for it in hwd.log)",
       {100}},
      {"found by its executable; its facts child and this check are not agents",
       [&](const FakeProc& p) {
         p.Add(200, "other-name", 1, 90, kBinary);
         p.Add(201, "tessaryn-hwd", 200, 89);
         p.Add(300, "tessaryn-hwd", 1, 1);  // this process
         p.Add(400, "tessaryn-hwd-x", 1, 1);
         p.Add(500, "bash", 1, 1, std::string(kBinary) + "-old");
       },
       Started("2.0.13_x_y", 200),
       true,
       "process 200, up 1 min, version 2.0.13_x_y",
       {200}},
      {"its pass launcher and a pass process are not agents",
       [&](const FakeProc& p) {
         p.Add(200, "tessaryn-hwd", 1, 90, kBinary);
         p.Add(201, "hwd-launcher", 200, 90, kBinary);
         p.Add(202, "hwd-pass", 201, 1, kBinary);
       },
       Started("2.0.13_x_y", 200),
       true,
       "process 200, up 1 min, version 2.0.13_x_y",
       {200}},
      {"a replaced binary",
       [&](const FakeProc& p) { p.Add(200, "x", 1, 90, std::string(kBinary) + " (deleted)"); },
       "",
       true,
       "process 200, up 1 min, version unknown (no start line for it in hwd.log)",
       {200}},
      {"another version runs",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 30); },
       Started("2.0.12_\x1b_y", 100),
       false,
       "process 100, up 30 s, version 2.0.12_\\x1b_y; process 100 runs 2.0.12_\\x1b_y, this installation is "
       "2.0.13_x_y",
       {100}},
      // The fields are counted after the name's last parenthesis.
      {"a name with parentheses and spaces",
       [&](const FakeProc& p) { p.Add(100, "x) S 1 1 (y", 50, 30, kBinary); },
       "",
       true,
       "process 100, up 30 s, version unknown (no start line for it in hwd.log)",
       {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    c.procs(proc);
    TempDir logDir;
    Write(fs::path(logDir.Path()) / "hwd.log", c.log);
    Config config;
    config.procRoot = proc.Root().string();
    config.agentBinary = kBinary;
    config.versionText = "2.0.13_x_y";
    config.self = 300;
    LogHistory log(logDir.Path(), kTailBytes);
    const Item item = CheckAgents(config, log);
    EXPECT_EQ(item.ok, c.ok);
    EXPECT_EQ(item.detail, c.detail);
    std::vector<pid_t> pids;
    for (const auto& p : item.facts["processes"]) pids.push_back(p["pid"].get<pid_t>());
    EXPECT_EQ(pids, c.pids);
  }
}

TEST(CheckTest, TextAndJsonOutput) {
  Report report;
  Item good;
  good.key = "shield";
  good.title = "shield agent";
  good.ok = true;
  good.detail = "127.0.0.1:1 listens";
  good.facts["address"] = "127.0.0.1:1";
  Item bad;
  bad.key = "log_dir";
  bad.title = "log directory";
  bad.detail = "/x is missing";
  bad.fix = "make it";
  // A path given on the command line need not be UTF-8.
  bad.facts["path"] = "/x\xff";
  report.items = {good, bad};
  EXPECT_EQ(Text(report),
            "ok       shield agent: 127.0.0.1:1 listens\nproblem  log directory: /x is missing; to do: make it\n");
  EXPECT_FALSE(report.Healthy());
  const std::string json = Json(report);
  ASSERT_THAT(json, ::testing::EndsWith("}\n"));
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["healthy"], false);
  EXPECT_EQ(
      parsed["shield"],
      (nlohmann::json{{"status", "ok"}, {"detail", "127.0.0.1:1 listens"}, {"fix", ""}, {"address", "127.0.0.1:1"}}));
  EXPECT_EQ(parsed["log_dir"]["status"], "problem");
  EXPECT_EQ(parsed["log_dir"]["fix"], "make it");
  EXPECT_EQ(parsed["log_dir"]["path"], "/x\xEF\xBF\xBD");
  EXPECT_THAT(json, Not(HasSubstr("\n{")));  // one object on one line
}

}  // namespace
}  // namespace tessaryn::check
