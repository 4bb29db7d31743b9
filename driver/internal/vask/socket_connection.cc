/*
 * Serves reads from a block buffer in front of a socket. The buffer is refilled only when no byte
 * and no error is waiting, and Take hands out what waits. Apart from the atomic done_, the state
 * has no lock, so reads and peerAlive must not run at the same time.
 */
#include "driver/internal/vask/socket_connection.h"

#include <algorithm>
#include <cstring>

#include "base/net/errors.h"

namespace zarvo::internal::vask {

socketConnection::socketConnection(std::unique_ptr<base::net::Stream> conn, int read_buffer_size,
                                   size_t max_message_size)
    : conn_(std::move(conn)),
      max_message_size_(max_message_size > 0 ? max_message_size : kDefaultMaxMessageSize),
      buf_(static_cast<size_t>(read_buffer_size > 0 ? read_buffer_size : 8192)) {}

// With 10 bytes waiting, a target of 4 gets 4 bytes and no error; a following target of 8 gets the
// other 6 together with the stored error, which is cleared. An error stored without bytes goes out
// with a count of 0.
base::net::IoResult socketConnection::Take(std::span<uint8_t> dst) {
  const size_t n = std::min(dst.size(), end_ - start_);
  if (n > 0) std::memcpy(dst.data(), buf_.data() + start_, n);
  start_ += n;
  if (start_ < end_) return {n, nullptr};
  start_ = end_ = 0;
  return {n, std::exchange(err_, nullptr)};
}

base::net::IoResult socketConnection::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (done_.load(std::memory_order_acquire)) return {0, base::net::ErrClosed()};
  // Without this return, an empty read could take a stored error out of Take and lose it for the
  // next real read.
  if (buf.empty()) return {};
  if (start_ == end_ && !err_) {
    // Nothing waiting: one socket read of at most a block, straight into a large enough target.
    ++socket_reads_;
    if (buf.size() >= buf_.size()) return conn_->Read(ctx, buf.first(buf_.size()));
    const base::net::IoResult r = conn_->Read(ctx, buf_);
    end_ = r.n;
    err_ = r.err;
  }
  return Take(buf);
}

base::net::IoResult socketConnection::ReadNow(std::span<uint8_t> buf) {
  if (done_.load(std::memory_order_acquire)) return {0, base::net::ErrClosed()};
  if (start_ == end_ && !err_) {
    ++socket_reads_;
    // This path bypasses buf_, so bytes that do not fit the target stay in the socket.
    return conn_->ReadNow(buf.first(std::min(buf.size(), buf_.size())));
  }
  return Take(buf);
}

base::Error socketConnection::Close() {
  // Set before the socket is closed, so a read that starts after the close gives ErrClosed() and
  // not the socket's own error.
  done_.store(true, std::memory_order_release);
  return conn_->Close();
}

bool socketConnection::peerAlive() {
  if (done_.load(std::memory_order_acquire)) return false;
  // Waiting bytes suppress the look at the socket. If an error is stored behind them, the answer
  // is already false although they can still be read.
  if (start_ == end_ && !err_) {
    const base::net::IoResult r = conn_->ReadNow(buf_);
    end_ = r.n;
    err_ = r.err;
    if (r.n > 0 || r.err) ++socket_reads_;
  }
  return !err_;
}

std::unique_ptr<socketConnection> bufferedConnection(std::unique_ptr<base::net::Stream> conn,
                                                     int read_buffer_size,
                                                     size_t max_message_size) {
  return std::make_unique<socketConnection>(std::move(conn), read_buffer_size, max_message_size);
}

bool isPeerAlive(base::net::Stream& conn) {
  auto* sock = dynamic_cast<socketConnection*>(&conn);
  return sock == nullptr || sock->peerAlive();
}

}  // namespace zarvo::internal::vask
