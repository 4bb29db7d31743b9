#pragma once

// A forward proxy for tests: plain HTTP on 127.0.0.1 that answers CONNECT requests by opening a
// tunnel to the named address, so a client configured with a proxy can be watched using it.
// Only tunnels to 127.0.0.1 are opened; any other target is refused with 403.

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/task.h"
#include "test/peers/loopback_listener.h"

namespace agent::test::peers {

class ConnectProxy {
 public:
  static base::Result<std::unique_ptr<ConnectProxy>> Start();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // The targets ("host:port") of every CONNECT request so far, in arrival order.
  std::vector<std::string> Tunnels();
  // Stops accepting and closes every tunnel; called by the destructor.
  void Stop();

 private:
  ConnectProxy() = default;
  void AcceptLoop();
  void Serve(int fd);

  // Set by Start before any task runs, reset by Stop after every task ended; its wake-up ends
  // the accept loop and every tunnel.
  std::unique_ptr<LoopbackListener> listener_;
  int port_ = 0;
  base::WaitGroup tasks_;

  base::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::string> tunnels_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::test::peers
