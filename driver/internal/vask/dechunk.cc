#include "driver/internal/vask/dechunk.h"

#include "base/fmt.h"
#include "driver/db/errors.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vask/io_errors.h"

namespace zarvo::internal::vask {
namespace {

constexpr size_t kGrowthSlack = 4096;

// Fills `dst` from the reader under ctx, or under a child of it that ends after `timeout` when
// that is zero or more. Bytes the read-ahead socket already holds are taken without a read:
// a read of them could only fail by the look at the context before it (a child with a time
// limit above zero has not ended unless ctx has; one of zero fails every read, so that case
// keeps reading).
base::Error ReadExactly(const base::Context& ctx, racing::RacingReader& in, socketConnection* ahead,
                        std::span<uint8_t> dst, base::Duration timeout) {
  if (ahead != nullptr && timeout != base::Duration() && ahead->buffered() >= dst.size()) {
    if (base::Error err = racing::Ended(ctx)) return err;
    ahead->takeBuffered(dst);
    return nullptr;
  }
  if (timeout < base::Duration()) return in.ReadFull(ctx, dst).err;
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  base::Error err = in.ReadFull(limited, dst).err;
  cancel();
  return err;
}

}  // namespace

base::Result<std::span<const uint8_t>> dechunkMessage(const base::Context& ctx,
                                                      base::net::Reader& reader,
                                                      std::vector<uint8_t>& buf,
                                                      base::Duration read_timeout,
                                                      socketConnection* ahead, size_t max_size) {
  racing::RacingReader in(reader);
  size_t pos = 0;
  uint8_t header[2];
  for (;;) {
    if (base::Error err = ReadExactly(ctx, in, ahead, header, read_timeout)) {
      return processReadError(err, ctx, read_timeout);
    }
    const size_t size = size_t{header[0]} << 8 | header[1];
    if (size == 0) {
      if (pos > 0) return std::span<const uint8_t>(buf.data(), pos);
      continue;  // keep-alive between messages
    }
    // A message whose body and end marker the read-ahead socket holds after its first header
    // is given where it lies. The look at the context is that of reading the body; a zero read
    // limit takes the reading path, which fails it.
    if (pos == 0 && ahead != nullptr && read_timeout != base::Duration() && size <= max_size) {
      const std::span<const uint8_t> held = ahead->peekBuffered();
      if (held.size() >= size + 2 && held[size] == 0 && held[size + 1] == 0) {
        if (base::Error err = racing::Ended(ctx)) return processReadError(err, ctx, read_timeout);
        ahead->skipBuffered(size + 2);
        return held.first(size);
      }
    }
    if (size > max_size - std::min(pos, max_size)) {
      return base::MakeError<db::ProtocolError>(
          "", "",
          base::Sprintf("message larger than the maximum message size of %d bytes", max_size));
    }
    if (buf.size() < pos + size) buf.resize(std::min(pos + size + kGrowthSlack, max_size));
    if (base::Error err =
            ReadExactly(ctx, in, ahead, std::span(buf.data() + pos, size), read_timeout)) {
      return processReadError(err, ctx, read_timeout);
    }
    pos += size;
  }
}

}  // namespace zarvo::internal::vask
