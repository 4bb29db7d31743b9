#pragma once

// incoming: the response reader of one Vask connection. It de-chunks one message off the
// socket into a buffer that it keeps (and that only grows) from message to message, and decodes
// it with its hydrator.

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "driver/internal/vask/hydrator.h"
#include "driver/internal/vask/socket_connection.h"

namespace zarvo::internal::vask {

struct incoming {
  // buf_size: the buffer's first size (the connections use 4,096 bytes).
  incoming(size_t buf_size, int vaskMajor, bool useUtc) : buf(buf_size), hyd(vaskMajor, useUtc) {}

  // Reads the socket through `ahead` (the connection's read-ahead socket, or null when its
  // reader is another kind), taking its message bound.
  void useReadAhead(socketConnection* ahead) {
    readAhead = ahead;
    if (ahead != nullptr) maxMessageSize = ahead->maxMessageSize();
  }

  // Reads and decodes one message. A read error comes as the de-chunker gives it (a time-out or
  // cancellation already mapped to the driver's kinds); a decoding error as the hydrator's.
  // A failed read releases the buffer: the connection is dead, and a message that broke the
  // bound may have grown it to the bound.
  // The decoded success or ignored belongs to the hydrator and is valid until the next call.
  base::Result<Message> next(const base::Context& ctx, base::net::Reader& reader);

  // Whether the last message read needed a socket read. When its bytes were all read ahead
  // before, it was received when the read that brought them was made, so a connection's idle
  // time need not read the clock again. Always true without a read-ahead socket.
  bool readSocket = true;

  std::vector<uint8_t> buf;
  hydrator hyd;
  // Limit of each socket read; negative: none. The pipelining connections set it from the
  // server's hint.
  base::Duration connReadTimeout{-1};
  // The connection's read-ahead socket, when its reader is one (its owner sets it once): what
  // it holds is de-chunked without read calls.
  socketConnection* readAhead = nullptr;
  // The largest message read whole; one chunk more fails the read.
  size_t maxMessageSize = kDefaultMaxMessageSize;
};

}  // namespace zarvo::internal::vask
