/*
 * Provides the socket ownership and waiting that blocking-style stream operations are built on. An
 * operation holds a Use, tries its system call and, if that would block, calls Waiter::Wait, which
 * polls the socket together with the Wakeup of its role. Close marks the socket closed and signals
 * both wakeups; the descriptor itself is closed at once when nobody uses it, otherwise by the last
 * Use. The user count and the released flag are guarded by the socket's mutex, so the descriptor
 * is closed exactly once.
 */
#include "base/net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "base/net/errors.h"

namespace base::net::internal {

Result<std::shared_ptr<Wakeup>> Wakeup::New() {
  // Non-blocking, so that draining an empty counter returns at once instead of hanging.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return MakeError<SyscallError>("eventfd", errno);
  return std::make_shared<Wakeup>(fd);
}

Wakeup::~Wakeup() { close(fd_); }

void Wakeup::Signal() const {
  const uint64_t one = 1;
  // Only a full counter can fail, and then the descriptor is readable anyway.
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof(one));
}

void Wakeup::Drain() const {
  // One read resets the counter, however many signals have added up: after two signals it yields 2
  // and the descriptor is no longer readable.
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof(count));
}

// Takes ownership of fd even on failure, when it closes it; the caller must not close it again.
Result<std::unique_ptr<Socket>> Socket::New(int fd) {
  Result<std::shared_ptr<Wakeup>> r = Wakeup::New();
  Result<std::shared_ptr<Wakeup>> w = r ? Wakeup::New() : r;
  if (!r || !w) {
    close(fd);
    return r ? w.error() : r.error();
  }
  return std::unique_ptr<Socket>(new Socket(fd, std::move(*r), std::move(*w)));
}

Socket::Socket(int fd, std::shared_ptr<Wakeup> read_wake, std::shared_ptr<Wakeup> write_wake)
    : fd_(fd), read_wake_(std::move(read_wake)), write_wake_(std::move(write_wake)) {}

Socket::~Socket() {
  MutexLock l(&mu_);
  if (!released_) close(fd_);
}

Socket::Use::Use(Socket* s) : s_(s) {
  // The closed test and the count share the mutex with Close: either Close sees this user and
  // leaves the descriptor open, or this user sees the socket closed and isn't counted.
  MutexLock l(&s_->mu_);
  ok_ = !s_->closed();
  if (ok_) ++s_->users_;
}

Socket::Use::~Use() {
  if (!ok_) return;
  MutexLock l(&s_->mu_);
  // Only the last user of a closed socket releases the descriptor. Closing it earlier would let
  // the kernel reuse the number while another thread still works on it.
  if (--s_->users_ == 0 && s_->closed() && !s_->released_) {
    s_->released_ = true;
    close(s_->fd_);
  }
}

Error Socket::Close() {
  Error err;
  {
    MutexLock l(&mu_);
    if (closed()) return ErrClosed();
    // Set before the wakeups are signalled, so that a woken waiter finds the socket closed.
    closed_.store(true, std::memory_order_release);
    if (users_ == 0) {
      released_ = true;
      if (close(fd_) != 0) err = MakeError<SyscallError>("close", errno);
    } else {
      // Ends the peer's view of the stream now; the last user releases the descriptor.
      shutdown(fd_, SHUT_RDWR);
    }
  }
  // Each role has its own wakeup, so both must be signalled to end a waiting reader and a waiting
  // writer.
  read_wake_->Signal();
  write_wake_->Signal();
  return err;
}

Socket::Waiter::Waiter(Socket* s, Role role, const Context& ctx)
    : s_(s), wake_(role == Role::kRead ? s->read_wake_ : s->write_wake_), ctx_(ctx) {}

Socket::Waiter::~Waiter() {
  if (armed_) alarm_.Stop();
}

Error Socket::Waiter::Wait(short events) {
  for (;;) {
    if (s_->closed()) return ErrClosed();
    if (ctx_.IsDone()) return ctx_.Err();
    // The context's callback is registered on the first wait only, so an operation that succeeds
    // at once never pays for it.
    if (!armed_) {
      armed_ = true;
      alarm_ = AfterFunc(ctx_, [wake = wake_] { wake->Signal(); });
      continue;  // the context may have ended meanwhile
    }
    pollfd fds[2] = {{s_->fd_, events, 0}, {wake_->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return MakeError<SyscallError>("poll", errno);
    }
    if (fds[1].revents != 0) {
      // A closing socket keeps its signal so that the other role's wait sees it too.
      if (!s_->closed()) wake_->Drain();
      // A wakeup carries no reason; the checks at the top of the loop tell closing from the
      // context's end.
      continue;
    }
    // Errors and hang-ups also count as ready: the caller repeats its system call and gets the
    // precise error from it.
    if (fds[0].revents != 0) return nullptr;
  }
}

std::string AddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
      return absl::StrCat(host, ":", ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
      // The brackets keep the port apart from the address's own colons, as in "[::1]:7687".
      return absl::StrCat("[", host, "]:", ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      // An unnamed Unix socket reports only the family, so max is 0 and the text is empty.
      // Otherwise the text ends at the first zero byte or at the reported length.
      const size_t max =
          len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, std::min(max, sizeof(un->sun_path))));
    }
    default:
      return "";
  }
}

std::string LocalAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(reinterpret_cast<const sockaddr*>(&ss), len);
}

std::string RemoteAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace base::net::internal
