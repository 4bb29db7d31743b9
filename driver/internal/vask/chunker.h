#pragma once

// The send side of the Vask framing. Messages travel in chunks of at most 65,535 bytes, each
// headed by its size (2 bytes, big-endian); a message ends with an empty chunk (00 00).
//
// The request encoder appends each message to `buf` as a 2-byte placeholder, the message's
// Tuplex bytes and the end marker 00 00, moving `offset` past them, and adds the payload size
// to `sizes`. send() then fills in the headers in place and writes every waiting message in one
// write; a message longer than 65,535 bytes costs one extra write per full chunk before its
// last, because its next header overwrites the two payload bytes just sent. Nothing is copied.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/stream.h"

namespace zarvo::internal::vask {

struct chunker {
  std::vector<uint8_t> buf;   // the messages waiting to be sent
  std::vector<size_t> sizes;  // the payload size of each waiting message, in order
  size_t offset = 0;          // where the next message starts in buf

  // Frames and writes every waiting message under `ctx`, then empties buf and sizes (keeping
  // their capacity) and sets offset to 0. A failed write is returned through
  // processWriteError and leaves the waiting bytes in place.
  base::Error send(const base::Context& ctx, base::net::Writer& writer);
};

}  // namespace zarvo::internal::vask
