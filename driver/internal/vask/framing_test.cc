// The chunker and the de-chunker, on the bytes themselves: what the chunker writes, and what
// the de-chunker makes of a wire form, read in any fragment size.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "base/net/errors.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/chunker.h"
#include "driver/internal/vask/dechunk.h"

namespace zarvo::internal::vask {
namespace {

using B = std::vector<uint8_t>;

// Records each write.
class RecordingWriter final : public base::net::Writer {
 public:
  // A set error is returned before anything is recorded, with zero bytes taken. Otherwise the
  // whole span is accepted, so the chunker never meets a short write here.
  base::net::IoResult Write(const base::Context&, std::span<const uint8_t> data) override {
    if (fail_) return {0, fail_};
    writes.emplace_back(data.begin(), data.end());
    return {data.size(), nullptr};
  }
  void FailWith(base::Error err) { fail_ = std::move(err); }
  // One entry per Write call, copied because the chunker empties its buffer after sending.
  std::vector<B> writes;

 private:
  base::Error fail_;
};

// Serves `wire` in reads of at most `step` bytes, then the end of stream.
class FragmentReader final : public base::net::Reader {
 public:
  FragmentReader(B wire, size_t step) : wire_(std::move(wire)), step_(step) {}
  // A read gives the smallest of the space asked for, the step and what is left; with a step of 1,
  // a two-byte chunk header takes two reads. `step` must be above zero, or a read would give no
  // bytes and no error.
  base::net::IoResult Read(const base::Context&, std::span<uint8_t> buf) override {
    ++reads;
    if (at_ == wire_.size()) return {0, base::net::EndOfStream()};
    const size_t n = std::min({buf.size(), step_, wire_.size() - at_});
    std::copy_n(wire_.begin() + static_cast<long>(at_), n, buf.begin());
    at_ += n;
    return {n, nullptr};
  }
  int reads = 0;

 private:
  B wire_;
  size_t step_;
  size_t at_ = 0;
};

// Neighbouring bytes differ by 7 modulo 256, so a dropped byte at a chunk boundary shows in the
// comparison. The seed sets messages of one case apart.
B Payload(size_t n, uint8_t seed) {
  B p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// Queues messages the way the request encoder does: placeholder, payload, end marker.
void Queue(chunker& c, const B& payload) {
  // These two bytes keep room for the chunk header. A payload of 3 bytes takes 7 in `buf`, but
  // `sizes` records 3, and `offset` ends up at the end of the queue.
  c.buf.insert(c.buf.end(), {0, 0});
  c.buf.insert(c.buf.end(), payload.begin(), payload.end());
  c.buf.insert(c.buf.end(), {0, 0});
  c.sizes.push_back(payload.size());
  c.offset = c.buf.size();
}

B Cat(const std::vector<B>& parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FramingTest, ChunksAndDechunks) {
  // One expected write. 70,000 bytes exceed the 65,535 a two-byte header can state, so 4,465
  // (0x1171) go in a second chunk, and only that write ends with the end marker.
  struct Write {
    size_t size;
    B head;  // the first bytes
    B tail;  // the last bytes
  };
  struct Case {
    const char* name;
    std::vector<size_t> payloads;  // sent through the chunker...
    // Left empty, it selects the path through the chunker.
    B wire;                        // ...or these bytes as they are
    std::vector<Write> writes;
    size_t read_step;  // the largest read the reader serves
    // The buffer starts at 4,096 bytes and grows per chunk. For 70,000 bytes the first chunk makes
    // it 65,535 + 4,096 = 69,631; the second needs 70,000, which no longer fits, so it becomes
    // 74,096.
    size_t buffer;     // the message buffer's size afterwards
  } cases[] = {
      {"70,000 bytes in two chunks",
       {70000},
       {},
       {{2 + 65535, {0xFF, 0xFF}, {}}, {2 + 4465 + 2, {0x11, 0x71}, {0x00, 0x00}}},
       1 << 20,
       70000 + 4096},
      {"exactly 65,535 bytes in one chunk",
       {65535},
       {},
       {{2 + 65535 + 2, {0xFF, 0xFF}, {0, 0}}},
       1 << 20,
       65535 + 4096},
      {"three small messages in one write",
       {3, 5, 7},
       {},
       {{(2 + 3 + 2) + (2 + 5 + 2) + (2 + 7 + 2), {0x00, 0x03}, {0x00, 0x00}}},
       1 << 20,
       4096},
      {"buffer growth to 9,096", {5000}, {}, {{5004, {0x13, 0x88}, {0, 0}}}, 1 << 20, 9096},
      {"keep-alive chunks skipped",
       {},
       {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 1, 'd', 0, 0},
       {},
       1 << 20,
       4096},
      {"a message spread over 1-byte reads",
       {70000},
       {},
       {{65537, {0xFF, 0xFF}, {}}, {4469, {0x11, 0x71}, {0, 0}}},
       1,
       74096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<B> payloads;
    B wire = c.wire;
    if (wire.empty()) {
      chunker ch;
      RecordingWriter w;
      for (size_t i = 0; i < c.payloads.size(); ++i) {
        payloads.push_back(Payload(c.payloads[i], static_cast<uint8_t>(i)));
        Queue(ch, payloads.back());
      }
      ASSERT_FALSE(ch.send(base::Background(), w));
      // A successful send leaves the chunker empty, ready for the next messages.
      EXPECT_TRUE(ch.buf.empty() && ch.sizes.empty() && ch.offset == 0);
      ASSERT_EQ(w.writes.size(), c.writes.size());
      for (size_t i = 0; i < c.writes.size(); ++i) {
        const B& got = w.writes[i];
        EXPECT_EQ(got.size(), c.writes[i].size);
        EXPECT_TRUE(std::equal(c.writes[i].head.begin(), c.writes[i].head.end(), got.begin()));
        // Reverse iterators line the tail up with the end of the write, whatever its length.
        EXPECT_TRUE(std::equal(c.writes[i].tail.rbegin(), c.writes[i].tail.rend(), got.rbegin()));
      }
      wire = Cat(w.writes);
    } else {
      // The messages in the hand-written wire: an empty chunk comes before the first, and two more
      // lie between the first one's end marker and the second.
      payloads = {{'a', 'b', 'c'}, {'d'}};
    }
    FragmentReader reader(wire, c.read_step);
    B buf(4096);
    for (const B& want : payloads) {
      base::Result<std::span<const uint8_t>> msg =
          dechunkMessage(base::Background(), reader, buf, base::Duration(-1));
      ASSERT_TRUE(msg) << msg.error().Message();
      // Copied out and compared before the next call, which reuses `buf` under the view.
      EXPECT_EQ(B(msg->begin(), msg->end()), want);
    }
    EXPECT_EQ(buf.size(), c.buffer);
    // Then the stream ends: the end-of-stream error passes unchanged.
    EXPECT_EQ(dechunkMessage(base::Background(), reader, buf, base::Duration(-1)).error(),
              base::net::EndOfStream());
  }
}

TEST(FramingTest, AFailedWriteKeepsTheQueuedBytesAndMapsTheError) {
  chunker ch;
  Queue(ch, Payload(10, 1));
  const B queued = ch.buf;
  RecordingWriter w;
  w.FailWith(base::Canceled());
  const base::Error err = ch.send(base::Background(), w);
  EXPECT_NE(base::As<errorutil::ConnectionWriteCanceled>(err), nullptr) << err.Message();
  // The entry and the queued length are unchanged after the failure, so the message still counts
  // as unsent.
  EXPECT_EQ(ch.sizes.size(), 1u);
  EXPECT_EQ(ch.buf.size(), queued.size());
}

TEST(FramingTest, ADeadlineThatHasPassedReadsNothing) {
  // A whole message is ready to be read, so the error can only come from the context.
  FragmentReader reader({0, 1, 'x', 0, 0}, 64);
  auto [ctx, cancel] = base::WithDeadline(base::Background(), std::chrono::steady_clock::now());
  B buf(4096);
  const base::Error err = dechunkMessage(ctx, reader, buf, base::Duration(-1)).error();
  const auto* timeout = base::As<errorutil::ConnectionReadTimeout>(err);
  ASSERT_NE(timeout, nullptr) << err.Message();
  EXPECT_EQ(timeout->Err, base::DeadlineExceeded());
  // The deadline is noticed before the reader is called at all.
  EXPECT_EQ(reader.reads, 0);
}

}  // namespace
}  // namespace zarvo::internal::vask
