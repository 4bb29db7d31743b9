/*
 * Opens a listening socket on a free loopback port together with an eventfd that serves as a stop
 * signal. Accept polls both, and Wake makes the eventfd readable for good, since nothing here
 * reads it back. Owners should end their loops before destroying the object, which closes both
 * descriptors.
 */
#include "test/peers/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fmt.h"

namespace agent::test::peers {

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Open() {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener());
  l->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  l->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is 0, so bind picks a free one and getsockname writes it back. If a step
  // fails, the destructor closes whatever was opened.
  if (l->listen_fd_ < 0 || l->wake_fd_ < 0 ||
      bind(l->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(l->listen_fd_, 16) != 0 ||
      getsockname(l->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("unable to listen on 127.0.0.1: %s", std::strerror(errno));
  }
  l->port_ = ntohs(addr.sin_port);
  return l;
}

LoopbackListener::~LoopbackListener() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

int LoopbackListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Checked before accepting, so connections still queued are not handed out after a wake-up.
    if (fds[1].revents != 0) return -1;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that has already gone, leads back to the poll.
    if (fd >= 0) return fd;
  }
}

void LoopbackListener::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof(one));
}

}  // namespace agent::test::peers
