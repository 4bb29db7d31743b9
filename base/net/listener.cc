/*
 * Opens listening TCP and Unix-domain sockets and hands out accepted connections as streams.
 * Listen turns the address text into a socket address, then creates, binds and listens, and reads
 * back the port in use. Accept tries a non-blocking accept first and waits on the socket, the
 * context and closing only when nothing is queued. Accept and Pending each hold a Socket::Use, so
 * a Close from another thread can't release the descriptor under them.
 */
#include "base/net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/net/errors.h"
#include "base/net/socket.h"

namespace base::net {
namespace {

using internal::Socket;

struct Bound {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Bound> Parse(const std::string& net, std::string_view address) {
  Bound b;
  if (net == "unix") {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&b.addr);
    // The path must be shorter than sun_path, to leave room for its terminating zero.
    if (address.empty() || address.size() >= sizeof(un->sun_path)) {
      return MakeError<SyscallError>("bind", EINVAL);
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.data(), address.size());
    // The length counts the terminating zero, which the zeroed storage supplies. "/tmp/a" gives
    // the offset of sun_path plus 6 + 1.
    b.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    return b;
  }
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp) return hp.error();
  Result<int> port = ParsePort(hp->second);
  if (!port) return port.error();
  const std::string host = hp->first.empty() ? (net == "tcp6" ? "::" : "0.0.0.0") : hp->first;
  auto* in = reinterpret_cast<sockaddr_in*>(&b.addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&b.addr);
  // Both pointers view the same storage, and the family that parses decides its layout. "tcp"
  // tries IPv4 and then IPv6, while "tcp4" and "tcp6" each skip the other family.
  if (net != "tcp6" && inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(*port));
    b.len = sizeof(sockaddr_in);
  } else if (net != "tcp4" && inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(*port));
    b.len = sizeof(sockaddr_in6);
  } else {
    return Errorf("address %s: listening needs a numeric host", address);
  }
  return b;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view network,
                                                   std::string_view address) {
  const std::string net(network);
  auto fail = [&](Error err) -> Error {
    return MakeError<OpError>("listen", net, "", std::string(address), std::move(err));
  };
  if (net != "tcp" && net != "tcp4" && net != "tcp6" && net != "unix") {
    return fail(Errorf("unknown network %s", net));
  }
  Result<Bound> b = Parse(net, address);
  if (!b) return fail(b.error());
  const int fd = socket(b->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(MakeError<SyscallError>("socket", errno));
  // The Socket owns the descriptor from here; New closes it on failure, and the error returns
  // below close it through the Socket's destructor.
  Result<std::unique_ptr<Socket>> s = Socket::New(fd);
  if (!s) return fail(s.error());
  if (net != "unix") {
    const int one = 1;
    // Must come before bind to have an effect: it lets a restarted listener take a port whose old
    // connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&b->addr), b->len) != 0) {
    return fail(MakeError<SyscallError>("bind", errno));
  }
  if (listen(fd, SOMAXCONN) != 0) return fail(MakeError<SyscallError>("listen", errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Asks the kernel for the bound address, since a request for port 0 learns its real port only
  // here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = 0;
  if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  std::string addr = net == "unix" ? std::string(address)
                                   : internal::AddrText(reinterpret_cast<sockaddr*>(&ss), len);
  return std::unique_ptr<Listener>(new Listener(std::move(*s), net, std::move(addr), port));
}

Listener::Listener(std::unique_ptr<Socket> socket, std::string net, std::string addr, int port)
    : socket_(std::move(socket)), net_(std::move(net)), addr_(std::move(addr)), port_(port) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Stream>> Listener::Accept(const Context& ctx) {
  auto fail = [&](Error err) -> Error {
    return MakeError<OpError>("accept", net_, "", addr_, std::move(err));
  };
  Socket::Use use(socket_.get());
  if (!use) return fail(ErrClosed());
  // The context's error is returned bare, without the OpError that fail would put around it.
  if (ctx.IsDone()) return ctx.Err();
  Socket::Waiter waiter(socket_.get(), internal::Role::kRead, ctx);
  for (;;) {
    // The listening socket is non-blocking, so an empty queue gives EAGAIN and leads to Wait
    // below. The flags apply to the accepted descriptor, which doesn't inherit them on Linux.
    const int fd = accept4(socket_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Result<std::unique_ptr<Socket>> s = Socket::New(fd);
      if (!s) return fail(s.error());
      if (net_ != "unix") {
        const int one = 1;
        // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to
        // be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      return internal::NewSocketStream(std::move(*s), net_, internal::LocalAddrText(fd),
                                       internal::RemoteAddrText(fd));
    }
    // Tested before errno because Close shuts the socket down, which makes accept fail with an
    // error of its own; the caller should see ErrClosed instead.
    if (socket_->closed()) return fail(ErrClosed());
    // A connection that was reset before it was taken, or a signal: try again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(MakeError<SyscallError>("accept", errno));
    if (Error err = waiter.Wait(POLLIN)) {
      // Wait can end for the context or for a failure. Only the context's two errors pass through
      // unwrapped.
      if (err == Canceled() || err == DeadlineExceeded()) return err;
      return fail(err);
    }
  }
}

bool Listener::Pending() {
  Socket::Use use(socket_.get());
  if (!use) return false;
  pollfd fd{socket_->fd(), POLLIN, 0};
  int n;
  do {
    // A zero time-out makes poll report the present state and return at once; only an interrupted
    // call is repeated.
    n = poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (fd.revents & POLLIN) != 0;
}

Error Listener::Close() {
  Error err = socket_->Close();
  return err ? MakeError<OpError>("close", net_, "", addr_, std::move(err)) : nullptr;
}

}  // namespace base::net
