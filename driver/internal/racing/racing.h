#pragma once

// Reads, writes and sleeps that end with their context.
//
// The reader and writer here need no task of their own: base::net streams already wait on the
// socket and the context together, so a read blocked on a silent server ends as soon as its
// context ends, with a deadline or without one. What this layer adds is the check before the
// call: an ended context, or a deadline that has passed even when the context has not noticed
// yet, fails at once without touching the stream.

#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/net/stream.h"

namespace zarvo::internal::racing {

// The error that stops an I/O call before it starts: the context's once it ended; a passed
// deadline, DeadlineExceeded(), even before the context noticed; else null.
base::Error Ended(const base::Context& ctx);

class RacingReader {
 public:
  explicit RacingReader(base::net::Reader& reader) : reader_(reader) {}

  // One read of the underlying reader (it may give fewer bytes than asked). An ended context:
  // 0 and its error; a passed deadline: 0 and base::DeadlineExceeded().
  base::net::IoResult Read(const base::Context& ctx, std::span<uint8_t> buf);
  // Reads until `buf` is full. The stream ending before the first byte gives EndOfStream(),
  // after some bytes UnexpectedEndOfStream(); n tells how many bytes came.
  base::net::IoResult ReadFull(const base::Context& ctx, std::span<uint8_t> buf);

 private:
  base::net::Reader& reader_;
};

class RacingWriter {
 public:
  explicit RacingWriter(base::net::Writer& writer) : writer_(writer) {}

  // Writes all of `data`, with the same checks before the call as RacingReader::Read.
  base::net::IoResult Write(const base::Context& ctx, std::span<const uint8_t> data);

 private:
  base::net::Writer& writer_;
};

// Waits for `d`: null when it passed, the context's error when the context ended first.
base::Error Sleep(const base::Context& ctx, base::Duration d);

// An error that is only its text; the router makes one when its wait for another task's
// routing-table update ends with the context.
class LockTimeoutError final : public base::ErrorBase {
 public:
  explicit LockTimeoutError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace zarvo::internal::racing
