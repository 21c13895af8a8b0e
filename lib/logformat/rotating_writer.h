// The size-rotating log file writer and the descriptor helper the process
// uses for its own files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/logformat/constants.h"
#include "lib/logformat/logformat.h"
#include "lib/sync/mutex.h"

namespace tessaryn::logformat {

// "the log directory was removed": the directory the writer opened at its
// first line is gone, and no line can be written until a new writer (a new
// process) opens the directory there now.
[[nodiscard]] const errs::Error& ErrLogDirRemoved();

// Appends lines to a file and moves the file aside before a line would make
// it grow beyond the maximum size. Rotated files are named
// "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" in local time ("hwd.log" ->
// "hwd-2023-03-09T14-05-07.123.log"). After the first open and after each
// rotation a background thread owned by the writer deletes rotated files of
// this log beyond the newest `maxBackups` and those older than `maxAge`,
// judged by the time in their names; deletion failures are ignored. A name
// later than now (a clock that was once ahead) counts as the oldest, and the
// file a rotation just made is never deleted by the clean-up it asks for.
//
// The log directory may hold anything a careless administrator leaves there:
// the file is opened without following a link, without blocking on a FIFO,
// and only if it is a regular file; renames and deletions are made relative
// to a handle on the directory. Anything else at the path fails the line.
// Before each line the name is checked against the open file (one lstat in
// the directory), so a file deleted or replaced from outside is reopened at
// the next line.
//
// The directory is the one found at the first open, for the writer's whole
// life: a directory made later under its name may be anybody's, and a
// confined process may not be allowed to write there anyway. If it is
// removed, every line fails with ErrLogDirRemoved() (checked only when the
// file must be reopened, so it costs nothing per line) until the process
// that owns the writer is started again.
//
// Each line goes to the descriptor in one write(2) (short writes completed);
// nothing is buffered, so nothing is lost when the process ends abruptly. A
// write that fails part-way is undone (the file is cut back to its size
// before the line), so the file only ever holds whole lines.
// Thread-safe: WriteLine may be called from any thread.
class RotatingFileWriter final : public LineWriter {
 public:
  // Wall clock for rotated names and the age limit. Called from the writing
  // threads and from the clean-up thread, so it must be thread-safe.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Nothing is opened or created here: the file is opened at the first line.
  // maxBackups == 0 means no count limit; maxAge == 0 means no age limit.
  explicit RotatingFileWriter(std::string path, std::uint64_t maxSize = kMaxFileSize,
                              std::size_t maxBackups = kMaxBackups, std::chrono::seconds maxAge = kMaxAge,
                              Clock clock = nullptr);
  // Stops and joins the clean-up thread, then closes the file.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes `line` (one whole log line). Refuses a line longer than the
  // maximum size with "write length <n> exceeds maximum file size <max>".
  // A failed directory creation, open or rename fails this line only; the
  // next line tries again, and the file never exceeds the maximum size.
  [[nodiscard]] errs::Status WriteLine(std::string_view line) override EXCLUDES(fileMu_);

  // Waits until every clean-up requested so far has finished; false on
  // timeout. For tests.
  [[nodiscard]] bool WaitCleanupIdle(std::chrono::milliseconds timeout) EXCLUDES(cleanupMu_);

  // "<stem>-<local time>.mmm<ext>" for `t`, without the directory.
  [[nodiscard]] std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  [[nodiscard]] errs::Status OpenExistingOrNew(std::size_t writeLen) REQUIRES(fileMu_);
  [[nodiscard]] errs::Status Rotate() REQUIRES(fileMu_);
  [[nodiscard]] errs::Status OpenDir() REQUIRES(fileMu_);
  [[nodiscard]] bool StillAtPath() const REQUIRES(fileMu_);
  [[nodiscard]] bool DirRemoved() const REQUIRES(fileMu_);
  [[nodiscard]] errs::Status MakeDirs() const;
  void RequestCleanup(std::string keep) EXCLUDES(cleanupMu_);
  void CleanupLoop(const std::stop_token& stop) EXCLUDES(cleanupMu_);
  // Takes the newest rotated name to keep after listing the directory, so a
  // clean-up that runs late never keeps an older file in its place.
  void RemoveOldBackups() EXCLUDES(cleanupMu_, fileMu_);

  const std::string path_;  // the active log file
  const std::string dir_;   // its directory ("." for a bare name)
  const std::string base_;  // file name without the directory
  const std::string stem_;  // file name without extension
  const std::string ext_;   // extension with its dot, or ""
  const std::uint64_t maxSize_;
  const std::size_t maxBackups_;
  const std::chrono::seconds maxAge_;
  const Clock clock_;

  sync::Mutex fileMu_;
  fd::UniqueFd dirFd_ GUARDED_BY(fileMu_);  // the directory, from the first open on
  fd::UniqueFd fd_ GUARDED_BY(fileMu_);     // invalid until opened
  dev_t dev_ GUARDED_BY(fileMu_) = 0;       // device and inode of fd_'s file
  ino_t ino_ GUARDED_BY(fileMu_) = 0;
  std::uint64_t size_ GUARDED_BY(fileMu_) = 0;  // bytes in the open file

  sync::Mutex cleanupMu_;
  std::condition_variable_any cleanupCv_;  // signals requests and completions
  std::uint64_t cleanupRequested_ GUARDED_BY(cleanupMu_) = 0;
  std::uint64_t cleanupDone_ GUARDED_BY(cleanupMu_) = 0;
  std::string cleanupKeep_ GUARDED_BY(cleanupMu_);  // the newest rotated file

  // Last member: started after (at the first clean-up asked for), and
  // stopped before, everything it uses.
  std::jthread cleaner_ GUARDED_BY(cleanupMu_);
};

}  // namespace tessaryn::logformat
