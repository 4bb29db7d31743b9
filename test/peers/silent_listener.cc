/*
 * Produces a loopback address where connecting hangs, by listening with a backlog of 0 and dialing
 * itself until a dial fails.
 */
#include "test/peers/silent_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "base/fmt.h"
#include "base/net/dial.h"

namespace agent::test::peers {

base::Result<std::unique_ptr<SilentListener>> SilentListener::Open() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::New("silent listener: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The zeroed port lets the system pick a free one, which getsockname then writes back into a for
  // the address.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 0) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return base::New("silent listener: cannot listen on 127.0.0.1");
  }
  // From here the object owns fd, so the returns below close it through the destructor.
  std::unique_ptr<SilentListener> l(
      new SilentListener(fd, "127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  // Dial until one dial goes unanswered: from then on the queue is full.
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 100 * base::kMillisecond);
    base::Result<std::unique_ptr<base::net::Stream>> s = base::net::Dial(ctx, "tcp", l->address_);
    cancel();
    // Any dial error counts as unanswered; each try gets 100 ms.
    if (!s) return l;
    l->queued_.push_back(std::move(*s));
  }
  return base::New("silent listener: the queue does not fill");
}

SilentListener::~SilentListener() {
  queued_.clear();
  close(fd_);
}

}  // namespace agent::test::peers
