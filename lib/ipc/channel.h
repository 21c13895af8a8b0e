// The byte transport of the parent link and the reading and writing of one
// frame over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/ipc/format.h"
#include "lib/ipc/node.h"
#include "lib/sync/mutex.h"

namespace tessaryn::ipc {

// A bidirectional byte transport. One task reads and one task writes at a
// time; a read and a write may run at once. Close may be called from any
// task, also while a read or write is pending.
class Channel {
 public:
  virtual ~Channel() = default;
  // Releases the underlying files; every later read or write fails.
  [[nodiscard]] virtual errs::Status Close() = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // One read of at most buf.size() bytes. End of stream is errs::EOFError().
  [[nodiscard]] virtual errs::Result<std::size_t> PlatformRead(std::span<std::uint8_t> buf) = 0;
  // Writes all of buf or fails.
  [[nodiscard]] virtual errs::Result<std::size_t> PlatformWrite(std::span<const std::uint8_t> buf) = 0;
  // True when a write of up to PIPE_BUF bytes would not wait now (checked
  // without waiting); false when unknown.
  [[nodiscard]] virtual bool WritableNow() { return false; }
  // The peer's pipe ends when the channel made them: [read end, write end].
  [[nodiscard]] virtual errs::Result<std::vector<int>> RemoteHandle() const = 0;
};

// An open file whose descriptor is released only when no read or write on
// it is pending, so a Close racing a blocked read never lets the number be
// reused under that read.
class GuardedFile {
 public:
  GuardedFile() = default;
  explicit GuardedFile(File file) : name_(file.Name()), file_(std::move(file)) {}
  GuardedFile(const GuardedFile&) = delete;
  GuardedFile& operator=(const GuardedFile&) = delete;

  [[nodiscard]] errs::Result<std::size_t> Read(std::span<std::uint8_t> buf) EXCLUDES(mu_);
  [[nodiscard]] errs::Result<std::size_t> Write(std::span<const std::uint8_t> buf) EXCLUDES(mu_);
  // True when the file takes a write now (poll, no wait).
  [[nodiscard]] bool WritableNow() EXCLUDES(mu_);
  // Marks the file closed; the descriptor goes when the pending call returns.
  void Close() EXCLUDES(mu_);
  [[nodiscard]] bool Present() const EXCLUDES(mu_);

 private:
  // The descriptor for one call, or an error once closed.
  [[nodiscard]] errs::Result<int> acquire(std::string_view op) EXCLUDES(mu_);
  void release() EXCLUDES(mu_);

  mutable sync::Mutex mu_;
  const std::string name_;  // file_'s, for messages: fixed, so read without the lock
  File file_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;  // calls in progress
  bool closed_ GUARDED_BY(mu_) = false;
};

// The pipe-pair channel. Owns all its files.
class PipeChannel final : public Channel {
 public:
  PipeChannel(File readerFile, File writerFile, std::vector<File> remoterFiles)
      : reader(std::move(readerFile)), writer(std::move(writerFile)), remoter(std::move(remoterFiles)) {}
  ~PipeChannel() override;

  errs::Status Close() override;
  std::string Name() const override { return "pipe"; }
  errs::Result<std::size_t> PlatformRead(std::span<std::uint8_t> buf) override;
  errs::Result<std::size_t> PlatformWrite(std::span<const std::uint8_t> buf) override;
  bool WritableNow() override { return writer.WritableNow(); }
  errs::Result<std::vector<int>> RemoteHandle() const override;

 private:
  GuardedFile reader;  // frames from the peer
  GuardedFile writer;  // frames to the peer
  // The peer's ends when this channel made the pipes: [read end, write end].
  std::vector<File> remoter GUARDED_BY(remoterMu_);
  mutable sync::Mutex remoterMu_;
};

// No handle: two new pipes, the peer's ends kept in `remoter`. A handle of
// exactly two files: [reader, writer]. Otherwise "handle not support".
[[nodiscard]] errs::Result<std::unique_ptr<Channel>> createChannel(std::optional<Handle> handle);

[[nodiscard]] const errs::Error& ErrHandleNotSupport();

void zeroBuf(std::span<std::uint8_t> buf);

// Fills buffer[0, count) from the channel in reads of at most kBufferSize.
// On an error the bytes already read are dropped.
[[nodiscard]] errs::Result<std::size_t> readChannel(Channel& c, std::span<std::uint8_t> buffer, std::size_t count);

// Writes one message: its header, built in `headerBuffer`
// (kMessageHeaderSize bytes), together with the payload's first kBufferSize
// bytes in one write, then the rest of payload[0, payloadSize) in writes of
// at most kBufferSize.
[[nodiscard]] errs::Result<std::size_t> writeChannel(Channel& c, std::span<std::uint8_t> headerBuffer,
                                                     std::span<const std::uint8_t> payload, std::size_t payloadSize);

// Little-endian field access.
template <typename T>
[[nodiscard]] T loadLE(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
  return v;
}

template <typename T>
void storeLE(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tessaryn::ipc
