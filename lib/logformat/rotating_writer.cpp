#include "lib/logformat/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/sync/thread_name.h"

namespace tessaryn::logformat {
namespace {

using std::chrono::system_clock;

// Length of "YYYY-MM-DDTHH-MM-SS.mmm".
constexpr std::size_t kStampLen = 23;

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Extension of a file name: from its last dot, dot included; "" without one.
std::string ExtOf(const std::string& base) {
  const auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Open flags of every log file: a link, a FIFO or a directory at the path is
// an error, never followed or waited on.
constexpr fd::OpenOptions kSafeOpen{.noFollow = true, .nonBlocking = true, .regularOnly = true};

// Milliseconds since the epoch: unlike the clock's nanoseconds, wide enough
// for any year a name can hold (a name from 2999 must not wrap to the past).
using StampTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" as local time.
std::optional<StampTime> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampLen; ++i) {
    const char c = s[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return StampTime(std::chrono::seconds(t)) + std::chrono::milliseconds(millis);
}

}  // namespace

const errs::Error& ErrLogDirRemoved() {
  static const errs::Error kErr = errs::Error::New("the log directory was removed");
  return kErr;
}

RotatingFileWriter::RotatingFileWriter(std::string path, std::uint64_t maxSize, std::size_t maxBackups,
                                       std::chrono::seconds maxAge, Clock clock)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      base_(BaseOf(path_)),
      stem_(base_.substr(0, base_.size() - ExtOf(base_).size())),
      ext_(ExtOf(base_)),
      maxSize_(maxSize),
      maxBackups_(maxBackups),
      maxAge_(maxAge),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

RotatingFileWriter::~RotatingFileWriter() {
  std::jthread cleaner;
  {
    sync::MutexLock lock(cleanupMu_);
    cleaner = std::move(cleaner_);
  }
  cleaner.request_stop();
  if (cleaner.joinable()) cleaner.join();
}

errs::Status RotatingFileWriter::WriteLine(std::string_view line) {
  if (line.size() > maxSize_) {
    return errs::Fail(
        errs::Error::New(fmt::format("write length {} exceeds maximum file size {}", line.size(), maxSize_)));
  }
  sync::MutexLock lock(fileMu_);
  // Deleted, renamed or replaced from outside: the lines belong in the file
  // now at the path.
  if (fd_.Valid() && !StillAtPath()) fd_.Reset();
  if (!fd_.Valid()) {
    if (DirRemoved()) return errs::Fail(ErrLogDirRemoved().Wrap("open " + path_));
    if (auto ok = OpenExistingOrNew(line.size()); !ok) return ok;
  } else if (size_ + line.size() > maxSize_) {
    // size_ > 0 here (line.size() <= maxSize_), so an empty file is never
    // rotated: a full disk cannot turn into a rotation loop.
    if (auto ok = Rotate(); !ok) return ok;
  }
  std::size_t written = 0;
  auto ok = fd::WriteAll(fd_.Get(), line, &written, path_);
  if (ok) {
    size_ += written;
    return {};
  }
  if (written > 0) {
    // Cut the fragment off again so that the next line does not continue it.
    // Appends only ever come from this writer, under fileMu_.
    struct stat st {};
    if (::fstat(fd_.Get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= written) {
      // Best effort: the write's own error is what the caller hears either way.
      [[maybe_unused]] const int cut = ::ftruncate(fd_.Get(), st.st_size - static_cast<off_t>(written));
    }
  }
  return ok;
}

bool RotatingFileWriter::StillAtPath() const {
  struct stat st {};
  return ::fstatat(dirFd_.Get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

bool RotatingFileWriter::DirRemoved() const {
  struct stat st {};
  // A removed directory has no links left; one renamed elsewhere keeps its
  // lines, as a renamed file would.
  return dirFd_.Valid() && ::fstat(dirFd_.Get(), &st) == 0 && st.st_nlink == 0;
}

errs::Status RotatingFileWriter::OpenDir() {
  if (dirFd_.Valid()) return {};
  if (auto ok = MakeDirs(); !ok) return ok;
  auto dir = fd::Open(dir_, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return errs::Fail(dir.error().Wrap("can't open log directory"));
  dirFd_ = std::move(*dir);
  return {};
}

errs::Status RotatingFileWriter::OpenExistingOrNew(std::size_t writeLen) {
  if (auto ok = OpenDir(); !ok) return ok;
  struct stat st {};
  if (::fstatat(dirFd_.Get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Rotate();
    return errs::Fail(errs::FromErrno(errno, "stat " + path_).Wrap("error getting log file info"));
  }
  if (!S_ISREG(st.st_mode)) return errs::Fail(fd::ErrNotRegular().Wrap("open " + path_));
  const auto existing = static_cast<std::uint64_t>(st.st_size);
  // Append only while the file stays below the limit; an empty file is
  // appended to rather than rotated.
  if (existing > 0 && existing + writeLen >= maxSize_) return Rotate();
  auto file = fd::OpenAt(dirFd_.Get(), base_, O_WRONLY | O_APPEND, 0, kSafeOpen, path_);
  if (!file) {
    // A link or other non-file put there meanwhile is not moved aside.
    if (file.error().Is(fd::ErrNotRegular()) || ::fstatat(dirFd_.Get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return errs::Fail(file.error());
    }
    return Rotate();  // unusable as it is: move it aside, start afresh
  }
  struct stat opened {};
  if (::fstat(file->Get(), &opened) != 0) return errs::Fail(errs::FromErrno(errno, "stat " + path_));
  fd_ = std::move(*file);
  dev_ = opened.st_dev;
  ino_ = opened.st_ino;
  size_ = static_cast<std::uint64_t>(opened.st_size);
  RequestCleanup({});
  return {};
}

errs::Status RotatingFileWriter::Rotate() {
  if (!dirFd_.Valid()) {
    if (auto ok = OpenDir(); !ok) return ok;
  }
  mode_t mode = kFileMode;
  std::string moved;
  struct stat st {};
  if (::fstatat(dirFd_.Get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return errs::Fail(errs::Error::New(fmt::format("can't rename log file: {} is not a regular file", path_)));
    }
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite a rotated file.
    auto when = clock_();
    std::string backup = BackupName(when);
    struct stat taken {};
    for (int i = 0; i < 1000 && ::fstatat(dirFd_.Get(), backup.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0; ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(when);
    }
    if (auto ok = fd::RenameAt(dirFd_.Get(), base_, backup, dir_); !ok) {
      // The open file (if any) stays as it is and takes no more lines until
      // a later rotation succeeds: it never grows beyond the limit.
      return errs::Fail(ok.error().Wrap("can't rename log file"));
    }
    moved = std::move(backup);
  } else if (errno != ENOENT) {
    return errs::Fail(errs::FromErrno(errno, "stat " + path_).Wrap("error getting log file info"));
  }
  // The old descriptor now refers to the moved (or deleted) file.
  fd_.Reset();
  size_ = 0;
  // Exclusive: whatever appeared at the path since the check is left alone.
  auto file = fd::OpenAt(dirFd_.Get(), base_, O_CREAT | O_EXCL | O_WRONLY | O_APPEND, mode, kSafeOpen, path_);
  if (!file) return errs::Fail(file.error().Wrap("can't open new logfile"));
  // Keep exactly the bits of the file moved aside, whatever the umask.
  if (!moved.empty()) (void)::fchmod(file->Get(), mode);
  struct stat opened {};
  if (::fstat(file->Get(), &opened) != 0) return errs::Fail(errs::FromErrno(errno, "stat " + path_));
  fd_ = std::move(*file);
  dev_ = opened.st_dev;
  ino_ = opened.st_ino;
  RequestCleanup(std::move(moved));
  return {};
}

errs::Status RotatingFileWriter::MakeDirs() const {
  static constexpr std::string_view kWhat = "can't make directories for new logfile";
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::Fail(errs::FromErrno(ENOTDIR, "mkdir " + dir_).Wrap(kWhat));
  }
  for (std::size_t pos = 0;;) {
    pos = dir_.find('/', pos + 1);
    const std::string prefix = dir_.substr(0, pos);
    if (::mkdir(prefix.c_str(), kDirMode) != 0) {
      int err = errno;
      if (err == EEXIST) {
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          err = 0;
        else
          err = ENOTDIR;
      }
      if (err != 0) return errs::Fail(errs::FromErrno(err, "mkdir " + prefix).Wrap(kWhat));
    }
    if (pos == std::string::npos) return {};
  }
}

std::string RotatingFileWriter::BackupName(system_clock::time_point t) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem_, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ext_);
}

void RotatingFileWriter::RequestCleanup(std::string keep) {
  if (maxBackups_ == 0 && maxAge_.count() == 0) return;
  {
    sync::MutexLock lock(cleanupMu_);
    ++cleanupRequested_;
    if (!keep.empty()) cleanupKeep_ = std::move(keep);
    // Started at the first request, not with the writer: a process's start
    // does not wait for it. Without it old files stay until a later request
    // starts it.
    if (!cleaner_.joinable()) {
      try {
        cleaner_ = std::jthread([this](const std::stop_token& stop) {
          sync::NameThisThread("hwd-log-clean");
          CleanupLoop(stop);
        });
      } catch (const std::system_error&) {
      }
    }
  }
  cleanupCv_.notify_all();
}

bool RotatingFileWriter::WaitCleanupIdle(std::chrono::milliseconds timeout) {
  sync::MutexLock lock(cleanupMu_);
  return cleanupCv_.wait_for(lock, timeout,
                             [this]() REQUIRES(cleanupMu_) { return cleanupDone_ == cleanupRequested_; });
}

void RotatingFileWriter::CleanupLoop(const std::stop_token& stop) {
  sync::MutexLock lock(cleanupMu_);
  while (cleanupCv_.wait(lock, stop, [this]() REQUIRES(cleanupMu_) { return cleanupDone_ != cleanupRequested_; })) {
    const std::uint64_t target = cleanupRequested_;
    lock.unlock();
    RemoveOldBackups();
    lock.lock();
    cleanupDone_ = target;
    cleanupCv_.notify_all();
  }
}

void RotatingFileWriter::RemoveOldBackups() {
  // The directory the lines go to, never one made later under its name; a
  // description of its own, so listing moves no offset the writer shares.
  // (fd::OpenAt gives a high descriptor: a low one could be taken for the
  // parent's descriptor 3 or 4 by another thread.)
  errs::Result<fd::UniqueFd> dirFd = errs::Fail(ErrLogDirRemoved());
  {
    sync::MutexLock lock(fileMu_);
    if (!dirFd_.Valid() || DirRemoved()) return;
    dirFd = fd::OpenAt(dirFd_.Get(), ".", O_RDONLY | O_DIRECTORY, 0, {}, dir_);
  }
  if (!dirFd) return;
  DIR* dir = ::fdopendir(dirFd->Get());
  if (dir == nullptr) return;
  (void)dirFd->Release();  // closedir closes it
  struct Backup {
    StampTime time;
    std::string name;
    bool future;  // named later than now: its time is not to be trusted
  };
  std::vector<Backup> backups;
  const std::string prefix = stem_ + "-";
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name.size() != prefix.size() + kStampLen + ext_.size() || !name.starts_with(prefix) || !name.ends_with(ext_)) {
      continue;
    }
    const auto when = ParseStamp(name.substr(prefix.size(), kStampLen));
    if (!when) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({*when, std::string(name), false});
  }
  // The time and the name to keep are read only now, after the listing: a
  // rotation since then names a file the listing does not hold, and every
  // file it holds was named at or before this time unless the clock went
  // back, however late this clean-up runs.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(clock_());
  std::string keep;
  {
    sync::MutexLock lock(cleanupMu_);
    keep = cleanupKeep_;
  }
  for (Backup& b : backups) b.future = b.time > now;
  // Newest first: the file just rotated, then sound names by time, then
  // names from the future, which go first when too many are kept.
  auto rank = [&keep](const Backup& b) { return b.name == keep ? 0 : b.future ? 2 : 1; };
  std::ranges::sort(backups, [&rank](const Backup& a, const Backup& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  const auto cutoff = now - maxAge_;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (backups[i].name == keep) continue;
    const bool tooMany = maxBackups_ > 0 && i >= maxBackups_;
    const bool tooOld = maxAge_.count() > 0 && backups[i].time < cutoff;
    // Failures are ignored: the next clean-up tries again.
    if (tooMany || tooOld) (void)fd::UnlinkAt(::dirfd(dir), backups[i].name);
  }
  ::closedir(dir);
}

}  // namespace tessaryn::logformat
