#pragma once

// Internal to base::net: one socket descriptor shared by the threads that use it, and the wait
// for readiness that also watches a context and the socket's closing.
//
// Why not close(2) at once: another thread may be blocked on the descriptor, and a closed number
// can be handed out again at any moment. Close() therefore marks the socket closed, shuts it
// down and wakes every wait; the descriptor itself is released when the last operation in
// progress ends.
//
// Waits poll the socket together with an eventfd. Reading and writing (and accepting, which is
// reading) each have an eventfd of their own, because at most one thread reads and one writes
// at a time: a wake-up meant for one role is never drained by the other. A blocked wait asks the
// context to signal its role's eventfd when it ends (AfterFunc); the callback holds the eventfd
// by shared ownership, so one that runs late harms nothing: the next wait drains it, finds its
// context still running and polls again.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net/stream.h"
#include "base/result.h"

namespace base::net::internal {

class Wakeup {
 public:
  // Fails with the eventfd error.
  static Result<std::shared_ptr<Wakeup>> New();
  explicit Wakeup(int fd) : fd_(fd) {}
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Signal() const;
  void Drain() const;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

enum class Role { kRead, kWrite };

class Socket {
 public:
  // Takes ownership of `fd`, which must be non-blocking. On failure `fd` is closed.
  static Result<std::unique_ptr<Socket>> New(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One operation's hold on the descriptor; false when the socket is closed.
  class Use {
   public:
    explicit Use(Socket* s);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    Socket* const s_;
    bool ok_;
  };

  // Waits, within one Use, until the descriptor is ready for `events` (POLLIN or POLLOUT, or
  // reports an error or hang-up), `ctx` ends (ctx.Err()) or Close is called (ErrClosed()).
  // Keep one Waiter per operation: it registers with the context once, at the first wait.
  class Waiter {
   public:
    Waiter(Socket* s, Role role, const Context& ctx);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    Error Wait(short events);

   private:
    Socket* const s_;
    const std::shared_ptr<Wakeup>& wake_;
    const Context& ctx_;
    bool armed_ = false;
    AfterFuncHandle alarm_;
  };

  // The descriptor, for use within a Use.
  int fd() const { return fd_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Marks the socket closed and wakes every wait. Null, the close(2) error (as a
  // SyscallError) when the descriptor could be closed at once, or ErrClosed() when the socket
  // was closed before.
  Error Close();

 private:
  Socket(int fd, std::shared_ptr<Wakeup> read_wake, std::shared_ptr<Wakeup> write_wake);

  const int fd_;
  const std::shared_ptr<Wakeup> read_wake_;
  const std::shared_ptr<Wakeup> write_wake_;
  std::atomic<bool> closed_{false};
  Mutex mu_;
  int users_ ABSL_GUARDED_BY(mu_) = 0;
  bool released_ ABSL_GUARDED_BY(mu_) = false;  // fd_ was closed
};

// A socket stream over `socket`; `net` ("tcp", "unix") and the addresses name it in errors.
std::unique_ptr<Stream> NewSocketStream(std::unique_ptr<Socket> socket, std::string net,
                                        std::string local, std::string remote);

// The address text of a socket address: "1.2.3.4:80", "[::1]:80", or a Unix socket path.
std::string AddrText(const sockaddr* sa, socklen_t len);
// The local and remote address texts of a connected descriptor.
std::string LocalAddrText(int fd);
std::string RemoteAddrText(int fd);

}  // namespace base::net::internal
