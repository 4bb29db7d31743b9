#include "pkg/update/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "pkg/helpers/logger.h"

namespace agent::update {
namespace {

base::Error SysError(std::string_view op, const std::string& name, int err_no) {
  return base::Errorf("%s %s: %s", op, name, std::strerror(err_no));
}

base::Error WriteAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace

base::Error writeBinaryFile(const std::string& name, std::string_view build) {
  // O_EXCL: a file that appeared meanwhile (another update, or a planted link) is never
  // written through; the caller's error path follows instead.
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return SysError("open", name, errno);
  helpers::Log().Info().Msg("copying binary to: " + name);
  base::Error err = WriteAll(fd, name, build);
  if (!err && fsync(fd) != 0) err = SysError("fsync", name, errno);
  // A close error can be the first sign of a failed write-back.
  if (close(fd) != 0 && !err) err = SysError("close", name, errno);
  if (err) {
    // A partial build is of no use to anyone, and would make later updates believe that one
    // is under way.
    unlink(name.c_str());
    return err;
  }
  helpers::Log().Info().Msg("copied!");
  return nullptr;
}

base::Error replaceBinary(Host& host, const std::string& path, std::string_view build) {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg("agent executable file: " + path);
  const std::string newName = path + ".new";
  const std::string oldName = path + ".old";
  if (base::Error err = writeBinaryFile(newName, build)) return err;

  // A build moved aside by an earlier update that could not be removed then.
  unlink(oldName.c_str());

  log.Info().Msg("renaming " + path + " to " + oldName);
  if (base::Error err = host.Rename(path, oldName)) return err;

  log.Info().Msg("renaming " + newName + " to " + path);
  if (base::Error err = host.Rename(newName, path)) {
    log.Info().Msg("failed! rollback " + oldName + " to " + path);
    if (base::Error back = host.Rename(oldName, path)) {
      log.Error().Msgf("rollback failed: %s", back.Message());
    }
    return err;
  }

  log.Info().Msg("remove old file: " + oldName);
  if (unlink(oldName.c_str()) != 0) {
    log.Warn().Msgf("Could not clean up old file: %s", SysError("remove", oldName, errno));
  }
  log.Info().Msg("binary replaced successfully");
  return nullptr;
}

}  // namespace agent::update
