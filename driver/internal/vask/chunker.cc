#include "driver/internal/vask/chunker.h"

#include "driver/internal/racing/racing.h"
#include "driver/internal/vask/io_errors.h"

namespace zarvo::internal::vask {
namespace {

constexpr size_t kMaxChunk = 0xFFFF;

void PutSize(uint8_t* at, size_t size) {
  at[0] = static_cast<uint8_t>(size >> 8);
  at[1] = static_cast<uint8_t>(size);
}

}  // namespace

base::Error chunker::send(const base::Context& ctx, base::net::Writer& writer) {
  racing::RacingWriter out(writer);
  size_t header = 0;   // where the current chunk's header goes
  size_t written = 0;  // bytes of buf already sent
  for (size_t remaining : sizes) {
    while (remaining > kMaxChunk) {
      PutSize(buf.data() + header, kMaxChunk);
      const size_t end = header + 2 + kMaxChunk;
      const base::net::IoResult r =
          out.Write(ctx, std::span<const uint8_t>(buf.data() + written, end - written));
      if (r.err) return processWriteError(r.err, ctx);
      // The next header takes the place of the last two payload bytes, which are sent, and
      // the next write starts with it.
      header += kMaxChunk;
      written = header;
      remaining -= kMaxChunk;
    }
    PutSize(buf.data() + header, remaining);
    header += 2 + remaining + 2;
  }
  if (written < header) {
    const base::net::IoResult r =
        out.Write(ctx, std::span<const uint8_t>(buf.data() + written, header - written));
    if (r.err) return processWriteError(r.err, ctx);
  }
  buf.clear();
  sizes.clear();
  offset = 0;
  return nullptr;
}

}  // namespace zarvo::internal::vask
