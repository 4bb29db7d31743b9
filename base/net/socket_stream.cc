// The stream over a connected socket (TCP or Unix-domain), made by Dial and Accept.

#include <sys/socket.h>

#include <cerrno>

#include "base/net/errors.h"
#include "base/net/socket.h"

namespace base::net::internal {
namespace {

// Each read or write tries the system call first, waits only when the non-blocking descriptor
// reports EAGAIN, and then tries again. The Use held throughout keeps the descriptor from being
// released under a running call.
class SocketStream final : public Stream {
 public:
  SocketStream(std::unique_ptr<Socket> socket, std::string net, std::string local,
               std::string remote)
      : socket_(std::move(socket)),
        net_(std::move(net)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  IoResult Read(const Context& ctx, std::span<uint8_t> buf) override {
    // recv with a zero length returns 0, which the loop below would take for the end of the
    // stream.
    if (buf.empty()) return {};
    Socket::Use use(socket_.get());
    if (!use) return {0, OpErr("read", ErrClosed())};
    // Tested before the first recv, so an ended context gives its error even when bytes are
    // waiting.
    if (ctx.IsDone()) return {0, ctx.Err()};
    // Declared after use, so it is destroyed first, while the hold on the descriptor still stands.
    Socket::Waiter waiter(socket_.get(), Role::kRead, ctx);
    for (;;) {
      const ssize_t n = recv(socket_->fd(), buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      // Close shuts the socket down, which can make recv return 0, so this test must come before
      // the one for the end of the stream; otherwise a local close would pass for the peer's.
      if (socket_->closed()) return {0, OpErr("read", ErrClosed())};
      if (n == 0) return {0, EndOfStream()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SysErr("read", errno)};
      if (Error err = waiter.Wait(POLLIN)) return {0, Outcome("read", err)};
    }
  }

  IoResult ReadNow(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    Socket::Use use(socket_.get());
    if (!use) return {0, OpErr("read", ErrClosed())};
    for (;;) {
      const ssize_t n = recv(socket_->fd(), buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, EndOfStream()};
      if (errno == EINTR) continue;
      // Nothing has arrived: 0 bytes with a null error, which is how a caller tells this from the
      // end of the stream.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {0, SysErr("read", errno)};
    }
  }

  IoResult Write(const Context& ctx, std::span<const uint8_t> data) override {
    Socket::Use use(socket_.get());
    if (!use) return {0, OpErr("write", ErrClosed())};
    if (ctx.IsDone()) return {0, ctx.Err()};
    Socket::Waiter waiter(socket_.get(), Role::kWrite, ctx);
    size_t done = 0;
    // A send may take only a part: of 10 bytes with 4 taken, done becomes 4 and the next send
    // offers the other 6. Empty data skips the loop and succeeds.
    while (done < data.size()) {
      // MSG_NOSIGNAL: a peer that went away is an EPIPE error, not a process-ending signal.
      const ssize_t n = send(socket_->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (socket_->closed()) return {done, OpErr("write", ErrClosed())};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, SysErr("write", errno)};
      if (Error err = waiter.Wait(POLLOUT)) return {done, Outcome("write", err)};
    }
    return {done, nullptr};
  }

  Error Close() override {
    Error err = socket_->Close();
    return err ? OpErr("close", err) : nullptr;
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  Error OpErr(const char* op, Error err) const {
    return MakeError<OpError>(op, net_, local_, remote_, std::move(err));
  }
  Error SysErr(const char* op, int code) const {
    return OpErr(op, MakeError<SyscallError>(op, code));
  }
  // A wait ended by the context gives the context's error as it is; anything else is a failure
  // of the operation.
  Error Outcome(const char* op, Error err) const {
    // A wait ended by Close gives ErrClosed(), which matches neither and so gets the operation and
    // addresses around it.
    if (err == Canceled() || err == DeadlineExceeded()) return err;
    return OpErr(op, std::move(err));
  }

  const std::unique_ptr<Socket> socket_;
  const std::string net_;
  const std::string local_;
  const std::string remote_;
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(std::unique_ptr<Socket> socket, std::string net,
                                        std::string local, std::string remote) {
  return std::make_unique<SocketStream>(std::move(socket), std::move(net), std::move(local),
                                        std::move(remote));
}

}  // namespace base::net::internal
