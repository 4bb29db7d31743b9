#pragma once

// An in-test HTTP server on 127.0.0.1 at a port the system picks: register handlers on
// server(), then Start(). Stopped and joined when the object goes. Header-only, so that only the
// tests that use it link the HTTP library (pkg-config cpp-httplib).
//
//   HttplibServer http;
//   http.server().Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("vask_up 1\n", "text/plain; version=0.0.4");
//   });
//   ASSERT_TRUE(http.Start());
//   ... http.URL("/metrics") ...

#include <httplib.h>

#include <string>
#include <thread>

#include "base/fmt.h"

namespace agent::test::peers {

class HttplibServer {
 public:
  HttplibServer() = default;
  ~HttplibServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds and serves on a thread of its own; false when it cannot bind.
  bool Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    // The socket listens already: connections made before the loop runs wait in its queue.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", port_, path);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace agent::test::peers
