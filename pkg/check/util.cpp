#include "pkg/check/util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <array>

#include "lib/confine/identity.h"
#include "lib/fd/fd.h"

namespace tessaryn::check {

// A text read from a file, ready for the output: its bytes are as the log
// wrote them (already escaped where the agent escapes), so backslashes are
// kept and anything else unsafe is escaped; cut at `limit`.
std::string Shown(std::string_view outside, std::size_t limit) {
  return logsafe::Contain(outside, limit, {}, logsafe::Form::kSelfEscaped);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.append(sep);
    out.append(p);
  }
  return out;
}

Item Ok(std::string key, std::string title, std::string detail) {
  Item item;
  item.key = std::move(key);
  item.title = std::move(title);
  item.ok = true;
  item.detail = std::move(detail);
  return item;
}

Item Problem(std::string key, std::string title, std::string detail, std::string fix) {
  Item item = Ok(std::move(key), std::move(title), std::move(detail));
  item.ok = false;
  item.fix = std::move(fix);
  return item;
}

// "root" for uid 0, or the number when the name is unknown.
std::string UserName(uid_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::array<char, 4096> buf{};
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// The uid of the user the agent runs as after its start, when this machine
// has that user: found as the agent finds it.
std::optional<uid_t> AgentUserId() {
  const confine::Identity identity = confine::ResolveIdentity();
  if (identity.packageUser) return identity.uid;
  return std::nullopt;
}

// A small file read whole (/proc/<pid>/stat, comm, /proc/uptime), at most
// `limit` bytes; nullopt when it cannot be opened or read.
std::optional<std::string> ReadSmall(const std::string& path, std::size_t limit) {
  auto file = fd::Open(path, O_RDONLY, 0, {.noFollow = true, .nonBlocking = true, .regularOnly = true});
  if (!file) return std::nullopt;
  std::string buf(limit, '\0');
  auto n = fd::ReadFull(file->Get(), buf.data(), buf.size());
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

// `s` has the shape of `shape`, in which 'd' stands for a digit and every
// other character for itself.
bool HasShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace tessaryn::check
