/*
 * Opens client streams over TCP or Unix-domain sockets. Dial picks the path by network name; the
 * TCP path splits the address, looks up its endpoints and tries them in order, while the Unix path
 * builds a single endpoint from the file path. Both use ConnectTo, which starts a non-blocking
 * connect and waits under the caller's context, then hand the connected socket to a new stream.
 * Failures on either path are wrapped in an OpError that names the network and address.
 */
#include "base/net/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/net/errors.h"
#include "base/net/resolve.h"
#include "base/net/socket.h"

namespace base::net {
namespace {

using internal::Socket;

// A socket address ready for connect. The storage is large enough for either IP family or a Unix
// path and starts zeroed; text is the printable form used in errors and as the stream's remote
// address.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;
};

// The else branch takes the address to be IPv6, so callers must pass an endpoint of one of the two
// IP families.
void SetPort(Endpoint& e, int port) {
  if (e.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

Result<std::vector<Endpoint>> LookupNow(const std::string& host, int port, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // On failure getaddrinfo hands back no list, so there is nothing to free on this path.
  if (rc != 0) {
    const bool unknown = rc == EAI_NONAME || rc == EAI_NODATA;
    return MakeError<LookupError>(host, unknown ? "no such host" : gai_strerror(rc),
                                  rc == EAI_AGAIN);
  }
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    if (e.addr.ss_family != AF_INET && e.addr.ss_family != AF_INET6) continue;
    // The lookup was given no service name, so the port is still unset; it must be filled in
    // before the text is made from the address.
    SetPort(e, port);
    e.text = internal::AddrText(reinterpret_cast<const sockaddr*>(&e.addr), e.len);
    out.push_back(std::move(e));
  }
  freeaddrinfo(list);
  if (out.empty()) return MakeError<LookupError>(host, "no such host", false);
  return out;
}

// Addresses given as numbers resolve at once; names go to the resolver, which waits on its own
// sockets and the context together.
Result<std::vector<Endpoint>> Lookup(const Context& ctx, std::string host, int port, int family) {
  // With family unspecified, as for "tcp", an empty host becomes the IPv4 loopback; only "tcp6"
  // gets "::1".
  if (host.empty()) host = family == AF_INET6 ? "::1" : "127.0.0.1";
  // AI_NUMERICHOST keeps getaddrinfo from querying name servers, so this call does not block on
  // the network. Its error is dropped, since a failure here normally just means that the host is a
  // name.
  Result<std::vector<Endpoint>> numeric = LookupNow(host, port, family, AI_NUMERICHOST);
  if (numeric) return numeric;
  Result<std::vector<internal::Resolved>> found = internal::ResolveHost(ctx, host, family);
  if (!found) return found.error();
  std::vector<Endpoint> out;
  for (const internal::Resolved& r : *found) {
    Endpoint e;
    e.addr = r.addr;
    e.len = r.len;
    SetPort(e, port);
    e.text = internal::AddrText(reinterpret_cast<const sockaddr*>(&e.addr), e.len);
    out.push_back(std::move(e));
  }
  return out;
}

// One connection attempt; the error is what the dial error wraps.
Result<std::unique_ptr<Socket>> ConnectTo(const Context& ctx, const Endpoint& e) {
  const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError<SyscallError>("socket", errno);
  Result<std::unique_ptr<Socket>> s = Socket::New(fd);
  if (!s) return s.error();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return s;
  // EINPROGRESS is the usual answer of a non-blocking socket. After EINTR the connection also goes
  // on in the background, so both cases wait below instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return MakeError<SyscallError>("connect", errno);
  Socket::Use use(s->get());
  Socket::Waiter waiter(s->get(), internal::Role::kWrite, ctx);
  if (Error err = waiter.Wait(POLLOUT)) return err;
  // Becoming writable only says that the attempt has ended, not that it succeeded. The outcome is
  // in SO_ERROR: 0 when connected, otherwise the errno value, such as ECONNREFUSED.
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return MakeError<SyscallError>("connect", so_error);
  return s;
}

void SetKeepAlive(int fd, Duration period) {
  const int one = 1;
  // The socket options take whole seconds: 500 ms divides to 0 and is raised to 1, and 32767 is
  // the largest value Linux accepts.
  const int secs = static_cast<int>(std::clamp<int64_t>(period / kSecond, 1, 32767));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

Result<std::unique_ptr<Stream>> DialTcp(const Context& ctx, const std::string& net,
                                        std::string_view address, const DialOptions& options) {
  const int family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // Wraps an error for this dial. Before an endpoint is chosen the caller's address is reported;
  // after that, the text of the endpoint that failed.
  auto fail = [&](std::string addr, Error err) -> Error {
    return MakeError<OpError>("dial", net, "", std::move(addr), std::move(err));
  };
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp) return fail(std::string(address), hp.error());
  Result<int> port = ParsePort(hp->second);
  if (!port) return fail(std::string(address), port.error());
  Result<std::vector<Endpoint>> endpoints = Lookup(ctx, hp->first, *port, family);
  if (!endpoints) return fail(std::string(address), endpoints.error());
  Error first;
  std::string first_addr;
  for (const Endpoint& e : *endpoints) {
    Result<std::unique_ptr<Socket>> s = ConnectTo(ctx, e);
    if (s) {
      const int one = 1;
      setsockopt((*s)->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (options.keep_alive) SetKeepAlive((*s)->fd(), options.keep_alive_period);
      std::string local = internal::LocalAddrText((*s)->fd());
      return internal::NewSocketStream(std::move(*s), net, std::move(local), e.text);
    }
    // Once the context has ended, further attempts would fail too, so its error is returned at
    // once, even when an earlier endpoint failed for another reason.
    if (ctx.IsDone()) return fail(e.text, ctx.Err());
    // Keeps the first failure together with its own address, so that the final message does not
    // pair one endpoint with another's error.
    if (!first) {
      first = s.error();
      first_addr = e.text;
    }
  }
  return fail(first_addr, first);
}

Result<std::unique_ptr<Stream>> DialUnix(const Context& ctx, std::string_view path) {
  auto fail = [&](Error err) -> Error {
    return MakeError<OpError>("dial", "unix", "", std::string(path), std::move(err));
  };
  Endpoint e;
  sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&e.addr);
  // The path must leave room for a terminating zero byte: with the 108-byte sun_path of Linux, 107
  // bytes is the longest accepted.
  if (path.empty() || path.size() >= sizeof(un->sun_path)) {
    return fail(MakeError<SyscallError>("connect", EINVAL));
  }
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  // Counts the terminator, which the zeroed storage already supplies. With sun_path at offset 2,
  // "/tmp/s" gives 2 + 6 + 1 = 9.
  e.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  Result<std::unique_ptr<Socket>> s = ConnectTo(ctx, e);
  if (!s) return fail(s.error());
  std::string local = internal::LocalAddrText((*s)->fd());
  return internal::NewSocketStream(std::move(*s), "unix", std::move(local), std::string(path));
}

}  // namespace

Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view network,
                                     std::string_view address) {
  return Dial(ctx, network, address, DialOptions{});
}

Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view network,
                                     std::string_view address, const DialOptions& options) {
  const std::string net(network);
  // Checked before the network name, so a finished context is reported even for an unknown
  // network, and no lookup or socket is started.
  if (ctx.IsDone()) {
    return MakeError<OpError>("dial", net, "", std::string(address), ctx.Err());
  }
  if (net == "tcp" || net == "tcp4" || net == "tcp6") return DialTcp(ctx, net, address, options);
  if (net == "unix") return DialUnix(ctx, address);
  return MakeError<OpError>("dial", net, "", std::string(address),
                            Errorf("unknown network %s", net));
}

}  // namespace base::net
