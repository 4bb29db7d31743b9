#pragma once

// A TCP listener on 127.0.0.1 at a port the system picks, for the test peers that serve plain
// sockets. Wake() ends every wait on it: Accept returns -1 from then on, and wake_fd() polls
// readable, so a peer's own loops can watch it too.

#include <memory>

#include "base/result.h"

namespace agent::test::peers {

class LoopbackListener {
 public:
  // Fails with "unable to listen on 127.0.0.1: <reason>".
  static base::Result<std::unique_ptr<LoopbackListener>> Open();
  // Closes the listening socket and the wake-up.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Waits for the next connection and returns its socket (close-on-exec), or -1 once woken.
  int Accept();
  // Ends every wait on the listener, now and later.
  void Wake();
  // Readable once Wake() was called.
  int wake_fd() const { return wake_fd_; }

 private:
  LoopbackListener() = default;

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd
  int port_ = 0;
};

}  // namespace agent::test::peers
