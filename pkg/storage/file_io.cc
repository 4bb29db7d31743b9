#include "pkg/storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/fmt.h"
#include "base/path.h"
#include "pkg/storage/path_error.h"

namespace agent::storage {
namespace {

// Closes a descriptor on every way out unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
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

base::Error WriteTemp(int fd, std::string_view data, mode_t mode, const std::string& name) {
  if (::fchmod(fd, mode) != 0) return NewPathError("chmod", name, errno);
  if (base::Error err = WriteAll(fd, data, name)) return err;
  if (::fsync(fd) != 0) return NewPathError("sync", name, errno);
  return nullptr;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the type check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return NewPathError("open", path, errno);
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return NewPathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read %s: not a regular file", path);
  const auto too_large = [&] {
    return base::Errorf("read %s: larger than the limit of %d bytes", path, max_size);
  };
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large();

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    // The file may grow while it is read: one byte past the limit is enough to tell.
    const size_t left = max_size - out.size();
    const size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_size) return too_large();
  }
  return out;
}

base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto [dir, file] = base::path::Split(path);
  if (dir.empty()) dir = "./";
  std::string temp = dir + "." + file + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600, so the secret is never readable by others.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return NewPathError("create", temp, errno);
  FdCloser closer(fd);

  base::Error err = WriteTemp(fd, data, mode, temp);
  if (!err && ::close(closer.Release()) != 0) err = NewPathError("close", temp, errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = NewPathError("rename", path, errno);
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

}  // namespace agent::storage
