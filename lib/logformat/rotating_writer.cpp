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
#include <vector>

#include <fmt/format.h>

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

void CloseFd(int fd) {
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (fd >= 0) (void)::close(fd);
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" as local time.
std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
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
  return system_clock::from_time_t(t) + std::chrono::milliseconds(millis);
}

errs::Status WriteAll(int fd, std::string_view data, std::uint64_t& written, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::FromErrno(errno, "write " + path));
    }
    written += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

errs::Result<int> OpenFileHighCloexec(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errs::Fail(errs::FromErrno(errno, "open " + path));
  if (fd >= kMinOwnFd) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kMinOwnFd);
  const int err = errno;
  CloseFd(fd);
  if (high < 0) return errs::Fail(errs::FromErrno(err, "fcntl " + path));
  return high;
}

RotatingFileWriter::RotatingFileWriter(std::string path, std::uint64_t maxSize, std::size_t maxBackups,
                                       std::chrono::seconds maxAge, Clock clock)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      stem_([this] {
        const std::string base = BaseOf(path_);
        return base.substr(0, base.size() - ExtOf(base).size());
      }()),
      ext_(ExtOf(BaseOf(path_))),
      maxSize_(maxSize),
      maxBackups_(maxBackups),
      maxAge_(maxAge),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
      cleaner_([this](const std::stop_token& stop) { CleanupLoop(stop); }) {}

RotatingFileWriter::~RotatingFileWriter() {
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
  CloseFd(fd_);
}

errs::Status RotatingFileWriter::WriteLine(std::string_view line) {
  if (line.size() > maxSize_) {
    return errs::Fail(
        errs::Error::New(fmt::format("write length {} exceeds maximum file size {}", line.size(), maxSize_)));
  }
  std::lock_guard lock(fileMu_);
  if (fd_ < 0) {
    if (auto ok = OpenExistingOrNew(line.size()); !ok) return ok;
  } else if (size_ + line.size() > maxSize_) {
    // size_ > 0 here (line.size() <= maxSize_), so an empty file is never
    // rotated: a full disk cannot turn into a rotation loop.
    if (auto ok = Rotate(); !ok) return ok;
  }
  return WriteAll(fd_, line, size_, path_);
}

errs::Status RotatingFileWriter::OpenExistingOrNew(std::size_t writeLen) {
  if (auto ok = MakeDirs(); !ok) return ok;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return Rotate();
    return errs::Fail(errs::FromErrno(errno, "stat " + path_).Wrap("error getting log file info"));
  }
  const auto existing = static_cast<std::uint64_t>(st.st_size);
  // Append only while the file stays below the limit; an empty file is
  // appended to rather than rotated.
  if (existing > 0 && existing + writeLen >= maxSize_) return Rotate();
  auto fd = OpenFileHighCloexec(path_, O_WRONLY | O_APPEND, 0);
  if (!fd) return Rotate();  // unusable as it is: move it aside, start afresh
  struct stat opened {};
  fd_ = *fd;
  size_ = ::fstat(fd_, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : existing;
  RequestCleanup();
  return {};
}

errs::Status RotatingFileWriter::Rotate() {
  if (auto ok = MakeDirs(); !ok) return ok;
  mode_t mode = kFileMode;
  bool moved = false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return errs::Fail(errs::Error::New(fmt::format("can't rename log file: {} is not a regular file", path_)));
    }
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite a rotated file.
    auto when = clock_();
    std::string backup = dir_ + "/" + BackupName(when);
    struct stat taken {};
    for (int i = 0; i < 1000 && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      when += std::chrono::milliseconds(1);
      backup = dir_ + "/" + BackupName(when);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      // The open file (if any) stays as it is and takes no more lines until
      // a later rotation succeeds: it never grows beyond the limit.
      return errs::Fail(
          errs::FromErrno(errno, fmt::format("rename {} {}", path_, backup)).Wrap("can't rename log file"));
    }
    moved = true;
  } else if (errno != ENOENT) {
    return errs::Fail(errs::FromErrno(errno, "stat " + path_).Wrap("error getting log file info"));
  }
  // The old descriptor now refers to the moved (or deleted) file.
  CloseFd(fd_);
  fd_ = -1;
  size_ = 0;
  auto fd = OpenFileHighCloexec(path_, O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, mode);
  if (!fd) return errs::Fail(fd.error().Wrap("can't open new logfile"));
  // Keep exactly the bits of the file moved aside, whatever the umask.
  if (moved) (void)::fchmod(*fd, mode);
  fd_ = *fd;
  RequestCleanup();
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

void RotatingFileWriter::RequestCleanup() {
  if (maxBackups_ == 0 && maxAge_.count() == 0) return;
  {
    std::lock_guard lock(cleanupMu_);
    ++cleanupRequested_;
  }
  cleanupCv_.notify_all();
}

bool RotatingFileWriter::WaitCleanupIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cleanupMu_);
  return cleanupCv_.wait_for(lock, timeout, [this] { return cleanupDone_ == cleanupRequested_; });
}

void RotatingFileWriter::CleanupLoop(const std::stop_token& stop) {
  std::unique_lock lock(cleanupMu_);
  while (cleanupCv_.wait(lock, stop, [this] { return cleanupDone_ != cleanupRequested_; })) {
    const std::uint64_t target = cleanupRequested_;
    lock.unlock();
    RemoveOldBackups();
    lock.lock();
    cleanupDone_ = target;
    cleanupCv_.notify_all();
  }
}

void RotatingFileWriter::RemoveOldBackups() const {
  // A high descriptor even for a moment: a low one could be taken for the
  // parent's descriptor 3 or 4 by another thread.
  auto dirFd = OpenFileHighCloexec(dir_, O_RDONLY | O_DIRECTORY, 0);
  if (!dirFd) return;
  DIR* dir = ::fdopendir(*dirFd);
  if (dir == nullptr) {
    CloseFd(*dirFd);
    return;
  }
  struct Backup {
    system_clock::time_point time;
    std::string name;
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
    backups.push_back({*when, std::string(name)});
  }
  std::ranges::sort(
      backups, [](const Backup& a, const Backup& b) { return a.time != b.time ? a.time > b.time : a.name > b.name; });
  const auto cutoff = clock_() - maxAge_;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool tooMany = maxBackups_ > 0 && i >= maxBackups_;
    const bool tooOld = maxAge_.count() > 0 && backups[i].time < cutoff;
    // Failures are ignored: the next clean-up tries again.
    if (tooMany || tooOld) (void)::unlinkat(::dirfd(dir), backups[i].name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace tessaryn::logformat
