#include "pkg/services/querylog/config_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/fmt.h"
#include "base/path.h"
#include "pkg/storage/path_error.h"

namespace agent::services::querylog {
namespace {

using storage::NewPathError;

// Closes a descriptor on every way out unless closed already.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct Owner {
  uid_t uid;
  gid_t gid;
};

base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Writes `data` to a new temporary file beside `path` with `mode` (and `owner` when given),
// flushes it and renames it to `path`; removes the temporary file on failure.
base::Error WriteAndRename(const std::string& path, std::string_view data, mode_t mode,
                           const std::optional<Owner>& owner, const RenameFunc& rename) {
  auto [dir, file] = base::path::Split(path);
  if (dir.empty()) dir = "./";
  std::string temp = dir + "." + file + ".tmp-XXXXXX";
  // Created with mode 0600: nobody else reads the text before it is complete.
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return NewPathError("create", temp, errno);
  Fd fd(raw);

  base::Error err;
  if (owner) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      err = NewPathError("stat", temp, errno);
    } else if ((st.st_uid != owner->uid || st.st_gid != owner->gid) &&
               ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
      err = NewPathError("chown", temp, errno);
    }
  }
  // After the owner: changing the owner clears set-id bits.
  if (!err && ::fchmod(fd.get(), mode) != 0) err = NewPathError("chmod", temp, errno);
  if (!err) err = WriteAll(fd.get(), data, temp);
  if (!err && ::fsync(fd.get()) != 0) err = NewPathError("sync", temp, errno);
  if (!err && fd.Close() != 0) err = NewPathError("close", temp, errno);
  if (!err && rename(temp.c_str(), path.c_str()) != 0) err = NewPathError("rename", path, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable; the new file is in place whatever this gives.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return nullptr;
}

}  // namespace

int SystemRename(const char* from, const char* to) { return ::rename(from, to); }

base::Error ReplaceFileContent(const std::string& path, std::string_view data,
                               const RenameFunc& rename) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return NewPathError("stat", path, errno);
    return WriteAndRename(path, data, 0600, std::nullopt, rename);
  }
  // Renaming over a link would replace the link; the instance reads the file it leads to.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return NewPathError("resolve", path, errno);
  const std::string target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return NewPathError("stat", target, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("write %s: not a regular file", target);
  return WriteAndRename(target, data, st.st_mode & 07777, Owner{st.st_uid, st.st_gid}, rename);
}

base::Error WritePrivateFile(const std::string& path, std::string_view data,
                             const RenameFunc& rename) {
  return WriteAndRename(path, data, 0600, std::nullopt, rename);
}

}  // namespace agent::services::querylog
