/*
 * Accepts connections on a loopback listener and serves each in a task of its own: it reads the
 * CONNECT head, records the target, dials it and then copies bytes both ways. The listener's
 * wake-up is polled next to the sockets, so one Wake ends the accept loop and the waits of the
 * tunnels. A wait group counts the accept task and every tunnel, and Stop waits for it before it
 * drops the listener they share.
 */
#include "test/peers/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/fmt.h"

namespace agent::test::peers {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data: if 1000 of 1500 bytes go out, the loop sends the other
    // 500. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // test program.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A TCP connection to 127.0.0.1:<port>, or -1.
int DialLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

base::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start() {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  base::Result<std::unique_ptr<LoopbackListener>> listener = LoopbackListener::Open();
  if (!listener) return base::Errorf("connect proxy: %w", listener.error());
  p->listener_ = std::move(*listener);
  p->port_ = p->listener_->port();
  // Counted before the task starts, so Stop cannot find zero while it is starting. If the start
  // fails, the count is taken back, or the destructor's Stop would wait forever.
  p->tasks_.Add();
  ConnectProxy* self = p.get();
  if (base::Error err = base::Go("proxy-accept", [self] {
        self->AcceptLoop();
        self->tasks_.Done();
      })) {
    p->tasks_.Done();
    return base::Errorf("connect proxy: %w", err);
  }
  return p;
}

ConnectProxy::~ConnectProxy() { Stop(); }

std::string ConnectProxy::url() const { return base::Sprintf("http://127.0.0.1:%d", port_); }

std::vector<std::string> ConnectProxy::Tunnels() {
  base::MutexLock l(&mu_);
  return tunnels_;
}

void ConnectProxy::Stop() {
  {
    base::MutexLock l(&mu_);
    // Lets the destructor follow an explicit Stop: the second call returns at once.
    if (stopping_) return;
    stopping_ = true;
  }
  if (!listener_) return;  // Start failed
  // The order matters: the tasks use listener_ without a lock, so it is woken first and destroyed
  // only after all of them have ended.
  listener_->Wake();
  tasks_.Wait();
  listener_.reset();
}

void ConnectProxy::AcceptLoop() {
  for (int fd; (fd = listener_->Accept()) >= 0;) {
    // The accept task still holds its own count here, so the group cannot reach zero between two
    // connections.
    tasks_.Add();
    if (base::Go("proxy-tunnel", [this, fd] {
          Serve(fd);
          close(fd);
          tasks_.Done();
        })) {
      // No tunnel task exists to close the socket, so it is closed here.
      close(fd);
      tasks_.Done();
    }
  }
}

void ConnectProxy::Serve(int fd) {
  // The request head, up to the blank line (a CONNECT request has no body).
  std::string head;
  char buf[16384];
  // The size is checked before each read, so a head of 8191 bytes can still grow by one full
  // buffer. Once 8192 or more have come without a blank line, the connection is dropped without an
  // answer.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener_->wake_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos || head.rfind("CONNECT ", 0) != 0) return;
  const size_t sp = head.find(' ', 8);
  const std::string target = head.substr(8, sp - 8);
  {
    base::MutexLock l(&mu_);
    // Recorded before the host check and the dial, so refused and unreachable targets are listed
    // too.
    tunnels_.push_back(target);
  }
  const std::string host = target.substr(0, target.rfind(':'));
  const int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
  if (host != "127.0.0.1" && host != "localhost") {
    WriteAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const int up = DialLoopback(port);
  if (up < 0) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Bytes that followed the head belong to the tunnel.
  if (!WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      !WriteAll(up, std::string_view(head).substr(end + 4))) {
    close(up);
    return;
  }
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {listener_->wake_fd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      // Any event counts, hangups and errors included: recv then returns 0 or fails, which ends
      // the tunnel.
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      // The bytes go to the other socket, index 1 - i. An end of data on either side closes both
      // directions.
      open = n > 0 && WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (!open) break;
  }
  // Only the upstream socket is closed here; the client's belongs to the task that called Serve.
  close(up);
}

}  // namespace agent::test::peers
