/*
 * Resolves a host name with c-ares on the calling thread. ResolveHost starts the query, then polls
 * the resolver's sockets together with a Wakeup that the end of the context signals, and feeds
 * ready sockets and time-outs back to the resolver until OnResult marks the lookup done. OnResult
 * copies the addresses into the Lookup, and Failure turns a resolver status into a LookupError.
 * The optional test server list is shared by all lookups and guarded by its mutex.
 */
#include "base/net/resolve.h"

#include <ares.h>
#include <poll.h>
#include <sys/time.h>

#include <cstring>
#include <mutex>

#include "base/mutex.h"
#include "base/net/errors.h"
#include "base/net/socket.h"

namespace base::net::internal {
namespace {

Mutex servers_mu;
std::string test_servers ABSL_GUARDED_BY(servers_mu);

std::string TestServers() {
  // Returns a copy made under the lock, so the caller can use it after the lock is gone.
  MutexLock l(&servers_mu);
  return test_servers;
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Resolved> out;
};

void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      // Skips a node whose address wouldn't fit, as the memcpy below writes into a fixed
      // sockaddr_storage.
      if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
      if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
      Resolved r;
      std::memcpy(&r.addr, n->ai_addr, n->ai_addrlen);
      r.len = n->ai_addrlen;
      lookup->out.push_back(r);
    }
  }
  // The callback owns the result, so it is freed here once the addresses have been copied.
  if (result != nullptr) ares_freeaddrinfo(result);
}

// An unknown name and a name without records both read "no such host" and count as permanent. Of
// the rest, only a malformed name and lack of memory are permanent.
Error Failure(const std::string& host, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return MakeError<LookupError>(host, "no such host", false);
    default:
      // Time-outs, refused or failing servers: may work later.
      return MakeError<LookupError>(host, ares_strerror(status),
                                    status != ARES_EBADNAME && status != ARES_ENOMEM);
  }
}

// Closes the channel on every path; callbacks still pending run now, with ARES_EDESTRUCTION.
struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
};

}  // namespace

void SetResolverServersForTesting(std::string servers) {
  MutexLock l(&servers_mu);
  test_servers = std::move(servers);
}

Result<std::vector<Resolved>> ResolveHost(const Context& ctx, const std::string& host, int family) {
  // Runs once per process, even with concurrent first calls. A failure is remembered and returned
  // by each later lookup.
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  if (init != ARES_SUCCESS) return Failure(host, init);
  Result<std::shared_ptr<Wakeup>> wake = Wakeup::New();
  if (!wake) return wake.error();

  // Must outlive the channel in the block below: destroying the channel can still call OnResult
  // with this object's address.
  Lookup lookup;
  {
    Channel channel;
    ares_options options{};
    if (const int rc = ares_init_options(&channel.ch, &options, 0); rc != ARES_SUCCESS) {
      channel.ch = nullptr;
      return Failure(host, rc);
    }
    if (const std::string servers = TestServers(); !servers.empty()) {
      ares_set_servers_ports_csv(channel.ch, servers.c_str());
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // OnResult may run inside this call, for instance when the answer needs no query; the loop is
    // then skipped.
    ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, OnResult, &lookup);

    // The callback holds its own reference to the wakeup, so a late signal still finds an open
    // descriptor.
    AfterFuncHandle alarm = AfterFunc(ctx, [w = *wake] { w->Signal(); });
    while (!lookup.done && !ctx.IsDone()) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int mask = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM + 1];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
        if (events != 0) fds[n++] = {socks[i], events, 0};
      }
      fds[n] = {(*wake)->fd(), POLLIN, 0};
      timeval tv{};
      const timeval* next = ares_timeout(channel.ch, nullptr, &tv);
      // Microseconds are rounded up: 1500 gives (1500 + 999) / 1000 = 2 ms. Rounding down would
      // make poll return before the time-out is due and spin. Without a pending time-out, -1 waits
      // for a descriptor.
      const int wait_ms =
          next == nullptr ? -1
                          : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
      const int rc = poll(fds, n + 1, wait_ms);
      if (rc < 0 && errno != EINTR) break;
      if (fds[n].revents != 0) (*wake)->Drain();
      bool any = false;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        any = true;
        // Errors and hang-ups count as readable, so the resolver touches the socket and notices
        // the failure.
        const bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool w = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channel.ch, r ? fds[i].fd : ARES_SOCKET_BAD,
                        w ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Nothing ready: let the resolver handle its time-outs (it retries or gives up).
      if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    alarm.Stop();
    // An answer that is already in wins over a context that ended at the same moment, because done
    // is tested first.
    if (!lookup.done) {
      // The context ended first: the channel goes, and the answer with it.
      return ctx.Err() ? ctx.Err() : Failure(host, ARES_ECANCELLED);
    }
  }
  if (lookup.status != ARES_SUCCESS) return Failure(host, lookup.status);
  if (lookup.out.empty()) return Failure(host, ARES_ENODATA);
  return std::move(lookup.out);
}

}  // namespace base::net::internal
