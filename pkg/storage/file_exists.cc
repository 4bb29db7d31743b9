/*
 * Probes for a file by opening it and judging errno, so symbolic links are followed to their
 * target.
 */
#include "pkg/storage/file_exists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/helpers/logger.h"
#include "pkg/storage/path_error.h"

namespace agent::storage {

bool FileExists(const std::string& name) {
  // O_NOCTTY keeps a terminal opened here from becoming the controlling one.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno != ENOENT;
  if (::close(fd) != 0) {
    helpers::Log()
        .Warn()
        .Str("file", name)
        .Err(NewPathError("close", name, errno))
        .Msg("unable to close file");
  }
  return true;
}

}  // namespace agent::storage
