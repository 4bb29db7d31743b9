#pragma once

// The read-ahead wrapper around a connection's socket. Reads are served from a buffer that the
// socket fills in blocks of the read buffer size, so the small reads of chunk headers cost no
// system call. There is no reader thread: a socket read happens when the buffer is empty, on
// the caller's thread, under its context; peerAlive looks at the socket without waiting.
//
// Rules kept from a read-ahead done by a task of its own: the socket is read again only after
// every byte of the previous read was taken; an error is reported only after the bytes that
// came before it; once closed, every read gives ErrClosed(). Writing and addresses pass to the
// socket unchanged. Close may come from another thread and wakes a blocked read or write.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/net/stream.h"

namespace zarvo::internal::vask {

// The largest incoming message when the driver's settings give none: 64 MiB.
inline constexpr size_t kDefaultMaxMessageSize = size_t{64} << 20;

class socketConnection final : public base::net::Stream {
 public:
  socketConnection(std::unique_ptr<base::net::Stream> conn, int read_buffer_size,
                   size_t max_message_size = kDefaultMaxMessageSize);

  // Bytes left from the last socket read, if any; else one socket read (straight into `buf`
  // when it can take a whole block). The read's error comes with its last bytes.
  base::net::IoResult Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  base::net::IoResult ReadNow(std::span<uint8_t> buf) override;
  base::net::IoResult Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    return conn_->Write(ctx, data);
  }
  // Marks the wrapper closed and closes the socket, giving the socket's close error.
  base::Error Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  // False once closed, or when the waiting read result (taken from the socket now, without
  // waiting, when none is buffered) is an error; true otherwise. A result it takes stays for
  // the next Read.
  bool peerAlive();

  // How many times the socket was read (counting looks by peerAlive that took bytes or an
  // error): a reader learns from it whether bytes it took arrived since it last looked.
  uint64_t socketReads() const { return socket_reads_; }

  // The bound of one incoming message on this connection (a setting the reader applies).
  size_t maxMessageSize() const { return max_message_size_; }

  // The bytes read ahead and waiting; none once closed.
  size_t buffered() const { return done_.load(std::memory_order_acquire) ? 0 : end_ - start_; }
  // Fills `dst` from the waiting bytes, which must cover it, without a call through the stream
  // interface. Like a full read of them (racing::RacingReader::ReadFull), it drops the stored
  // error when it takes the last byte.
  void takeBuffered(std::span<uint8_t> dst) { Take(dst); }
  // The waiting bytes themselves, valid until the next read or skipBuffered.
  std::span<const uint8_t> peekBuffered() const {
    return std::span<const uint8_t>(buf_.data() + start_, buffered());
  }
  // Takes `n` of the waiting bytes (n <= buffered()) as takeBuffered would, without copying
  // them: they stay where they are until the next socket read.
  void skipBuffered(size_t n) {
    start_ += n;
    if (start_ < end_) return;
    start_ = end_ = 0;
    err_ = nullptr;
  }

 private:
  // Copies from the buffer; the stored error goes out with the last buffered byte.
  base::net::IoResult Take(std::span<uint8_t> dst);

  const std::unique_ptr<base::net::Stream> conn_;
  const size_t max_message_size_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // buf_[start_, end_) is waiting
  size_t end_ = 0;
  base::Error err_;  // the error of the socket read that filled the buffer
  uint64_t socket_reads_ = 0;
  std::atomic<bool> done_{false};
};

// Wraps `conn` with a read buffer of `read_buffer_size` bytes (8,192 when zero or less); its
// messages are bounded by `max_message_size` bytes (the default when zero).
std::unique_ptr<socketConnection> bufferedConnection(
    std::unique_ptr<base::net::Stream> conn, int read_buffer_size,
    size_t max_message_size = kDefaultMaxMessageSize);

// A connection's look at its socket without blocking: peerAlive of the read-ahead wrapper; any
// other socket is taken as alive.
bool isPeerAlive(base::net::Stream& conn);

}  // namespace zarvo::internal::vask
