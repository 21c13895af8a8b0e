#include "lib/ipc/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tessaryn::ipc {

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) {
    // The descriptor is released even when close reports an error.
    (void)::close(fd_);
    fd_ = -1;
  }
}

namespace {

const errs::Error& ErrReadBufNotCorrect() {
  static const errs::Error kErr = errs::Error::New("readChannel buf not correct");
  return kErr;
}

const errs::Error& ErrWritePayloadSizeNotCorrect() {
  static const errs::Error kErr = errs::Error::New("writeChannel payload_size not correct");
  return kErr;
}

// Waits until fd is ready for `events`; used when the peer handed over a
// non-blocking file, whose flags are shared and so left as they are.
[[nodiscard]] errs::Status waitReady(int fd, short events, std::string_view op, const std::string& name) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return {};
    if (errno != EINTR) return errs::Fail(errs::FromErrno(errno, fmt::format("{} {}", op, name)));
  }
}

}  // namespace

const errs::Error& ErrHandleNotSupport() {
  static const errs::Error kErr = errs::Error::New("handle not support");
  return kErr;
}

bool guardedFile::Present() const {
  std::lock_guard lock(mu_);
  return file_.Valid() && !closed_;
}

errs::Result<int> guardedFile::acquire(std::string_view op) {
  std::lock_guard lock(mu_);
  if (closed_ || !file_.Valid()) {
    return errs::Fail(errs::Error::New(fmt::format("{} {}: file already closed", op, file_.Name())));
  }
  ++users_;
  return file_.Fd();
}

void guardedFile::release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_) file_.Close();
}

void guardedFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (users_ == 0) file_.Close();
}

errs::Result<std::size_t> guardedFile::Read(std::span<std::uint8_t> buf) {
  auto fd = acquire("read");
  if (!fd) return errs::Fail(fd.error());
  errs::Result<std::size_t> result = 0;
  for (;;) {
    const ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n > 0) {
      result = static_cast<std::size_t>(n);
      break;
    }
    if (n == 0) {
      result = errs::Fail(errs::EOFError());
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ok = waitReady(*fd, POLLIN, "read", file_.Name()); !ok) {
        result = errs::Fail(ok.error());
        break;
      }
      continue;
    }
    result = errs::Fail(errs::FromErrno(errno, fmt::format("read {}", file_.Name())));
    break;
  }
  release();
  return result;
}

errs::Result<std::size_t> guardedFile::Write(std::span<const std::uint8_t> buf) {
  auto fd = acquire("write");
  if (!fd) return errs::Fail(fd.error());
  errs::Result<std::size_t> result = buf.size();
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(*fd, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ok = waitReady(*fd, POLLOUT, "write", file_.Name()); !ok) {
        result = errs::Fail(ok.error());
        break;
      }
      continue;
    }
    result = errs::Fail(errs::FromErrno(errno, fmt::format("write {}", file_.Name())));
    break;
  }
  release();
  return result;
}

ChannelDarwin::~ChannelDarwin() { (void)Close(); }

errs::Status ChannelDarwin::Close() {
  reader.Close();
  writer.Close();
  std::lock_guard lock(remoterMu);
  for (File& f : remoter) f.Close();
  return {};
}

errs::Result<std::size_t> ChannelDarwin::PlatformRead(std::span<std::uint8_t> buf) { return reader.Read(buf); }

errs::Result<std::size_t> ChannelDarwin::PlatformWrite(std::span<const std::uint8_t> buf) { return writer.Write(buf); }

errs::Result<std::vector<int>> ChannelDarwin::RemoteHandle() const {
  std::lock_guard lock(remoterMu);
  std::vector<int> fds;
  for (const File& f : remoter) {
    if (f.Valid()) fds.push_back(f.Fd());
  }
  return fds;
}

errs::Result<std::unique_ptr<Channel>> createChannel(std::optional<Handle> handle) {
  if (handle) {
    if (handle->size() != 2) return errs::Fail(ErrHandleNotSupport());
    return std::make_unique<ChannelDarwin>(std::move((*handle)[0]), std::move((*handle)[1]), std::vector<File>{});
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
  remoter.push_back(std::move(aRead));
  remoter.push_back(std::move(bWrite));
  return std::make_unique<ChannelDarwin>(std::move(bRead), std::move(aWrite), std::move(remoter));
}

void zeroBuf(std::span<std::uint8_t> buf) { std::fill(buf.begin(), buf.end(), std::uint8_t{0}); }

errs::Result<std::size_t> readChannel(Channel& c, std::span<std::uint8_t> buffer, std::size_t count) {
  if (count > buffer.size()) return errs::Fail(ErrReadBufNotCorrect());
  zeroBuf(buffer.first(count));
  std::size_t done = 0;
  while (done < count) {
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
    return errs::Fail(ErrWritePayloadSizeNotCorrect());
  }
  zeroBuf(headerBuffer);
  storeLE<std::uint32_t>(headerBuffer.data(), static_cast<std::uint32_t>(payloadSize + kMessageHeaderSize));
  storeLE<std::uint16_t>(headerBuffer.data() + 4, static_cast<std::uint16_t>(kMessageHeaderSize));
  headerBuffer[6] = kVersion;
  std::size_t done = 0;
  while (done < headerBuffer.size()) {
    auto n = c.PlatformWrite(headerBuffer.subspan(done));
    if (!n) return errs::Fail(n.error());
    done += *n;
  }
  done = 0;
  do {
    auto n = c.PlatformWrite(payload.subspan(done, std::min(payloadSize - done, kBufferSize)));
    if (!n) return errs::Fail(n.error());
    done += *n;
  } while (done < payloadSize);
  return payloadSize;
}

}  // namespace tessaryn::ipc
