#pragma once

// Byte streams whose blocking calls take a Context.
//
// Reader, Writer and Closer are the three small roles; Stream is a connected socket (TCP,
// Unix-domain, and later TLS over either) that plays all three and also offers a look at the
// socket that never waits. Every blocking call returns as soon as its context ends (with the
// context's error) or the stream is closed from another thread (with an OpError around
// ErrClosed()); no thread is started for it.
//
// A stream is used by one reader and one writer at a time; Close may come from any thread and
// any number of times.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base::net {

// What one read or write did: the bytes moved, and the error that ended it (if any). A read
// gives either bytes or an error; a write may move some bytes and then fail.
struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Waits until at least one byte can be read and reads up to buf.size() bytes. An empty buf
  // reads nothing. At the end of the stream: 0 and EndOfStream().
  virtual IoResult Read(const Context& ctx, std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, waiting for room as needed; n < data.size() only with an error.
  virtual IoResult Write(const Context& ctx, std::span<const uint8_t> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Closes; a second call gives an error about the already closed resource.
  virtual Error Close() = 0;
};

class Stream : public Reader, public Writer, public Closer {
 public:
  // Reads what has already arrived, without waiting: 0 bytes and no error when nothing has.
  // At the end of the stream: 0 and EndOfStream().
  virtual IoResult ReadNow(std::span<uint8_t> buf) = 0;
  // "127.0.0.1:40112", "[::1]:7687", or a socket path; fixed when the stream is made.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace base::net
