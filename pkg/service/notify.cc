/*
 * Sends one datagram per call to the service manager's socket and reports a failure to the caller.
 */
#include "pkg/service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fmt.h"

namespace agent::service {

base::Error Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return nullptr;
  const size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name as long as the whole array is refused too, which leaves room for a closing zero.
  if (len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
    return base::Errorf("unusable notification socket %q", path);
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  // Only the bytes of the name are counted: in an abstract name, trailing zeros would be part of
  // it.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&addr), addr_len);
  // Kept before close(), which may overwrite errno.
  const int err = errno;
  close(fd);
  if (n < 0) return base::Errorf("sendto %s: %s", path, std::strerror(err));
  return nullptr;
}

}  // namespace agent::service
