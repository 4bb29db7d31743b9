/*
 * Appends log records to a file as JSON lines and moves the file aside when it is full. Write
 * formats a record and hands it to WriteBytes, which takes the mutex, opens the file if none is
 * open, rotates if the record does not fit, then writes. The open descriptor and the byte count
 * change together under that mutex, so the open, rotate and create steps need it held.
 * NewFileWriterFor resolves the path and creates the folder before a writer exists.
 */
#include "pkg/helpers/file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fmt.h"
#include "base/path.h"
#include "pkg/helpers/log_json.h"
#include "pkg/helpers/logger.h"

namespace agent::helpers {
namespace {

constexpr uint32_t kNewFileMode = 0600;
constexpr uint32_t kFolderMode = 0744;
// How far a backup name may move on (in milliseconds) to avoid one that is taken.
constexpr int kBackupNameTries = 1000;

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// For example, "/var/log/agent.log" at 08:00:00.250 UTC on 2024-05-01 gives
// "/var/log/agent-2024-05-01T08-00-00.250.log".
std::string BackupName(const std::string& path, base::Time t) {
  const auto [dir, file] = base::path::Split(path);
  const std::string ext = base::path::Ext(file);
  const std::string stem = file.substr(0, file.size() - ext.size());
  const absl::Time at = absl::FromUnixNanos(t.time_since_epoch().count());
  return dir + stem + "-" + absl::FormatTime("%Y-%m-%dT%H-%M-%E3S", at, absl::UTCTimeZone()) + ext;
}

// Renames `from` to `to` unless `to` exists; false with errno EEXIST when it does.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so a backup made meanwhile by another process is
  // not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL) return false;
  // The file system cannot refuse to replace: check first (a race here is harmless enough).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    // The successful lstat leaves errno at EINVAL; Rotate tries the next name only on EEXIST.
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Creates `dir` and its missing parents with `mode`, as mkdir -p does.
base::Error MkdirAll(const std::string& dir, uint32_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : SysError("mkdir", dir, ENOTDIR);
  }
  // The recursion stops at the first ancestor that exists, or where a path is its own parent, such
  // as "/".
  const std::string parent = base::path::Dir(dir);
  if (parent != dir) {
    if (base::Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    // Another process may create the folder between the stat and the mkdir; that counts as
    // success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return SysError("mkdir", dir, err);
  }
  return nullptr;
}

bool Blank(std::string_view s) {
  for (const char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  base::MutexLock l(&mu_);
  if (fd_ >= 0) ::close(fd_);
}

base::Time RotatingFileWriter::Now() {
  return options_.clock ? options_.clock->Now() : base::Time(std::chrono::system_clock::now());
}

base::Error RotatingFileWriter::Write(const Record& record) {
  // Keeps its capacity between records, and is filled before WriteBytes takes the mutex.
  thread_local std::string line;
  line.clear();
  AppendJSONRecord(&line, record, options_.zone);
  line.push_back('\n');
  return WriteBytes(line);
}

base::Error RotatingFileWriter::WriteBytes(std::string_view bytes) {
  const int64_t len = static_cast<int64_t>(bytes.size());
  // Such a record would not fit even an empty file, so it is refused before anything is opened or
  // rotated.
  if (len > options_.max_size) {
    return base::Errorf("log record of %d bytes exceeds the maximum file size of %d bytes", len,
                        options_.max_size);
  }
  base::MutexLock l(&mu_);
  // True at the first record and also after a failed rotation, so a later record tries to open the
  // file again.
  if (fd_ < 0) {
    if (base::Error err = OpenExistingOrNew(len)) return err;
  }
  // An open file may be filled exactly: with a maximum of 100 and 90 bytes held, 10 more stay and
  // 11 rotate. OpenExistingOrNew is stricter and rotates at 90 + 10.
  if (size_ + len > options_.max_size) {
    if (base::Error err = Rotate()) return err;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", options_.path, errno);
    }
    // Counted per partial write, so the size stays right if a later part fails.
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

base::Error RotatingFileWriter::OpenExistingOrNew(int64_t first_write) {
  struct stat st;
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return CreateNew(kNewFileMode);
    return SysError("stat", options_.path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("open %s: not a regular file", options_.path);
  if (st.st_size + first_write >= options_.max_size) return Rotate();
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Rotate();  // cannot append: move it aside and start afresh
  fd_ = fd;
  size_ = st.st_size;
  return nullptr;
}

base::Error RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before any step that can fail, so an early return cannot leave a closed descriptor
    // in use.
    fd_ = -1;
  }
  uint32_t mode = kNewFileMode;
  struct stat st;
  if (::stat(options_.path.c_str(), &st) == 0) {
    // Only a log file is ever moved aside, never a folder or device that took its name.
    if (!S_ISREG(st.st_mode)) return base::Errorf("rename %s: not a regular file", options_.path);
    // Keeps the permission bits and drops the file type.
    mode = st.st_mode & 07777;
    const base::Time now = Now();
    bool moved = false;
    for (int i = 0; i < kBackupNameTries && !moved; ++i) {
      // The time is read once, so the tries cover now to now + 999 ms.
      const std::string backup = BackupName(options_.path, now + base::kMillisecond * i);
      if (RenameNoReplace(options_.path, backup)) {
        moved = true;
      } else if (errno != EEXIST) {
        return SysError("rename", options_.path, errno);
      }
    }
    if (!moved) return SysError("rename", options_.path, EEXIST);
  } else if (errno != ENOENT) {
    return SysError("stat", options_.path, errno);
  }
  return CreateNew(mode);
}

base::Error RotatingFileWriter::CreateNew(uint32_t mode) {
  // O_EXCL fails if something has taken the path since it was checked or renamed.
  const int fd =
      ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", options_.path, errno);
  ::fchmod(fd, mode);  // the process umask must not change the mode
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

std::shared_ptr<Writer> NewFileWriterFor(std::string_view value, RotatingFileOptions defaults) {
  if (Blank(value)) return nullptr;
  const auto [dir, file] = base::path::Split(value);
  if (file.empty()) {
    Log().Warn().Str("path", value).Msg("log file name is empty, logs will be written to stderr");
    return nullptr;
  }
  std::string abs_dir;
  if (base::path::IsAbs(dir)) {
    abs_dir = base::path::Clean(dir);
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
      Log()
          .Warn()
          .Str("path", dir)
          .Err(SysError("getwd", ".", errno))
          .Msg("unable to resolve directory for log file, logs will be written to stderr");
      return nullptr;
    }
    // Fixed here, so a later change of working folder does not move the log. In "/srv",
    // "logs/agent.log" gives "/srv/logs".
    abs_dir = base::path::Join(cwd, dir);
    std::free(cwd);
  }
  if (base::Error err = MkdirAll(abs_dir, kFolderMode)) {
    Log()
        .Warn()
        .Str("path", abs_dir)
        .Err(err)
        .Msg("unable to create log directory, logs will be written to stderr");
    return nullptr;
  }
  // The file itself is not opened yet; a failure to open it is returned by Write.
  defaults.path = base::path::Join(abs_dir, file);
  return std::make_shared<RotatingFileWriter>(std::move(defaults));
}

std::shared_ptr<Writer> newFileWriter() {
  const char* value = std::getenv("CONFIG_LOG_FILE");
  // An unset variable counts as blank; a string_view must not be built from a null pointer.
  return NewFileWriterFor(value == nullptr ? "" : value);
}

}  // namespace agent::helpers
