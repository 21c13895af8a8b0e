// Owned file descriptors and the few system calls the process makes on its
// own files: every descriptor close-on-exec and clear of the parent's link,
// EINTR retried, short transfers completed, errno turned into error values.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"

namespace tessaryn::fd {

// Descriptors below this are never used for the process's own files: 3 and 4
// belong to the parent link, and a low number could be taken for an inherited
// one.
inline constexpr int kMinOwnFd = 10;

// Owns one descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the result.
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (never retried: Linux frees it even on EINTR)
  // and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Extra safety for Open and OpenAt, on top of O_CLOEXEC which is always set.
struct OpenOptions {
  bool noFollow = false;     // O_NOFOLLOW: a symbolic link as last component fails with ELOOP
  bool nonBlocking = false;  // open with O_NONBLOCK (a FIFO cannot hang the open), then clear it
  bool regularOnly = false;  // anything but a regular file fails with ErrNotRegular()
};

// Wrapped by the error of an open that found something other than a regular
// file: "open <path>: not a regular file".
[[nodiscard]] const errs::Error& ErrNotRegular();

// Opens `path` (EINTR retried) and returns a descriptor >= kMinOwnFd.
// Error text: "open <path>: <system text>".
[[nodiscard]] errs::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode, OpenOptions options = {});
// The same relative to the directory `dirFd`; `name` is a single component.
// `shownPath` names the file in error texts.
[[nodiscard]] errs::Result<UniqueFd> OpenAt(int dirFd, const std::string& name, int flags, mode_t mode,
                                            OpenOptions options, std::string_view shownPath);

// Moves `fd` (taken over) to a close-on-exec descriptor >= kMinOwnFd; the
// original is closed either way. Error text: "fcntl: <system text>".
[[nodiscard]] errs::Result<UniqueFd> MoveHigh(UniqueFd fd);

// What a transfer does when a descriptor in non-blocking mode is not ready
// (EAGAIN). Such a descriptor may come from another process, which shares its
// flags, so the flags are left as they are.
enum class NotReady {
  kFail,  // report the error
  kWait,  // wait with poll(2) until it is ready, then go on
};

// Writes all of `data` (EINTR retried, short writes continued). `written`,
// when given, receives the bytes written, also on failure.
// Error text: "write: <system text>", or "write <shownPath>: ..." when
// `shownPath` is not empty.
[[nodiscard]] errs::Status WriteAll(int fd, std::string_view data, std::size_t* written = nullptr,
                                    std::string_view shownPath = {}, NotReady notReady = NotReady::kFail);

// Reads until `len` bytes or end of stream (EINTR retried); the count read.
// Error text: "read: <system text>", or "read <shownPath>: ..." when
// `shownPath` is not empty.
[[nodiscard]] errs::Result<std::size_t> ReadFull(int fd, void* buf, std::size_t len, std::string_view shownPath = {});

// One read(2) of at most `len` bytes (EINTR retried); the count read, 0 at
// end of stream. Error texts as for ReadFull.
[[nodiscard]] errs::Result<std::size_t> ReadSome(int fd, void* buf, std::size_t len, std::string_view shownPath = {},
                                                 NotReady notReady = NotReady::kFail);

// renameat(2) and unlinkat(2) (flags 0: never a directory) within the
// directory `dirFd`; names are single components. Neither follows a link in
// the names given: a link is renamed or removed itself. Error texts
// "rename <from> <to>: ..." and "remove <name>: ...", each name prefixed with
// "<shownDir>/" when `shownDir` is not empty.
[[nodiscard]] errs::Status RenameAt(int dirFd, const std::string& from, const std::string& to,
                                    std::string_view shownDir = {});
[[nodiscard]] errs::Status UnlinkAt(int dirFd, const std::string& name, std::string_view shownDir = {});

}  // namespace tessaryn::fd
