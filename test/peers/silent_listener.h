#pragma once

// A TCP listener on 127.0.0.1 that never answers a dial: its queue is full and nobody accepts,
// so the system drops further connection requests and a dial waits until its context ends.

#include <memory>
#include <string>
#include <vector>

#include "base/net/stream.h"
#include "base/result.h"

namespace agent::test::peers {

class SilentListener {
 public:
  // Fails when the queue cannot be filled.
  static base::Result<std::unique_ptr<SilentListener>> Open();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

 private:
  SilentListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

  const int fd_;
  const std::string address_;
  std::vector<std::unique_ptr<base::net::Stream>> queued_;  // the dials that fill the queue
};

}  // namespace agent::test::peers
