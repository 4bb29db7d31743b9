/*
 * Feeds the framer chosen reads and compares the handler calls it makes, in order, with the
 * expected ones. A recording handler turns each call into a tagged string, so one list shows what
 * was delivered, offered early or reported as too long. The table runs with a small limit to keep
 * its long lines readable, while two separate tests use the default limit, one at its exact
 * boundary and one with thousands of tiny reads.
 */
#include "pkg/services/querylog/framing.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::services::querylog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Records what the framer hands over: "L:<line>", "T:<text>" (offered whole; taken unless it
// holds "refuse"), "X:<bytes seen>".
class Recorder final : public LineFramer::Handler {
 public:
  // The view ends with the call, so the recorder keeps a copy.
  void Line(std::string_view line) override { calls.push_back("L:" + std::string(line)); }
  bool TryWhole(std::string_view text) override {
    calls.push_back("T:" + std::string(text));
    // A refusal leaves the bytes waiting in the framer, so the same text can appear again as an
    // "L:" entry once its newline comes.
    return text.find("refuse") == std::string_view::npos;
  }
  void TooLong(size_t seen) override { calls.push_back("X:" + std::to_string(seen)); }

  std::vector<std::string> calls;
};

// The table fills this with designated initializers, which must follow the order of the fields
// here. With maxLine at 64, a line of 64 bytes is kept and one of 65 is dropped.
struct Case {
  std::string name;
  std::vector<std::string> reads;  // "#discard:" in front: thrown away unread
  bool finish = false;             // the connection ends after the reads
  std::vector<std::string> want;
  size_t maxLine = 64;
};

class FramerTest : public ::testing::TestWithParam<Case> {};

TEST_P(FramerTest, HandsOverEachEventOnce) {
  const Case& c = GetParam();
  // One framer sees all reads of a case, since the state carried from read to read is what is
  // being tested.
  LineFramer framer(c.maxLine);
  Recorder rec;
  for (const std::string& read : c.reads) {
    constexpr std::string_view kDiscard = "#discard:";
    if (read.starts_with(kDiscard)) {
      framer.Discard(std::string_view(read).substr(kDiscard.size()));
    } else {
      framer.Feed(read, rec);
    }
  }
  if (c.finish) {
    framer.Finish(rec);
    EXPECT_EQ(framer.Waiting(), 0u);
  }
  // The whole list must match in order, so an event delivered twice or a second "X:" for the same
  // line fails the case.
  EXPECT_THAT(rec.calls, ElementsAreArray(c.want));
}

// In ALongLineIsDroppedOnceAndTheNextKept the first read leaves 6 + 40 = 46 bytes waiting; the
// second makes 86, over 64, hence "X:86", and the third is dropped up to its newline without
// another report. ALineOfExactlyTheLimitIsKept adds 16 + 2 to the same 46 and lands on 64. In the
// case of a discard in mid-line, the discarded bytes contain a newline but end in a quote, so
// `:3}` is dropped too and reading resumes with `{"d":4}`. The lambda makes each name part of a
// test name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Reads, FramerTest,
    ::testing::ValuesIn(std::vector<Case>{
        {.name = "OneLine", .reads = {"{\"id\":1}\n"}, .want = {"L:{\"id\":1}"}},
        {.name = "ThreeAndAHalfThenTheRest",
         .reads = {"{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n{\"a\"", ":4}\n"},
         .want = {"L:{\"a\":1}", "L:{\"a\":2}", "L:{\"a\":3}", "L:{\"a\":4}"}},
        {.name = "AnEventOverManyReads",
         .reads = {"{\"q\":\"ab", "cd\\\"}", "ef\"", ",\"n\":[1,{}]", "}\n"},
         // Neither the brace inside the string nor the inner object's ends the event early.
         .want = {"L:{\"q\":\"abcd\\\"}ef\",\"n\":[1,{}]}"}},
        {.name = "LinesWithoutABraceAndBlankLinesAreSkipped",
         .reads = {"\n\r\nplain text\n{\"a\":1}\r\n"},
         .want = {"L:{\"a\":1}\r"}},
        {.name = "AWholeObjectWithoutNewlineIsTakenAtOnce",
         .reads = {"{\"a\":1}", "\n{\"a\":2}", " {\"a\":3}\n"},
         // The newline after a taken object ends an empty line.
         .want = {"T:{\"a\":1}", "T:{\"a\":2}", "L: {\"a\":3}"}},
        {.name = "TwoObjectsAreNotOneEvent",
         .reads = {"{\"a\":1}{\"b\":2}", "\n"},
         .want = {"L:{\"a\":1}{\"b\":2}"}},
        {.name = "ARefusedWholeObjectWaitsForItsNewline",
         .reads = {"{\"refuse\":1}", "\n"},
         .want = {"T:{\"refuse\":1}", "L:{\"refuse\":1}"}},
        {.name = "TextBeforeTheObjectIsNeverOfferedEarly",
         .reads = {"x{\"a\":1}", "\n"},
         .want = {"L:x{\"a\":1}"}},
        {.name = "ALongLineIsDroppedOnceAndTheNextKept",
         .reads = {"{\"a\":\"" + std::string(40, 'x'), std::string(40, 'x'),
                   std::string(40, 'y') + "\"}\n{\"b\":2}\n"},
         .want = {"X:86", "L:{\"b\":2}"}},
        {.name = "ALongLineWithinOneRead",
         .reads = {"{\"a\":\"" + std::string(70, 'x') + "\"}\n{\"b\":2}\n"},
         .want = {"X:78", "L:{\"b\":2}"}},
        {.name = "ALineOfExactlyTheLimitIsKept",
         .reads = {"{\"a\":\"" + std::string(40, 'x'), std::string(16, 'x') + "\"}\n"},
         .want = {"L:{\"a\":\"" + std::string(56, 'x') + "\"}"}},
        {.name = "WhatWaitsAtTheEndIsALine",
         .reads = {"{\"a\":1}\n{\"b\":2}  "},
         .finish = true,
         .want = {"L:{\"a\":1}", "L:{\"b\":2}  "}},
        {.name = "ARestWithoutABraceAtTheEndIsNothing",
         .reads = {"{\"a\":1}\n  "},
         .finish = true,
         .want = {"L:{\"a\":1}"}},
        {.name = "AfterADiscardReadingRestartsAtTheNextNewline",
         .reads = {"{\"a\":1}\n{\"half", "#discard:\":2}\n{\"c\"", ":3}\n{\"d\":4}\n"},
         .want = {"L:{\"a\":1}", "L:{\"d\":4}"}},
        {.name = "ADiscardThatEndsAtANewlineLosesNothingMore",
         .reads = {"#discard:{\"a\":1}\n", "{\"b\":2}\n"},
         .want = {"L:{\"b\":2}"}},
        {.name = "NothingWaitsAfterADiscard",
         .reads = {"{\"half", "#discard:x"},
         .finish = true,
         .want = {}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(FramerTest, TheDefaultLimitIsFourMebibytes) {
  LineFramer framer;
  Recorder rec;
  // The text around the filler takes 8 bytes, 6 in front and 2 behind, so the event is exactly as
  // long as the limit.
  const std::string fits = "{\"q\":\"" + std::string(kMaxLineBytes - 8, 'q') + "\"}";
  ASSERT_EQ(fits.size(), kMaxLineBytes);
  framer.Feed(fits.substr(0, 100), rec);
  // The 100 waiting bytes plus this part reach the limit without passing it; the newline is not
  // counted.
  framer.Feed(fits.substr(100) + "\n", rec);
  // Two blanks push the line over the limit within a single read, so the reported size is the full
  // line, limit + 2.
  framer.Feed(fits + "  \n", rec);
  ASSERT_EQ(rec.calls.size(), 2u);
  // A plain comparison keeps a failure from printing two strings of 4 MiB.
  EXPECT_TRUE(rec.calls[0] == "L:" + fits);
  EXPECT_EQ(rec.calls[1], "X:" + std::to_string(kMaxLineBytes + 2));
}

TEST(FramerTest, AnEventInSmallReadsIsOfferedOnceWhenWhole) {
  LineFramer framer;
  Recorder rec;
  const std::string event = "{\"q\":\"" + std::string(20 * 1024, 'w') + "\",\"n\":{\"x\":[]}}";
  // The event has 20501 bytes, so the last of the 2929 reads carries 5 bytes, `:[]}}`. Depth
  // returns to 0 only at the final brace, which gives a single offer; being taken, it leaves
  // nothing waiting.
  for (size_t i = 0; i < event.size(); i += 7) framer.Feed(event.substr(i, 7), rec);
  EXPECT_THAT(rec.calls, ElementsAre("T:" + event));
  EXPECT_EQ(framer.Waiting(), 0u);
}

}  // namespace
}  // namespace agent::services::querylog
