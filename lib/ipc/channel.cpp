/*
 * Moves frames over two file descriptors, one for each direction. createChannel adopts two given
 * files or makes two pipes and keeps the peer's ends; readChannel and writeChannel then split a
 * frame into transport calls and add up the counts these return. Underneath, a transfer borrows
 * the descriptor through acquire and gives it back through release. The two share a user count and
 * a closed flag with Close, under one mutex, so whichever of them comes last closes the file.
 */
#include "lib/ipc/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/fd/fd.h"

namespace tessaryn::ipc {

namespace {

const errs::Error& ErrReadBufNotCorrect() {
  static const errs::Error kErr = errs::Error::New("readChannel buf not correct");
  return kErr;
}

const errs::Error& ErrWritePayloadSizeNotCorrect() {
  static const errs::Error kErr = errs::Error::New("writeChannel payload_size not correct");
  return kErr;
}

}  // namespace

const errs::Error& ErrHandleNotSupport() {
  static const errs::Error kErr = errs::Error::New("handle not support");
  return kErr;
}

bool GuardedFile::Present() const {
  sync::MutexLock lock(mu_);
  return file_.Valid() && !closed_;
}

// Counts the caller in before the number leaves the lock; from then on Close only sets the flag. A
// success must be followed by exactly one release, a failure by none, since users_ was not raised.
errs::Result<int> GuardedFile::acquire(std::string_view op) {
  sync::MutexLock lock(mu_);
  if (closed_ || !file_.Valid()) {
    return errs::Fail(errs::Error::New(fmt::format("{} {}: file already closed", op, file_.Name())));
  }
  ++users_;
  return file_.Fd();
}

void GuardedFile::release() {
  sync::MutexLock lock(mu_);
  // With two transfers pending when Close comes, the first release takes users_ from 2 to 1 and
  // leaves the file open; the second reaches 0 and closes it.
  if (--users_ == 0 && closed_) file_.Close();
}

void GuardedFile::Close() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  if (users_ == 0) file_.Close();
}

// The peer may hand over a non-blocking file; its flags are shared with the
// peer, so a transfer waits for readiness instead of changing them.
errs::Result<std::size_t> GuardedFile::Read(std::span<std::uint8_t> buf) {
  auto fd = acquire("read");
  if (!fd) return errs::Fail(fd.error());
  errs::Result<std::size_t> result = fd::ReadSome(*fd, buf.data(), buf.size(), name_, fd::NotReady::kWait);
  // End of stream becomes an error because readChannel loops until its count is full: a plain 0
  // would keep it looping for ever.
  if (result && *result == 0) result = errs::Fail(errs::EOFError());
  release();
  return result;
}

errs::Result<std::size_t> GuardedFile::Write(std::span<const std::uint8_t> buf) {
  auto fd = acquire("write");
  if (!fd) return errs::Fail(fd.error());
  const std::string_view data(reinterpret_cast<const char*>(buf.data()), buf.size());
  auto ok = fd::WriteAll(*fd, data, nullptr, name_, fd::NotReady::kWait);
  // Given back before the result is looked at, so the failure path releases the descriptor too.
  release();
  if (!ok) return errs::Fail(ok.error());
  return buf.size();
}

bool GuardedFile::WritableNow() {
  auto fd = acquire("poll");
  if (!fd) return false;
  pollfd p{*fd, POLLOUT, 0};
  // Only POLLOUT by itself counts. A pipe whose read end is gone can report POLLERR along with
  // POLLOUT; the masked value then differs and the answer is false.
  const bool writable = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == POLLOUT;
  release();
  return writable;
}

PipeChannel::~PipeChannel() { (void)Close(); }

errs::Status PipeChannel::Close() {
  reader.Close();
  writer.Close();
  sync::MutexLock lock(remoterMu_);
  for (File& f : remoter) f.Close();
  return {};
}

errs::Result<std::size_t> PipeChannel::PlatformRead(std::span<std::uint8_t> buf) { return reader.Read(buf); }

errs::Result<std::size_t> PipeChannel::PlatformWrite(std::span<const std::uint8_t> buf) { return writer.Write(buf); }

// The numbers are lent, not duplicated: the File objects still own them and Close closes them. The
// list is empty for a channel made from a handle.
errs::Result<std::vector<int>> PipeChannel::RemoteHandle() const {
  sync::MutexLock lock(remoterMu_);
  std::vector<int> fds;
  for (const File& f : remoter) {
    if (f.Valid()) fds.push_back(f.Fd());
  }
  return fds;
}

errs::Result<std::unique_ptr<Channel>> createChannel(std::optional<Handle> handle) {
  if (handle) {
    if (handle->size() != 2) return errs::Fail(ErrHandleNotSupport());
    return std::make_unique<PipeChannel>(std::move((*handle)[0]), std::move((*handle)[1]), std::vector<File>{});
  }
  int a[2];
  if (::pipe2(a, O_CLOEXEC) != 0) return errs::Fail(errs::FromErrno(errno, "pipe"));
  File aRead(a[0], "|0");
  File aWrite(a[1], "|1");
  int b[2];
  if (::pipe2(b, O_CLOEXEC) != 0) return errs::Fail(errs::FromErrno(errno, "pipe"));
  File bRead(b[0], "|0");
  File bWrite(b[1], "|1");
  std::vector<File> remoter;
  // The ends are crossed: pipe a runs from this side to the peer, pipe b back. So the peer gets
  // aRead and bWrite, and this side keeps bRead and aWrite.
  remoter.push_back(std::move(aRead));
  remoter.push_back(std::move(bWrite));
  return std::make_unique<PipeChannel>(std::move(bRead), std::move(aWrite), std::move(remoter));
}

void zeroBuf(std::span<std::uint8_t> buf) { std::fill(buf.begin(), buf.end(), std::uint8_t{0}); }

errs::Result<std::size_t> readChannel(Channel& c, std::span<std::uint8_t> buffer, std::size_t count) {
  if (count > buffer.size()) return errs::Fail(ErrReadBufNotCorrect());
  zeroBuf(buffer.first(count));
  std::size_t done = 0;
  while (done < count) {
    // A short read only moves `done` on. With full reads, 3000 bytes arrive as 1024, 1024 and 952.
    auto n = c.PlatformRead(buffer.subspan(done, std::min(count - done, kBufferSize)));
    if (!n) return errs::Fail(n.error());
    done += *n;
  }
  return count;
}

errs::Result<std::size_t> writeChannel(Channel& c, std::span<std::uint8_t> headerBuffer,
                                       std::span<const std::uint8_t> payload, std::size_t payloadSize) {
  // The total size must fit its 32-bit field.
  if (payloadSize > payload.size() || payloadSize > std::size_t{UINT32_MAX} - kMessageHeaderSize ||
      headerBuffer.size() < kMessageHeaderSize) {
    // Refused before the first byte goes out, so a bad call leaves the stream in step.
    return errs::Fail(ErrWritePayloadSizeNotCorrect());
  }
  // Also clears byte 7, which no store below sets. A payload of 25 bytes gives a total of 33 in
  // bytes 0 to 3 and the header size 8 in bytes 4 and 5.
  zeroBuf(headerBuffer);
  storeLE<std::uint32_t>(headerBuffer.data(), static_cast<std::uint32_t>(payloadSize + kMessageHeaderSize));
  storeLE<std::uint16_t>(headerBuffer.data() + 4, static_cast<std::uint16_t>(kMessageHeaderSize));
  headerBuffer[6] = kVersion;
  // The header and the first chunk go out in one write: one system call for
  // an ordinary frame, and a reader of the pipe never sees a header without
  // its payload (a write of up to PIPE_BUF bytes to a pipe is atomic).
  std::array<std::uint8_t, kMessageHeaderSize + kBufferSize> first;
  // For an empty payload this is 0: the header goes out alone and the second loop does not run.
  const std::size_t firstPayload = std::min(payloadSize, kBufferSize);
  std::copy_n(headerBuffer.begin(), kMessageHeaderSize, first.begin());
  std::copy_n(payload.begin(), firstPayload, first.begin() + kMessageHeaderSize);
  const std::span<const std::uint8_t> head(first.data(), kMessageHeaderSize + firstPayload);
  for (std::size_t done = 0; done < head.size();) {
    auto n = c.PlatformWrite(head.subspan(done));
    if (!n) return errs::Fail(n.error());
    done += *n;
  }
  for (std::size_t done = firstPayload; done < payloadSize;) {
    auto n = c.PlatformWrite(payload.subspan(done, std::min(payloadSize - done, kBufferSize)));
    if (!n) return errs::Fail(n.error());
    done += *n;
  }
  // The header is not counted, so the caller can compare the result with its payload size.
  return payloadSize;
}

}  // namespace tessaryn::ipc
