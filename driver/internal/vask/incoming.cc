/*
 * Reads one message per call: de-chunks it into the kept buffer, then passes the resulting bytes
 * to the hydrator.
 */
#include "driver/internal/vask/incoming.h"

#include "driver/internal/vask/dechunk.h"

namespace zarvo::internal::vask {

base::Result<Message> incoming::next(const base::Context& ctx, base::net::Reader& reader) {
  socketConnection* const ahead = readAhead == &reader ? readAhead : nullptr;
  const uint64_t readsBefore = ahead != nullptr ? ahead->socketReads() : 0;
  base::Result<std::span<const uint8_t>> msg =
      dechunkMessage(ctx, reader, buf, connReadTimeout, ahead, maxMessageSize);
  if (!msg) {
    // Swapping with an empty vector gives up the capacity, which clear() would keep.
    std::vector<uint8_t>().swap(buf);
    return msg.error();
  }
  // An unchanged read count means that the message was already held.
  readSocket = ahead == nullptr || ahead->socketReads() != readsBefore;
  return hyd.hydrate(*msg);
}

}  // namespace zarvo::internal::vask
