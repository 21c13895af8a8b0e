// The health check's judgements against temporary directories, fixture logs,
// a /proc of our own and loopback sockets.
#include "pkg/check/check.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logformat/testing/testutil.h"
#include "lib/loglines/loglines.h"
#include "pkg/device_token/token_sync.h"
#include "pkg/jobmng/jobmng.h"
#include "pkg/log/log.h"

namespace tessaryn::check {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The kernel's default overflow uid: a file whose real owner has no mapping in the current user
// namespace shows this owner. The owner cases call it the overflow user.
constexpr uid_t kNobody = 65534;

using logformat::testing::TempDir;

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// when the call returns. Binary mode keeps bytes such as \xff and NUL as given. An existing file
// is replaced, and a failed open goes unreported, so the directory must exist first.
void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A log line as the agent's formatter writes it.
std::string Line(std::string_view level, std::string_view fields, std::string_view message) {
  // `fields` brings its own trailing space: "INFO", "[DEFAULT] " and "confined: seccomp" give "...
  // [INFO] [DEFAULT] confined: seccomp". An empty `fields` therefore leaves no double space.
  return fmt::format("2026-12-16T14:57:01+01:00 [{}] {}{}\n", level, fields, message);
}
// The default stamp is ten minutes before that of NotRegistered, so Registered() +
// NotRegistered(...) reads as a log in time order.
std::string Registered(std::string_view stamp = "2026-12-16T15:07:01Z") {
  return fmt::format("{} [INFO] [DEVICE_TOKEN] device token registered\n", stamp);
}
// The error is a bracketed field of its own between the level and the module. The check has to
// take the reason from there, since the message itself is the same for each failure.
std::string NotRegistered(std::string_view error, std::string_view stamp = "2026-12-16T15:17:01Z") {
  return fmt::format("{} [INFO] [{}] [DEVICE_TOKEN] device token not registered\n", stamp, error);
}
// The process id ends the line, so a reader must compare the whole number: the line for 1000
// begins with the same digits as one for 100.
std::string Started(std::string_view version, pid_t pid) {
  return Line("INFO", "[DEFAULT] ", fmt::format("agent started: version {}, process id {}", version, pid));
}

// Root is accepted whether or not the agent's user exists. The overflow uid is accepted only while
// there is no agent's user to compare with; once that user is known, an owner that cannot be named
// is refused.
TEST(CheckTest, LogDirectoryOwnerAccepted) {
  constexpr uid_t kAgentUid = 998;
  struct Case {
    const char* name;
    uid_t owner;
    std::optional<uid_t> agentUser;
    bool accepted;
  };
  const Case cases[] = {
      {"root, the agent's user exists", 0, kAgentUid, true},
      {"the agent's user", kAgentUid, kAgentUid, true},
      {"the overflow user beside the agent's user", kNobody, kAgentUid, false},
      {"another user, the agent's user exists", 1000, kAgentUid, false},
      {"root, no agent's user", 0, std::nullopt, true},
      {"the overflow user, no agent's user", kNobody, std::nullopt, true},
      {"that uid, no agent's user", kAgentUid, std::nullopt, false},
      {"another user, no agent's user", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogDirOwnerAccepted(c.owner, c.agentUser), c.accepted);
  }
}

TEST(CheckTest, LogDirectoryOwnerModeKindAndSpace) {
  // Giving a directory to another uid needs root, and the cases for root's own directory need it
  // as well, because the owner would otherwise be the user who runs the tests.
  if (::geteuid() != 0) GTEST_SKIP() << "owners are set as root";
  // Ids that need no account: what the check is told, not this machine's
  // user database, decides.
  constexpr uid_t kAgentUid = 4242;
  // Neither root, nor the agent's uid above, nor the overflow uid, so it falls through all the
  // accepted owners.
  constexpr uid_t kStranger = 4343;
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<uid_t> agentUser;
    std::function<void(const fs::path& dir)> prepare;
    // The bytes that must be free. 1 is met by any file system with space left, while the largest
    // 64-bit value can be met by none, which forces the shortage without filling a disk.
    std::uint64_t minFree;
    bool ok;
    std::vector<std::string> inDetail;
    // An empty string is found in any text, so "" here asserts nothing by itself; the healthy
    // cases are held to an empty fix by a separate expectation in the loop.
    const char* inFix;
  };
  // Builds a `prepare` step. Mode and owner are captured by value because the inner lambda runs
  // long after this call has returned. The mode is set with chmod since the umask would take bits
  // from the one given at creation: under umask 022 a wanted 0775 would come out as 0755. The
  // group gets the same number as the owner. A failed ASSERT leaves only the lambda, not the test.
  const auto dir = [](mode_t mode, uid_t owner = 0) {
    return [mode, owner](const fs::path& d) {
      fs::create_directory(d);
      ASSERT_EQ(::chmod(d.c_str(), mode), 0);
      ASSERT_EQ(::chown(d.c_str(), owner, owner), 0);
    };
  };
  // The fix depends on `agentUser`: with none, the commands name root as the owner, and with one
  // they name the agent's account, even though kAgentUid belongs to no such account here. Group or
  // world write access is refused whoever owns the directory, while root's 0755 directory passes
  // in both situations.
  const Case cases[] = {
      {"root's alone", std::nullopt, dir(0755), 1, true, {"owner root:root, mode 0755", " free"}, ""},
      {"root's, taken over at start", kAgentUid, dir(0755), 1, true, {"owner root:root, mode 0755"}, ""},
      {"the agent's user's", kAgentUid, dir(0755, kAgentUid), 1, true, {"mode 0755"}, ""},
      {"the overflow user's, no agent's user", std::nullopt, dir(0755, kNobody), 1, true, {"mode 0755"}, ""},
      {"missing",
       std::nullopt,
       [](const fs::path&) {},
       1,
       false,
       {"is missing"},
       "install -d -o root -g root -m 0755 "},
      {"missing, the agent's user exists",
       kAgentUid,
       [](const fs::path&) {},
       1,
       false,
       {"is missing"},
       "install -d -o _tessaryn-hwd -g _tessaryn-hwd -m 0755 "},
      {"a link",
       std::nullopt,
       [&](const fs::path& d) { fs::create_directory_symlink(tmp.Path(), d); },
       1,
       false,
       {"is a symbolic link, not a directory"},
       "remove it"},
      {"a file",
       std::nullopt,
       [](const fs::path& d) { Write(d, "x"); },
       1,
       false,
       {"is a file, not a directory"},
       "remove it"},
      {"writable by the group",
       std::nullopt,
       dir(0775),
       1,
       false,
       {"mode 0775 lets others write in it"},
       "chmod go-w "},
      {"writable by all", std::nullopt, dir(01777), 1, false, {"mode 1777 lets others write in it"}, "chmod go-w "},
      {"the agent's user's, writable by its group",
       kAgentUid,
       dir(0775, kAgentUid),
       1,
       false,
       {"mode 0775 lets others write in it"},
       "chmod go-w "},
      {"another owner",
       std::nullopt,
       dir(0755, kStranger),
       1,
       false,
       {"neither root nor the agent's user"},
       "chown root:root "},
      {"the overflow user's beside the agent's user",
       kAgentUid,
       dir(0755, kNobody),
       1,
       false,
       {"neither root nor the agent's user"},
       "chown _tessaryn-hwd:_tessaryn-hwd "},
      {"too little space",
       std::nullopt,
       dir(0755),
       std::numeric_limits<std::uint64_t>::max(),
       false,
       {"the log needs"},
       "free space on the file system of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the directory name, so names must be unique in the table and free of
    // slashes. It also puts spaces, commas and apostrophes in the paths checked.
    const fs::path d = fs::path(tmp.Path()) / c.name;
    c.prepare(d);
    const Item item = CheckLogDir(d.string(), c.minFree, c.agentUser);
    EXPECT_EQ(item.key, "log_dir");
    EXPECT_EQ(item.ok, c.ok) << item.detail;
    EXPECT_THAT(item.detail, StartsWith(d.string()));
    for (const std::string& want : c.inDetail) EXPECT_THAT(item.detail, HasSubstr(want));
    EXPECT_THAT(item.fix, HasSubstr(c.inFix));
    // Catches a healthy item that still carries advice, which the substring test with "" lets
    // through.
    if (c.ok) {
      EXPECT_EQ(item.fix, "");
    }
    EXPECT_EQ(item.facts["path"], d.string());
  }
}

TEST(CheckTest, ModuleJudgedAsTheAgentJudgesIt) {
  TempDir tmp;
  const fs::path module = fs::path(tmp.Path()) / "tessaryn-hwd-remote.so";

  // Asked before the copy below exists, so this is the missing-file answer; moving it after the
  // copy would lose the case.
  EXPECT_THAT(CheckModule(module.string()).detail, HasSubstr("no such file or directory"));

  // The macro gives the path of a module file and has to be defined by the build. A copy is used
  // so that the mode can be changed without touching the original.
  fs::copy_file(TESSARYN_REMOTE_MODULE, module);
  // copy_file takes over the source's permission bits, so the mode is set here to keep the result
  // independent of how the module was built.
  ASSERT_EQ(::chmod(module.c_str(), 0644), 0);
  const Item good = CheckModule(module.string());
  // The copy belongs to whoever runs the tests. Only as root is it root:root, so the healthy
  // verdict is asserted for root alone; the path fact below is expected for all users.
  if (::geteuid() == 0) {
    EXPECT_TRUE(good.ok) << good.detail;
    EXPECT_THAT(good.detail, HasSubstr("owner root:root, mode 0644"));
  }
  EXPECT_EQ(good.facts["path"], module.string());

  // Adds write access for the group and nothing else. The refusal and its text are expected
  // without root too, so the mode must be reported even when the file's owner is an ordinary user.
  ASSERT_EQ(::chmod(module.c_str(), 0664), 0);
  const Item writable = CheckModule(module.string());
  EXPECT_FALSE(writable.ok);
  EXPECT_THAT(writable.detail, HasSubstr(module.string() + ": writable by others than its owner (mode 0664"));
  // The one wording of how to put the module back, as the agent's refusals give it.
  EXPECT_THAT(writable.fix, HasSubstr(std::string(loglines::kReinstallModule)));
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
    // The order matters: listen needs the bound address, and getsockname reports the chosen port
    // only after bind. `addr` is overwritten with the result, so the port is read from it
    // afterwards.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // The kernel returns the port in network byte order, while Address() prints it as a plain
    // number.
    port_ = ntohs(addr.sin_port);
  }
  // Also covers a constructor that stopped after socket() succeeded: the descriptor was stored
  // before the failing step, so it is closed here.
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor and close it a second time, by when the number may
  // belong to another file.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  [[nodiscard]] std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CheckTest, ShieldListensOrNot) {
  const Port listening(true);
  // Stays bound for the whole test. The kernel refuses connections to a bound port without a
  // listener, and nobody else can begin listening on it between the cases.
  const Port refusing(false);
  struct Case {
    const char* name;
    std::string address;
    bool ok;
    const char* inDetail;  // after the address
    const char* inFix;
  };
  // The address must be a literal IPv4 address with a port other than 0. "localhost:31056" is
  // refused as text although the name would resolve, and the advice for the malformed ones shows a
  // well-formed example.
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
    // The whole detail is compared, so the address must come first, exactly as it was given, even
    // when it could not be parsed.
    EXPECT_EQ(item.detail, c.address + c.inDetail);
    EXPECT_EQ(item.facts["address"], c.address);
    EXPECT_THAT(item.fix, HasSubstr(c.inFix));
  }
}

TEST(CheckTest, LastPassFromTheLog) {
  // 100 * 1024 = 102400 bytes, well above the 4096 that the detail may quote. The expected text is
  // the first 4096 of them followed by "[cut, 102400 bytes in all]".
  const std::string big(100 * 1024, 'e');
  struct Case {
    const char* name;
    // Left empty, no hwd.log is created at all, and the verdict must be the same as for a log
    // without an outcome.
    std::string log;                 // hwd.log
    // Split at the first '=', so a file name here must not contain one; the content may.
    std::vector<std::string> older;  // rotated files, "<name>=<content>"
    bool ok;
    std::string detail;
  };
  // In the rotated case hwd.log holds no outcome, so the search goes on to the rotated files,
  // newest name first: the one of 12-02 wins over 12-01. The three odd names after it sort late or
  // carry a newer outcome, and all of them say "registered", so taking any of them for a rotated
  // log would turn the expected failure into a success. In the garbage case each line misses one
  // part: the stamp, its zone, a clean line end, the upper-case level or the right module.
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
    // An empty `log` skips the write, which leaves the directory without the file rather than with
    // an empty one.
    if (!c.log.empty()) Write(fs::path(tmp.Path()) / "hwd.log", c.log);
    for (const std::string& older : c.older) {
      const std::size_t eq = older.find('=');
      Write(fs::path(tmp.Path()) / older.substr(0, eq), older.substr(eq + 1));
    }
    // kTailBytes bounds how much of the log is looked at. The 300 KiB line still leaves the
    // outcome before it in view, while the line of 2 << 20 = 2097152 bytes pushes it out, and then
    // no pass may be claimed.
    LogHistory log(tmp.Path(), kTailBytes);
    const Item item = CheckLastPass(tmp.Path(), log);
    EXPECT_EQ(item.key, "last_pass");
    EXPECT_EQ(item.ok, c.ok);
    std::string want = c.detail;
    // The temporary path is known only at run time, so the table holds a marker; 5 is the length
    // of "<dir>".
    if (const std::size_t at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, tmp.Path());
    EXPECT_EQ(item.detail, want);
    // The fact has three states: true, false, and null when no outcome was found. A consumer can
    // thus tell "failed" from "not known".
    EXPECT_EQ(item.facts["registered"].is_null(), want.starts_with("no pass"));
    if (!c.ok) {
      EXPECT_FALSE(item.fix.empty());
    }
  }
}

// A failed pass's fix follows what answered, as the outcome's reason names it,
// and points at that answer's troubleshooting entry; any other reason points
// at the lines before it and the entry for the reason.
TEST(CheckTest, LastPassFixFollowsWhatAnswered) {
  // The advice for reasons that name no recognised answer. It repeats in full so that a change of
  // wording shows up here, with the directory filled in for each case.
  const std::string generic =
      "see the lines before it in <dir>/hwd.log and the entry for its reason under TROUBLESHOOTING in "
      "tessaryn-hwd(8); the next pass comes within 10 minutes";
  struct Case {
    const char* name;
    std::string reason;
    // Also decides which expectations run: empty compares the whole fix with the generic text,
    // anything else compares its start and its end.
    std::string doing;  // the fix's start; empty: the generic fix
    std::string entry;  // the entry it names
  };
  // Specific answers have to be tried before the general ones: 502, 503 and 504 have an entry of
  // their own, and the other 5xx, such as 599, share the one for 500. A 307 shares the entry for
  // 302. When a reason holds two "(HTTP ...)" groups the last decides, so "x (HTTP 401, y): ...
  // (HTTP 500, ...)" is a server failure and not an ended session. A 200 without a content type
  // and a 403 fall back to the generic advice.
  const std::vector<Case> cases = {
      {"401", "failed to fetch device token (HTTP 401, content type application/json; charset=utf-8)",
       "the management server no longer accepts the user's session: the user must sign in again", "HTTP 401"},
      {"redirect",
       "failed to fetch device token (HTTP 302, content type text/html, a redirect to x.example, not followed)",
       "a redirect, which the agent does not follow", "HTTP 302"},
      {"307 without a content type", "failed to fetch device token (HTTP 307, no content type)",
       "a redirect, which the agent does not follow", "HTTP 302"},
      {"404", "failed to fetch device token (HTTP 404, content type text/html)", "a wrong server address", "HTTP 404"},
      {"500", "failed to fetch device token (HTTP 500, content type application/json; charset=utf-8)",
       "the management server failed on its side", "HTTP 500"},
      {"503 before the other 5xx", "failed to fetch device token (HTTP 503, content type text/html; charset=utf-8)",
       "a proxy in front of the management server answered for it", "HTTP 502, 503 or 504"},
      {"599", "failed to fetch device token (HTTP 599, no content type)", "the management server failed on its side",
       "HTTP 500"},
      {"an HTML page", "answer is not a JSON document: failed to fetch device token (HTTP 200, content type text/html)",
       "an HTML page, not the management server's answer", "HTTP 200, content type text/html"},
      {"plain text", "failed to fetch device token (HTTP 200, content type text/plain; charset=utf-8)",
       "a plain-text answer, not the management server's", "HTTP 200, content type text/plain"},
      {"the server's error answer", "failed to fetch device token (HTTP 200, content type application/json)",
       "the management server's own error answer", "HTTP 200, content type application/json"},
      {"the last facts count", "x (HTTP 401, y): failed to fetch device token (HTTP 500, no content type)",
       "the management server failed on its side", "HTTP 500"},
      {"200 without a content type",
       "answer is not a JSON document: failed to fetch device token (HTTP 200, no content type)", "", ""},
      {"403", "failed to fetch device token (HTTP 403, content type text/html)", "", ""},
      {"no answer", "failed to fetch device token: Could not resolve host: mgmt.example.com", "", ""},
      {"no status after HTTP", "failed to fetch device token (HTTP x, no content type)", "", ""},
      {"the shield agent", "rpc error: code = Unavailable desc = failed to connect", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Write(fs::path(tmp.Path()) / "hwd.log", NotRegistered(c.reason));
    LogHistory log(tmp.Path(), kTailBytes);
    const Item item = CheckLastPass(tmp.Path(), log);
    // Stops here if the outcome was read as a success, since the fix compared below has a meaning
    // only for a failed pass.
    ASSERT_FALSE(item.ok);
    if (c.doing.empty()) {
      std::string want = generic;
      want.replace(want.find("<dir>"), 5, tmp.Path());
      EXPECT_EQ(item.fix, want);
    } else {
      // The start and the end are pinned separately, which leaves the wording between them free to
      // change.
      EXPECT_THAT(item.fix, StartsWith(c.doing));
      EXPECT_THAT(item.fix,
                  ::testing::EndsWith(fmt::format("(see \"{}\" under TROUBLESHOOTING in tessaryn-hwd(8))", c.entry)));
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
  // Each entry puts something other than a regular file at hwd.log. Opening a FIFO for reading
  // normally blocks until a writer comes, and none ever does here, so the check has to open it
  // without waiting or this test would hang.
  const Case cases[] = {
      {"a link",
       [](const fs::path& d) {
         // The link's target holds a valid success line: a check that followed the link would
         // report a healthy pass, so the refusal is visible in `ok` as well as in the text.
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
    // One subdirectory per case, so the hwd.log left by one does not stand in the way of the next.
    const fs::path d = fs::path(tmp.Path()) / c.name;
    fs::create_directory(d);
    c.prepare(d);
    LogHistory log(d.string(), kTailBytes);
    const Item item = CheckLastPass(d.string(), log);
    EXPECT_FALSE(item.ok);
    // The message names the path as the check was given it, not the place a link leads to.
    EXPECT_THAT(item.detail, StartsWith("the log cannot be read: open " + (d / "hwd.log").string()));
    EXPECT_THAT(item.detail, HasSubstr(c.inDetail));
  }
}

// Runs `f` on a thread of its own that lacks root's right to pass file
// permissions (capabilities are a thread's own), so that a file in a
// directory of mode 0 is hidden from it as another user's /proc/<pid>/exe is
// from the check run without root.
void WithoutRootsFileRights(const std::function<void()>& f) {
  // Capturing by reference is sound because join() waits for the thread before this function
  // returns. The changed rights end with the thread, so the caller keeps its own and can still
  // clean up.
  std::thread([&f] {
    // Version 3 of the interface splits the 64 capability bits over two 32-bit words, hence the
    // array; pid 0 means the calling thread.
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    // A failure here or at the capset below returns from the lambda, so `f` does not run with
    // root's rights by mistake; the test is marked as failed.
    ASSERT_EQ(::syscall(SYS_capget, &header, data.data()), 0);
    // Both must go, since either one alone lets a thread search a directory of mode 0. The word is
    // cap / 32 and the bit cap % 32: CAP_DAC_OVERRIDE is 1, so bit 1 of word 0 is cleared, and
    // CAP_DAC_READ_SEARCH is 2, bit 2 of the same word. Without root the bits are already clear
    // and nothing changes.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      data[static_cast<std::size_t>(cap / 32)].effective &= ~(1U << (cap % 32));
    }
    ASSERT_EQ(::syscall(SYS_capset, &header, data.data()), 0);
    f();
  }).join();
}

// A /proc of our own: uptime, and per process its name, its stat line, its
// seccomp filters and its executable.
class FakeProc {
 public:
  // Picks what the process's "exe" link leads to. The check can recognise the agent by the
  // identity of that file, so the kinds differ in which file is reached and whether it can be
  // reached.
  enum class Exe {
    kNone,         // no executable to look at: a kernel thread, a zombie
    kAgent,        // the agent binary
    kOther,        // another file named tessaryn-hwd
    kAgentHidden,  // the agent binary, where the check may not look
    kReplaced,     // the agent binary as it was before an upgrade replaced it
  };

  FakeProc() {
    // Only whole seconds matter to Add, which counts start times back from 100000; the fraction
    // makes sure that a reader copes with one.
    Write(Root() / "uptime", "100000.75 190000.00\n");
    fs::create_directories(AgentBinary().parent_path());
    Write(AgentBinary(), "the agent");
    fs::create_directories(Other().parent_path());
    // The same bytes as the agent binary, so comparing contents could not tell the two apart; they
    // differ only as files.
    Write(Other(), "the agent");
    fs::create_directories(Hidden().parent_path());
    // A hard link is the same file under a second path. What separates kAgentHidden from kAgent is
    // thus the closed directory alone, not a different binary.
    fs::create_hard_link(AgentBinary(), Hidden());
    // Must come after the link is made. Root would pass straight through mode 0, so this hides
    // something only together with WithoutRootsFileRights.
    fs::permissions(Hidden().parent_path(), fs::perms::none);
    // The link of a process whose file was replaced reads "<path> (deleted)".
    Write(AgentBinary().string() + " (deleted)", "the agent before");
  }
  // Opens the directory again before the members are destroyed, as the tree below it could
  // otherwise not be deleted without root.
  ~FakeProc() { fs::permissions(Hidden().parent_path(), fs::perms::owner_all); }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  [[nodiscard]] fs::path Root() const { return proc_.Path(); }
  [[nodiscard]] fs::path AgentBinary() const { return fs::path(files_.Path()) / "opt/bin/tessaryn-hwd"; }
  [[nodiscard]] fs::path Files() const { return files_.Path(); }

  // Descriptor `n` of process `pid` open on `target` (a path under Files(),
  // made as a directory when `dir`). The kernel's link of a removed file
  // reads "<path> (deleted)", so a directory of that name stands in for one.
  void AddFd(pid_t pid, int n, const std::string& target, bool dir) const {
    const fs::path fds = Root() / std::to_string(pid) / "fd";
    fs::create_directories(fds);
    const fs::path file = Files() / target;
    fs::create_directories(file.parent_path());
    if (dir) {
      fs::create_directories(file);
    } else {
      Write(file, "x");
    }
    // Made after the target, and as a real link, so that both ways of looking at a descriptor
    // work: reading the link's text and examining what it leads to.
    fs::create_symlink(file, fds / std::to_string(n));
  }
  // Its descriptors not ours to list, as another user's process's are.
  void HideFds(pid_t pid) const {
    const fs::path fds = Root() / std::to_string(pid) / "fd";
    fs::create_directories(fds);
    fs::permissions(fds, fs::perms::none);
  }

  // A process started `upSeconds` ago (by the uptime above).
  void Add(pid_t pid, std::string_view comm, pid_t ppid, long upSeconds, Exe exe, int filters = 1,
           uid_t uid = 0) const {
    const fs::path dir = Root() / std::to_string(pid);
    fs::create_directory(dir);
    Write(dir / "comm", fmt::format("{}\n", comm));
    // The start time in stat is counted in clock ticks since boot. For upSeconds = 90 and 100
    // ticks a second it is (100000 - 90) * 100 = 9991000. Against the uptime of 100000.75 that
    // gives 90.75 seconds, shown as "1 min", so the fraction never lifts a value to the next unit.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Fields 3 to 22: state, ppid, 16 fields, then starttime (field 22).
    Write(dir / "stat", fmt::format("{} ({}) S {} 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 {} 100 200\n", pid, comm,
                                    ppid, (100000 - upSeconds) * ticks));
    // The four Uid columns are the real, effective, saved and file system ids, all the same here.
    // "Seccomp:" and "Seccomp_filters:" share a prefix, so a reader has to match the whole name:
    // the first is a mode, the second the count the check needs.
    Write(dir / "status",
          fmt::format(
              "Name:\t{}\nUid:\t{}\t{}\t{}\t{}\nSeccomp:\t2\nSeccomp_filters:\t{}\nSpeculation_Store_Bypass:\tx\n",
              comm, uid, uid, uid, uid, filters));
    // For kNone the "exe" entry is simply absent, so looking at it fails, and differently from
    // kAgentHidden, where the link exists but its target is out of reach.
    switch (exe) {
      case Exe::kNone:
        break;
      case Exe::kAgent:
        fs::create_symlink(AgentBinary(), dir / "exe");
        break;
      case Exe::kOther:
        fs::create_symlink(Other(), dir / "exe");
        break;
      case Exe::kAgentHidden:
        fs::create_symlink(Hidden(), dir / "exe");
        break;
      case Exe::kReplaced:
        // The link leads to the separate file made in the constructor, so its identity differs
        // from the current binary. What ties it to the agent is the path before " (deleted)".
        fs::create_symlink(AgentBinary().string() + " (deleted)", dir / "exe");
        break;
    }
  }

 private:
  [[nodiscard]] fs::path Other() const { return fs::path(files_.Path()) / "home/bin/tessaryn-hwd"; }
  [[nodiscard]] fs::path Hidden() const { return fs::path(files_.Path()) / "hidden/tessaryn-hwd"; }

  TempDir proc_;
  TempDir files_;
};

// The running-agent item for the fake processes, with the log in `logDir`
// (or `logText` as hwd.log), judged as the check judges without root's file
// rights.
Item CheckAgentsIn(const FakeProc& proc, const std::string& logDir) {
  Config config;
  config.procRoot = proc.Root().string();
  config.agentBinary = proc.AgentBinary().string();
  config.versionText = "2.0.13_x_y";
  // The id of the check's own process. The case that adds a process 300 relies on this number, so
  // the two must change together.
  config.self = 300;
  LogHistory log(logDir, kTailBytes);
  Item item;
  // `item` is filled on the other thread, which has ended by the time it is returned, so the two
  // never touch it at once.
  WithoutRootsFileRights([&] { item = CheckAgents(config, log); });
  return item;
}
// The log directory lives until the item has been made, and the item holds its findings as text
// and facts, so the directory may vanish on return.
Item CheckAgentsOn(const FakeProc& proc, const std::string& logText) {
  TempDir logDir;
  Write(fs::path(logDir.Path()) / "hwd.log", logText);
  return CheckAgentsIn(proc, logDir.Path());
}

TEST(CheckTest, RunningAgentsFromProc) {
  using Exe = FakeProc::Exe;
  // Appended to the detail when the executable could not be examined. The other cases expect their
  // text without it, so a verdict that rests on the file itself must not carry the warning.
  constexpr const char* kByName =
      "; told by name only: run the check as root to tell the agent from other programs of that name";
  struct Case {
    const char* name;
    std::function<void(const FakeProc&)> procs;
    // The version comes from the last start line with the same process id. In the case with three
    // lines, 9.9.9_old is an earlier process that had the id 100, and the line for 101 is later
    // but belongs to another.
    std::string log;
    bool ok;
    std::string detail;
    std::vector<pid_t> pids;
    bool byName;  // the pids were told by name
  };
  // The seccomp filter count separates roles that run the same binary: 1 for the agent, 2 for a
  // pass, 0 for a facts gatherer. A launcher has 1 as well and is told by its name. The processes
  // left behind have parent 1, just as an agent may, so the parent alone cannot rule them out.
  const std::vector<Case> cases = {
      {"none", [](const FakeProc& p) { p.Add(10, "bash", 1, 5, Exe::kOther); }, "", false, "no agent runs", {}, false},
      {"one, with its start line",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 3 * 3600 + 120, Exe::kAgent); },
       Started("9.9.9_old", 100) + Started("2.0.13_x_y", 100) + Started("1.0", 101),
       true,
       "process 100, up 3 h 2 min, version 2.0.13_x_y",
       {100},
       false},
      {"one, no start line for its id",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 30, Exe::kAgent); },
       Started("2.0.13_x_y", 1000),
       true,
       "process 100, up 30 s, version unknown (no start line for it in hwd.log)",
       {100},
       false},
      {"found by its executable whatever its name; its facts child and this check are not agents",
       [](const FakeProc& p) {
         // The name is not consulted against this process, since its executable can be examined
         // and is the agent's file.
         p.Add(200, "other-name", 1, 90, Exe::kAgent);
         // Same file, and even the agent's usual name; the filter count of 0 and the parent 200
         // are what mark it as a child.
         p.Add(201, "tessaryn-hwd", 200, 89, Exe::kAgent, 0);
         // Meets all the marks of an agent, so without the comparison with Config::self the check
         // would count itself.
         p.Add(300, "tessaryn-hwd", 1, 1, Exe::kAgent);  // this process
         p.Add(400, "tessaryn-hwd-x", 1, 1, Exe::kOther);
       },
       Started("2.0.13_x_y", 200),
       true,
       "process 200, up 1 min, version 2.0.13_x_y",
       {200},
       false},
      {"its pass launcher, a pass process and the launcher's facts gatherer are not agents",
       [](const FakeProc& p) {
         p.Add(200, "tessaryn-hwd", 1, 90, Exe::kAgent);
         // One filter, like the agent that started it, so the count does not help here.
         p.Add(201, "hwd-launcher", 200, 90, Exe::kAgent);
         p.Add(202, "hwd-pass", 201, 1, Exe::kAgent, 2);
         p.Add(203, "hwd-facts", 201, 90, Exe::kAgent, 0);
       },
       Started("2.0.13_x_y", 200),
       true,
       "process 200, up 1 min, version 2.0.13_x_y",
       {200},
       false},
      {"an agent whose binary an upgrade replaced",
       [](const FakeProc& p) { p.Add(200, "tessaryn-hwd", 1, 90, Exe::kReplaced, 1, 0); },
       Started("2.0.12_x_y", 200),
       false,
       "process 200, up 1 min, version 2.0.12_x_y; process 200 runs 2.0.12_x_y, this installation is 2.0.13_x_y",
       {200},
       false},
      // Only root or the agent's user starts the agent.
      {"a replaced binary's path, another user's program",
       [](const FakeProc& p) { p.Add(200, "tessaryn-hwd", 1, 90, Exe::kReplaced, 1, 1000); },
       Started("2.0.13_x_y", 200),
       false,
       "no agent runs",
       {},
       false},
      // Another file reads as the agent's path in its own mount namespace.
      {"another program of that name",
       [](const FakeProc& p) { p.Add(200, "tessaryn-hwd", 1, 90, Exe::kOther); },
       Started("2.0.13_x_y", 200),
       false,
       "no agent runs",
       {},
       false},
      {"that name without an executable to examine",
       [](const FakeProc& p) { p.Add(200, "tessaryn-hwd", 2, 90, Exe::kNone); },
       "",
       false,
       "no agent runs",
       {},
       false},
      {"a pass left behind, renamed",
       [](const FakeProc& p) { p.Add(202, "tessaryn-hwd", 1, 1, Exe::kAgent, 2); },
       "",
       false,
       "no agent runs",
       {},
       false},
      {"a launcher left behind",
       [](const FakeProc& p) { p.Add(201, "hwd-launcher", 1, 90, Exe::kAgent); },
       "",
       false,
       "no agent runs",
       {},
       false},
      {"a facts gatherer whose launcher is gone",
       [](const FakeProc& p) { p.Add(203, "hwd-facts", 1, 90, Exe::kAgent, 0); },
       "",
       false,
       "no agent runs",
       {},
       false},
      {"without root: told by name, its forks and a renamed pass's leftover not counted",
       [](const FakeProc& p) {
         // The file cannot be reached, so the name is all there is to go by, and the item says so.
         p.Add(200, "tessaryn-hwd", 1, 90, Exe::kAgentHidden);
         p.Add(201, "tessaryn-hwd", 200, 89, Exe::kAgentHidden, 0);
         p.Add(202, "hwd-launcher", 200, 89, Exe::kAgentHidden);
         // Has the agent's name and no agent as its parent; the second filter is the one thing
         // here that gives it away.
         p.Add(203, "tessaryn-hwd", 1, 1, Exe::kAgentHidden, 2);
         // Its file is hidden too, but that alone does not make it a candidate: without the name
         // it is ignored.
         p.Add(204, "bash", 1, 1, Exe::kAgentHidden);
       },
       Started("2.0.13_x_y", 200),
       true,
       std::string("process 200, up 1 min, version 2.0.13_x_y") + kByName,
       {200},
       true},
      {"another version runs",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 30, Exe::kAgent); },
       Started("2.0.12_\x1b_y", 100),
       false,
       "process 100, up 30 s, version 2.0.12_\\x1b_y; process 100 runs 2.0.12_\\x1b_y, this installation is "
       "2.0.13_x_y",
       {100},
       false},
      {"another version runs, told by name",
       [](const FakeProc& p) { p.Add(100, "tessaryn-hwd", 50, 30, Exe::kAgentHidden); },
       Started("2.0.12", 100),
       false,
       std::string("process 100, up 30 s, version 2.0.12; process 100 runs 2.0.12, this installation is 2.0.13_x_y") +
           kByName,
       {100},
       true},
      // The fields are counted after the name's last parenthesis.
      {"a name with parentheses and spaces",
       [](const FakeProc& p) { p.Add(100, "x) S 1 1 (y", 50, 30, Exe::kAgent); },
       "",
       true,
       "process 100, up 30 s, version unknown (no start line for it in hwd.log)",
       {100},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that ids such as 200 can be used again without finding an
    // earlier case's process.
    FakeProc proc;
    c.procs(proc);
    const Item item = CheckAgentsOn(proc, c.log);
    EXPECT_EQ(item.ok, c.ok);
    EXPECT_EQ(item.detail, c.detail);
    std::vector<pid_t> pids;
    // Without an agent the loop adds nothing and the empty list is compared, so a process reported
    // beside "no agent runs" would be noticed.
    for (const auto& p : item.facts["processes"]) {
      pids.push_back(p["pid"].get<pid_t>());
      EXPECT_EQ(p["by_name"], c.byName);
    }
    EXPECT_EQ(pids, c.pids);
  }
}

// The agent holds its log directory open for good: one removed while it
// runs is a problem (it writes no line again), whatever directory is made in
// its place; without root the item says it cannot tell.
TEST(CheckTest, RunningAgentWhoseLogDirectoryWasRemoved) {
  using Exe = FakeProc::Exe;
  // The advice covers a directory that is still missing and one already made again, because a
  // restart is needed in both: the running agent keeps the removed one open.
  const std::string removedFix =
      "make the directory again if it is missing (/opt/Tessaryn/bin/tessaryn-hwd check shows how), then restart the "
      "Tessaryn client, which starts a new agent";
  struct Case {
    const char* name;
    std::function<void(const FakeProc&)> procs;
    bool ok;
    std::string detail;  // FILES stands for the fake's file tree
    std::string fix;
    // false when the directory is in place, true when it was removed, and null when the
    // descriptors could not be listed, so "cannot tell" is not mistaken for "in place".
    nlohmann::json removed;  // the process's "log_dir_removed"
  };
  const std::vector<Case> cases = {
      {"its directory in place",
       [](const FakeProc& p) {
         p.Add(100, "tessaryn-hwd", 50, 30, Exe::kAgent);
         p.AddFd(100, 2, "logs/hwd.stderr.log", false);
         p.AddFd(100, 7, "logs", true);
       },
       true, "process 100, up 30 s, version 2.0.13_x_y", "", false},
      {"its directory removed (and made again)",
       [](const FakeProc& p) {
         p.Add(100, "tessaryn-hwd", 50, 30, Exe::kAgent);
         // A removed file, not a directory, so it must not be what the detail names. It lies under
         // another path than the directory below, so a mix-up would show.
         p.AddFd(100, 2, "logs/hwd.stderr.log (deleted)", false);
         // The expected detail gives this path without " (deleted)": the mark is what reveals the
         // removal, and it is cut off for the reader.
         p.AddFd(100, 7, "opt/logs (deleted)", true);
         // A live directory under the same path. It must not cancel the finding, since the agent's
         // log directory is the one that was removed.
         p.AddFd(100, 8, "opt/logs", true);
       },
       false,
       "process 100, up 30 s, version 2.0.13_x_y; process 100 writes no log lines: the log directory it opened at "
       "start, FILES/opt/logs, was removed while it runs",
       removedFix, true},
      {"without root",
       [](const FakeProc& p) {
         p.Add(100, "tessaryn-hwd", 50, 30, Exe::kAgentHidden);
         // Together with kAgentHidden this gives both warnings in one detail, while the item stays
         // healthy: what cannot be seen is not counted as a problem.
         p.HideFds(100);
       },
       true,
       "process 100, up 30 s, version 2.0.13_x_y; told by name only: run the check as root to tell the agent from "
       "other programs of that name; whether it still writes in the log directory on disk can be told only by root",
       "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    c.procs(proc);
    const Item item = CheckAgentsOn(proc, Started("2.0.13_x_y", 100));
    std::string detail = c.detail;
    // The fake tree's path is known only now; 5 is the length of "FILES". Details without the
    // marker stay as they are.
    if (const auto at = detail.find("FILES"); at != std::string::npos) detail.replace(at, 5, proc.Files().string());
    EXPECT_EQ(item.ok, c.ok);
    EXPECT_EQ(item.detail, detail);
    EXPECT_EQ(item.fix, c.fix);
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(item.facts["processes"].size(), 1u);
    EXPECT_EQ(item.facts["processes"][0]["log_dir_removed"], c.removed);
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
  // `ok` is left at its default and the item is expected to count as a problem, so an item that
  // nobody judged does not pass as healthy.
  bad.detail = "/x is missing";
  bad.fix = "make it";
  // A path given on the command line need not be UTF-8.
  bad.facts["path"] = "/x\xff";
  report.items = {good, bad};
  // The "; to do: " part appears only for the item that has a fix, and both status words are
  // padded to the same width so that the titles line up.
  EXPECT_EQ(Text(report),
            "ok       shield agent: 127.0.0.1:1 listens\nproblem  log directory: /x is missing; to do: make it\n");
  // One problem is enough to make the whole report unhealthy, whatever the other items say.
  EXPECT_FALSE(report.Healthy());
  const std::string json = Json(report);
  ASSERT_THAT(json, ::testing::EndsWith("}\n"));
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["healthy"], false);
  // The item's facts sit beside status, detail and fix in the same object, so a fact with one of
  // those names would collide with them. The title is not part of the JSON, as this comparison of
  // the whole object shows.
  EXPECT_EQ(
      parsed["shield"],
      (nlohmann::json{{"status", "ok"}, {"detail", "127.0.0.1:1 listens"}, {"fix", ""}, {"address", "127.0.0.1:1"}}));
  EXPECT_EQ(parsed["log_dir"]["status"], "problem");
  EXPECT_EQ(parsed["log_dir"]["fix"], "make it");
  // The byte \xff is not valid UTF-8 and comes out as U+FFFD, encoded as EF BF BD. The JSON
  // library throws on such bytes by default, so the writer has to ask for replacement, or one odd
  // path would cost the whole report.
  EXPECT_EQ(parsed["log_dir"]["path"], "/x\xEF\xBF\xBD");
  EXPECT_THAT(json, Not(HasSubstr("\n{")));  // one object on one line
}

// ---- The agent's own lines, read back ----

// The agent's log in `dir`, set up as the entry sets it up (log::Init), for
// the scope; the logger before it is put back at the end.
class AgentLog {
 public:
  // The current logger is saved in the initialiser list, before Init in the body installs the new
  // one; the other way round, the destructor would restore the logger it is meant to remove.
  explicit AgentLog(const std::string& dir) : saved_(log::Current()) {
    log::Cfg cfg;
    cfg.Path = dir + "/hwd.log";
    cfg.Level = "INFO";
    // EXPECT rather than ASSERT, which cannot be used in a constructor because it returns from the
    // function.
    EXPECT_TRUE(log::Init(std::move(cfg)).has_value());
  }
  ~AgentLog() { log::Replace(saved_); }
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

 private:
  std::shared_ptr<logformat::Logger> saved_;
};

// The writers of the lines the check reads: the start line as main writes
// it, and a pass's outcome line written by the token sync job itself, with a
// pass that ends as told.
void WriteStart(pid_t pid) { log::Default().Infof("{}", loglines::StartMessage("2.0.13_x_y", pid)); }
void WritePass(const std::string& reason) {
  // An empty reason stands for a pass that registered the token; any other text becomes the error
  // of the failed pass. The lambda keeps its own copy of the reason, so it does not depend on how
  // long the caller's string lives.
  auto job = device_token::NewTokenSyncCronJob(
      "ROUND_TRIP", std::chrono::hours(1), jobmng::Clock::now(),
      [reason](const device_token::PassInput&, std::stop_token) { return device_token::PassOutcome{reason}; });
  // The job is run directly, so nothing waits for its interval of an hour. A default stop_token
  // can never ask for a stop, so the pass is not cut short.
  job->Do(std::stop_token());
}

// The time stamp of the last line of `text` that ends with `message`.
std::string StampOf(const std::string& text, std::string_view message) {
  // Searching for the message with its line break finds a line that ends with it, not one that
  // merely mentions it. In "T1 a x\nT2 b x\n" with the message "x", end is 12, the line break
  // before it is at 6, the line starts at 7 and the result is "T2".
  const std::size_t end = text.rfind(fmt::format("{}\n", message));
  // A visible word instead of a position error: the comparison then fails and shows that the line
  // was never written.
  if (end == std::string::npos) return "none";
  const std::size_t start = text.rfind('\n', end);
  // No line break before the match means that it is in the first line, which starts at 0.
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, text.find(' ', from) - from);
}

// Lines written through the agent's real loggers and formatter are read back
// by the check and judged as the agent meant them. Each case writes into a
// fresh log directory; `hwd.log` is read back for the stamps, the rotated file
// (if any) too.
TEST(CheckTest, TheAgentsOwnLinesReadBack) {
  using Exe = FakeProc::Exe;
  // The fake process added in the loop gets the same id, which is what connects a start line in
  // the log with a running agent.
  constexpr pid_t kAgentPid = 100;
  const std::string reason401 = "failed to fetch device token (HTTP 401, content type text/html; charset=utf-8)";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> write;
    bool passOk;
    std::string passDetail;    // "<stamp>" stands for the stamp of the outcome line read
    // Looked up in the files themselves, because the real logger stamps its lines with the current
    // time, which the table cannot know.
    std::string_view outcome;  // the message whose stamp that is
    std::string fixHas;        // empty: not checked
    std::string agentHas;      // in the running agent's detail
  };
  const std::vector<Case> cases = {
      {"start and registered",
       [](const std::string&) {
         WriteStart(kAgentPid);
         WritePass("");
       },
       true, "device token registered at <stamp>", loglines::kPassRegistered, "", "version 2.0.13_x_y"},
      {"not registered, the answer's facts in the reason",
       [&](const std::string&) {
         WriteStart(kAgentPid);
         WritePass(reason401);
       },
       false, "device token not registered at <stamp>: " + reason401, loglines::kPassNotRegistered,
       "the user must sign in again", "version 2.0.13_x_y"},
      {"a reason with a line break and a backslash, contained by the job",
       [](const std::string&) { WritePass("first\nsecond \\ third"); }, false,
       "device token not registered at <stamp>: first\\nsecond \\ third", loglines::kPassNotRegistered, "",
       "version unknown"},
      {"another process's start line",
       [](const std::string&) {
         // One id further on, so the log has a start line but none for the agent that runs, and
         // the version has to stay unknown.
         WriteStart(kAgentPid + 1);
         WritePass("");
       },
       true, "device token registered at <stamp>", loglines::kPassRegistered, "", "version unknown"},
      {"a server's text that ends like an outcome line, after the outcome",
       [](const std::string&) {
         WritePass("");
         // Ends exactly like a failure line and comes after the real outcome. The check must see
         // from the fields before that text that another logger wrote it, and keep the earlier
         // success.
         log::API().Errorf("body: q] [{}] {}", loglines::kModuleDeviceToken, loglines::kPassNotRegistered);
       },
       true, "device token registered at <stamp>", loglines::kPassRegistered, "", "version unknown"},
      {"an outcome line lost, then the lost-lines line",
       [](const std::string& dir) {
         WriteStart(kAgentPid);
         WritePass("");
         // The log rotated away, and a directory where the new file would go:
         // the next outcome is lost, and the logger says so once it can write.
         fs::rename(dir + "/hwd.log", dir + "/hwd-2026-12-16T15-00-00.000.log");
         // A directory cannot be opened for writing, so the logger has no file to go to, even as
         // root, for whom a mere permission change would not be an obstacle.
         fs::create_directory(dir + "/hwd.log");
         {
           // Takes what reaches standard error while the write fails, and the block ends it right
           // after, so later messages are shown as usual.
           logformat::testing::ScopedFdCapture quiet(STDERR_FILENO);
           WritePass("disk full");
         }
         // Works because the directory is still empty, and clears the name for a new log file. The
         // success now lies in the rotated file, where both it and the start line must still be
         // found.
         fs::remove(dir + "/hwd.log");
         log::Default().Infof("confined: seccomp");
       },
       true, "device token registered at <stamp>", loglines::kPassRegistered, "", "version 2.0.13_x_y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The block ends the agent's logging before anything is read, so the check and the stamp
      // search see the same finished files.
      AgentLog agentLog(dir.Path());
      c.write(dir.Path());
    }
    std::string text;
    // The order of the files is not defined, and need not be: in these cases the outcome message
    // looked up is found in one file only.
    for (const auto& e : fs::directory_iterator(dir.Path())) text += logformat::testing::ReadFile(e.path().string());
    LogHistory log(dir.Path(), kTailBytes);
    const Item pass = CheckLastPass(dir.Path(), log);
    EXPECT_EQ(pass.ok, c.passOk);
    std::string want = c.passDetail;
    // Each `passDetail` in the table contains the marker, so the search always finds it; 7 is the
    // length of "<stamp>".
    want.replace(want.find("<stamp>"), 7, StampOf(text, c.outcome));
    EXPECT_EQ(pass.detail, want) << text;
    if (!c.fixHas.empty()) {
      EXPECT_THAT(pass.fix, HasSubstr(c.fixHas));
    }

    FakeProc proc;
    proc.Add(kAgentPid, "tessaryn-hwd", 50, 3600, Exe::kAgent);
    // Judged from the same directory as the pass, so the version is read from a start line that
    // the real logger wrote, rotated or not.
    const Item agent = CheckAgentsIn(proc, dir.Path());
    EXPECT_THAT(agent.detail, HasSubstr(c.agentHas)) << text;
  }
}

}  // namespace
}  // namespace tessaryn::check
