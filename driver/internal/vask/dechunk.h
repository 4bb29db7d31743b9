#pragma once

// The receive side of the Vask framing: one whole message from its chunks.

#include <cstdint>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "driver/internal/vask/socket_connection.h"

namespace zarvo::internal::vask {

// Reads chunks until the empty chunk that ends a message and gives the message as a view of
// the first bytes of `buf`, or of the read-ahead socket's buffer when it held the message whole
// in one chunk; the caller must be done with it before the next call or read. Empty chunks
// before a message (the server's keep-alive) are skipped. `buf` grows when a chunk does not fit
// (to the bytes needed plus 4,096) and never shrinks: keep it for the next message.
//
// A read_timeout of zero or more limits each single read (not the whole message) as well as
// `ctx`; a negative one leaves only `ctx`. Failures come through processReadError.
//
// A message is bounded: once its chunks would add up to more than `max_size` bytes, the read
// fails with a ProtocolError naming the limit (the stream is then out of step; the caller's
// connection is dead).
//
// `ahead` is `reader` itself when that is the connection's read-ahead socket, else null. Chunk
// headers and bodies it already holds are then taken from it directly, after the same look at
// `ctx` that a read makes; the outcome is that of reading them.
base::Result<std::span<const uint8_t>> dechunkMessage(const base::Context& ctx,
                                                      base::net::Reader& reader,
                                                      std::vector<uint8_t>& buf,
                                                      base::Duration read_timeout,
                                                      socketConnection* ahead = nullptr,
                                                      size_t max_size = kDefaultMaxMessageSize);

}  // namespace zarvo::internal::vask
