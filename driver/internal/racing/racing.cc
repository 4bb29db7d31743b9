/*
 * Puts a check of the context in front of stream reads and writes, and offers a wait that ends
 * with its context. Read and Write reach the wrapped stream only when Ended gives null. ReadFull
 * goes through Read, so the check is repeated before each partial read.
 */
#include "driver/internal/racing/racing.h"

#include <chrono>

#include "base/net/errors.h"

namespace zarvo::internal::racing {

base::Error Ended(const base::Context& ctx) {
  // Checked before every read of a message's chunks: most contexts never end.
  if (!ctx.CanEnd()) return nullptr;
  if (base::Error err = ctx.Err()) return err;
  const std::optional<base::SteadyTime> deadline = ctx.Deadline();
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return base::DeadlineExceeded();
  return nullptr;
}

base::net::IoResult RacingReader::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (base::Error err = Ended(ctx)) return {0, err};
  return reader_.Read(ctx, buf);
}

base::net::IoResult RacingReader::ReadFull(const base::Context& ctx, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const base::net::IoResult r = Read(ctx, buf.subspan(got));
    got += r.n;
    // A full buffer wins over an error that came with its last bytes: 2 bytes, then 2 more with a
    // reset, give 4 and null.
    if (got == buf.size()) break;
    if (r.err) {
      const bool early_end = r.err == base::net::EndOfStream() && got > 0;
      return {got, early_end ? base::net::UnexpectedEndOfStream() : r.err};
    }
  }
  return {got, nullptr};
}

base::net::IoResult RacingWriter::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (base::Error err = Ended(ctx)) return {0, err};
  return writer_.Write(ctx, data);
}

base::Error Sleep(const base::Context& ctx, base::Duration d) {
  if (base::Error err = ctx.Err()) return err;
  if (d <= base::Duration()) return nullptr;
  // WaitFor gives true when the context ended before the time was up.
  return ctx.WaitFor(d) ? ctx.Err() : nullptr;
}

}  // namespace zarvo::internal::racing
