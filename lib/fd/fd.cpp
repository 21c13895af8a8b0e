/*
 * Opens files, transfers bytes and renames or removes directory entries through direct system
 * calls. Open and OpenAt pass the raw descriptor to Finish, which checks the file type, restores
 * blocking mode and has MoveHigh lift a low number. A UniqueFd owns the descriptor from there on,
 * so an early error return closes it. The transfer functions work on plain descriptors that stay
 * the caller's to close.
 */
#include "lib/fd/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace tessaryn::fd {
namespace {

errs::Result<UniqueFd> Finish(int raw, OpenOptions options, std::string_view shownPath) {
  UniqueFd fd(raw);
  if (options.regularOnly) {
    // Asks about the open descriptor, not the path, so the file checked is the file returned even
    // if the name changes meanwhile.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return errs::Fail(errs::FromErrno(errno, fmt::format("fstat {}", shownPath)));
    if (!S_ISREG(st.st_mode)) return errs::Fail(ErrNotRegular().Wrap(fmt::format("open {}", shownPath)));
  }
  if (options.nonBlocking) {
    // Non-blocking only for the open itself; writes block as usual.
    const int fl = ::fcntl(fd.Get(), F_GETFL);
    // F_SETFL replaces the status flags as a whole, so the current ones are read first; otherwise
    // O_APPEND would be lost.
    if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return errs::Fail(errs::FromErrno(errno, fmt::format("fcntl {}", shownPath)));
    }
  }
  if (fd.Get() >= kMinOwnFd) return fd;
  auto high = MoveHigh(std::move(fd));
  if (!high) return errs::Fail(high.error().Wrap(shownPath));
  return high;
}

std::string Shown(std::string_view dir, const std::string& name) {
  return dir.empty() ? name : fmt::format("{}/{}", dir, name);
}

// "<op>" or "<op> <shownPath>", the prefix of a transfer's error text.
std::string OpText(std::string_view op, std::string_view shownPath) {
  return shownPath.empty() ? std::string(op) : fmt::format("{} {}", op, shownPath);
}

bool Waitable(int err, NotReady notReady) {
  return notReady == NotReady::kWait && (err == EAGAIN || err == EWOULDBLOCK);
}

// Waits until `fd` is ready for `events` (EINTR retried). False with errno
// set when poll fails.
bool WaitReady(int fd, short events) {
  // Waits without a time limit. An error or hang-up also counts as ready, and the caller's next
  // read or write then reports it.
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

int Flags(int flags, OpenOptions options) {
  // Set in the open call itself, so no other thread can fork and exec between the open and a later
  // fcntl.
  flags |= O_CLOEXEC;
  if (options.noFollow) flags |= O_NOFOLLOW;
  if (options.nonBlocking) flags |= O_NONBLOCK;
  return flags;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  // Reset to the number already held keeps it open; closing it would leave the object owning a
  // dead descriptor.
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

const errs::Error& ErrNotRegular() {
  static const errs::Error kErr = errs::Error::New("not a regular file");
  return kErr;
}

errs::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode, OpenOptions options) {
  int raw;
  do {
    raw = ::open(path.c_str(), Flags(flags, options), mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errs::Fail(errs::FromErrno(errno, "open " + path));
  return Finish(raw, options, path);
}

errs::Result<UniqueFd> OpenAt(int dirFd, const std::string& name, int flags, mode_t mode, OpenOptions options,
                              std::string_view shownPath) {
  int raw;
  do {
    raw = ::openat(dirFd, name.c_str(), Flags(flags, options), mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errs::Fail(errs::FromErrno(errno, fmt::format("open {}", shownPath)));
  return Finish(raw, options, shownPath);
}

errs::Result<UniqueFd> MoveHigh(UniqueFd fd) {
  // Takes the lowest free number from kMinOwnFd up: 10, or 11 if 10 is in use. The original is
  // closed when the parameter `fd` is destroyed, on success and on failure.
  const int high = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, kMinOwnFd);
  if (high < 0) return errs::Fail(errs::FromErrno(errno, "fcntl"));
  return UniqueFd(high);
}

errs::Status WriteAll(int fd, std::string_view data, std::size_t* written, std::string_view shownPath,
                      NotReady notReady) {
  std::size_t done = 0;
  errs::Status result;
  // Empty data makes no system call and succeeds with a count of 0. If 4 of 10 bytes go out and
  // the descriptor then is not ready, kWait polls and goes on from byte 4.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // If poll itself fails, errno is now poll's, and that is the error reported below.
    if (Waitable(errno, notReady) && WaitReady(fd, POLLOUT)) continue;
    const int err = errno;
    result = errs::Fail(errs::FromErrno(err, OpText("write", shownPath)));
    break;
  }
  if (written != nullptr) *written = done;
  return result;
}

errs::Result<std::size_t> ReadFull(int fd, void* buf, std::size_t len, std::string_view shownPath) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return errs::Fail(errs::FromErrno(err, OpText("read", shownPath)));
    }
    // End of stream is not an error, so a caller that needs exactly `len` bytes must compare the
    // count. After a read error the bytes already in `buf` are not counted to the caller.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

errs::Result<std::size_t> ReadSome(int fd, void* buf, std::size_t len, std::string_view shownPath, NotReady notReady) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    // With `len` 0 a successful read also gives 0, which looks the same as end of stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (Waitable(errno, notReady) && WaitReady(fd, POLLIN)) continue;
    const int err = errno;
    return errs::Fail(errs::FromErrno(err, OpText("read", shownPath)));
  }
}

errs::Status RenameAt(int dirFd, const std::string& from, const std::string& to, std::string_view shownDir) {
  // Both names are looked up in the same directory, and an existing file at `to` is replaced
  // atomically.
  if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0) {
    const int err = errno;
    return errs::Fail(errs::FromErrno(err, fmt::format("rename {} {}", Shown(shownDir, from), Shown(shownDir, to))));
  }
  return {};
}

errs::Status UnlinkAt(int dirFd, const std::string& name, std::string_view shownDir) {
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
    const int err = errno;
    return errs::Fail(errs::FromErrno(err, "remove " + Shown(shownDir, name)));
  }
  return {};
}

}  // namespace tessaryn::fd
