#pragma once

// A listening stream socket whose Accept takes a Context.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net/stream.h"
#include "base/result.h"

namespace base::net {

namespace internal {
class Socket;
}

class Listener {
 public:
  // Listens on `address` over `network`: "tcp", "tcp4", "tcp6" with a numeric "host:port"
  // (port 0: the system picks one; see Addr), or "unix" with a socket path (which must not
  // exist yet). Failures are OpErrors "listen tcp 127.0.0.1:1: bind: address already in use".
  static Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                                  std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. One thread accepts at a time. Ends with the context's
  // error when it ends first, with an OpError around ErrClosed() once the listener is closed.
  Result<std::unique_ptr<Stream>> Accept(const Context& ctx);
  // Whether a connection waits to be accepted; never waits. False once the listener is closed.
  // May be called from any thread, also while another one waits in Accept.
  bool Pending();
  // Stops listening and wakes a waiting Accept; may be called from any thread. A second call
  // gives an OpError around ErrClosed().
  Error Close();
  // The address listened on, with the port the system picked: "127.0.0.1:40112".
  const std::string& Addr() const { return addr_; }
  // The TCP port (0 for a Unix-domain listener).
  int Port() const { return port_; }

 private:
  Listener(std::unique_ptr<internal::Socket> socket, std::string net, std::string addr, int port);

  const std::unique_ptr<internal::Socket> socket_;
  const std::string net_;
  const std::string addr_;
  const int port_;
};

}  // namespace base::net
