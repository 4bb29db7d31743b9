/*
 * Checks the context-aware reads and the sleep against a scripted reader and the real clock. The
 * reader hands out one prepared result per call and counts the calls, so a test can tell both what
 * ReadFull makes of a sequence of partial reads and whether the stream was touched at all. Writes
 * are not exercised here.
 */
#include "driver/internal/racing/racing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "base/net/errors.h"

namespace zarvo::internal::racing {
namespace {

using B = std::vector<uint8_t>;

// Gives one scripted result per read (bytes, or an error), then the end of stream.
class ScriptedReader final : public base::net::Reader {
 public:
  explicit ScriptedReader(std::deque<std::pair<B, base::Error>> script)
      : script_(std::move(script)) {}
  base::net::IoResult Read(const base::Context&, std::span<uint8_t> buf) override {
    // Counted before the script is looked at, so reads past its end count too.
    ++reads;
    if (script_.empty()) return {0, base::net::EndOfStream()};
    auto [bytes, err] = std::move(script_.front());
    script_.pop_front();
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return {bytes.size(), err};
  }
  int reads = 0;

 private:
  std::deque<std::pair<B, base::Error>> script_;
};

TEST(RacingTest, ReadFull) {
  const base::Error reset = base::New("connection reset");
  struct Case {
    const char* name;
    std::deque<std::pair<B, base::Error>> script;
    size_t want_n;
    base::Error want_err;
  } cases[] = {
      {"one byte a read", {{{1}, {}}, {{2}, {}}, {{3}, {}}, {{4}, {}}}, 4, nullptr},
      {"the bytes with an error complete the read", {{{1, 2}, {}}, {{3, 4}, reset}}, 4, nullptr},
      {"the end before any byte", {}, 0, base::net::EndOfStream()},
      {"the end after some bytes", {{{1}, {}}}, 1, base::net::UnexpectedEndOfStream()},
      {"another error passes", {{{1}, {}}, {{}, reset}}, 1, reset},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(std::move(c.script));
    // Four bytes are wanted in each case, so a script with fewer makes ReadFull go on until it
    // meets an error or the end of the stream.
    B buf(4);
    const base::net::IoResult got = RacingReader(r).ReadFull(base::Background(), buf);
    EXPECT_EQ(got.n, c.want_n);
    EXPECT_EQ(got.err, c.want_err);
  }
}

TEST(RacingTest, AnEndedContextOrAPassedDeadlineTouchesNothing) {
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  // The deadline is the present moment, so it has passed by the time Read compares it with the
  // clock.
  auto [expired, unused] = base::WithDeadline(base::Background(), std::chrono::steady_clock::now());
  for (const auto& [ctx, want] :
       {std::pair{cancelled, base::Canceled()}, std::pair{expired, base::DeadlineExceeded()}}) {
    // There is a byte ready, so a reader that skipped the check would succeed and not give `want`.
    ScriptedReader r(std::deque<std::pair<B, base::Error>>{{B{1}, nullptr}});
    B buf(1);
    EXPECT_EQ(RacingReader(r).Read(ctx, buf).err, want);
    EXPECT_EQ(RacingReader(r).ReadFull(ctx, buf).err, want);
    EXPECT_EQ(r.reads, 0);
  }
}

TEST(RacingTest, SleepEndsWithItsContext) {
  EXPECT_FALSE(Sleep(base::Background(), base::Duration(std::chrono::milliseconds(1))));
  auto [ctx, unused] =
      base::WithTimeout(base::Background(), base::Duration(std::chrono::milliseconds(20)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sleep(ctx, base::Duration::FromSeconds(3600)), base::DeadlineExceeded());
  // The bound is loose enough for a slow machine, yet far below the hour that an uninterrupted
  // sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zarvo::internal::racing
