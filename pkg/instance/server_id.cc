/*
 * Turns the server_id file of a data directory into UUID text. getServerId opens the file, checks
 * its type on the open descriptor, skips one byte, reads sixteen and has uuidText format them.
 * Each failing step returns its own error, and ReadFd closes the descriptor on all of these paths.
 */
#include "pkg/instance/server_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fmt.h"
#include "base/path.h"
#include "pkg/storage/path_error.h"

namespace agent::instance {
namespace {

constexpr size_t kServerIdSize = 16;

// Closes the descriptor on every way out; a close error is of no interest to a reader.
class ReadFd {
 public:
  // Takes ownership of `fd`, which may be negative after a failed open; the destructor then has
  // nothing to close.
  explicit ReadFd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time.
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

// The array reference fixes the length at compile time, so b[15] is in bounds. Bytes are printed
// in file order.
std::string uuidText(const uint8_t (&b)[kServerIdSize]) {
  return base::Sprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                       b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                       b[13], b[14], b[15]);
}

}  // namespace

base::Result<std::string> getServerId(const std::string& dataDir) {
  const std::string path = base::path::Join(dataDir, "server_id");
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the type check below refuses it.
  ReadFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    return base::Errorf("Could not open server_id file: %w",
                        storage::NewPathError("open", path, errno));
  }
  // Asking the descriptor, not the path, means the file checked is the file read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Errorf("Could not open server_id file: %w",
                        storage::NewPathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Errorf("Could not open server_id file: %w",
                        base::Errorf("open %s: not a regular file", path));
  }

  // The first byte is not part of the id.
  if (::lseek(fd.get(), 1, SEEK_SET) < 0) {
    return base::Errorf("Unable to read serverId from file: %w",
                        storage::NewPathError("seek", path, errno));
  }
  uint8_t id[kServerIdSize] = {};
  ssize_t n;
  do {
    n = ::read(fd.get(), id, sizeof id);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return base::Errorf("Unable to read serverId from file: %w",
                        storage::NewPathError("read", path, errno));
  }
  // Seeking past the end succeeds, so an empty file also gets this far and reads zero bytes.
  if (n == 0) return base::Errorf("Unable to read serverId from file: EOF");
  // A file of ten bytes leaves nine after the skipped one and fails here.
  if (static_cast<size_t>(n) < kServerIdSize) {
    return base::Errorf(
        "Unable to read serverId from file. '%s' does not contain enough bytes to be a serverId",
        path);
  }
  return uuidText(id);
}

}  // namespace agent::instance
