// Masking, cutting and hashing of query texts, and the reading of event times.

#include "pkg/services/querylog/masking.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/services/querylog/event_time.h"

namespace agent::services::querylog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct MaskCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters and digits.
  const char* name;
  std::string in;
  std::string want;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

// The whole text is compared, so each case also shows that the bytes outside the literals come
// through unchanged.
TEST_P(MaskTest, MasksEveryLiteral) {
  EXPECT_EQ(obfuscateQueryText(GetParam().in), GetParam().want);
}

// A mask is six asterisks whatever the literal's length, so it doesn't give the length away, and
// an empty literal grows from two bytes to six. A quote is escaped only after an odd run of
// backslashes: in 'a\\\'b' the first two pair up and the third escapes the quote, so the literal
// ends after b, while in 'a\\' the pair leaves the quote free to close it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    ::testing::Values(
        MaskCase{"TwoKindsAndTheCommaBetween", R"(RETURN 'vask-7', "ledger")",
                 "RETURN ******, ******"},
        MaskCase{"EscapedQuoteInside", R"(WHERE o.note = 'vask\'s ledger' RETURN o)",
                 "WHERE o.note = ****** RETURN o"},
        MaskCase{"OtherQuoteInside", R"(RETURN "vask's" AS v)", "RETURN ****** AS v"},
        MaskCase{"CharacterAfterLastLiteral", "'vask'x", "******x"},
        MaskCase{"EmptyLiteralGrows", "RETURN ''", "RETURN ******"},
        MaskCase{"EscapedBackslashEndsLiteral", R"(RETURN 'a\\', 'b')", "RETURN ******, ******"},
        MaskCase{"ThreeBackslashesEscape", R"(RETURN 'a\\\'b' + 1)", "RETURN ****** + 1"},
        MaskCase{"UnclosedMaskedToTheEnd", "MATCH (l) WHERE l.owner = 'vask-secret",
                 "MATCH (l) WHERE l.owner = ******"},
        MaskCase{"UnclosedAfterClosed", R"(RETURN 'a', "b)", "RETURN ******, ******"},
        MaskCase{"EscapedQuoteOutsideIsOrdinary", R"(RETURN a\'b)", R"(RETURN a\'b)"},
        MaskCase{"BackticksAndNumbersKept", "MATCH (`vask node`) WHERE n.x = 42 RETURN n",
                 "MATCH (`vask node`) WHERE n.x = 42 RETURN n"},
        MaskCase{"OneCharacter", "x", "x"}, MaskCase{"Empty", "", ""},
        MaskCase{"MultiByteInside", "RETURN 'gr\xc3\xbc\xc3\x9f' + 'x'", "RETURN ****** + ******"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

// Hits are appended, so the 7 already in the vector stays in front. Each search resumes one byte
// after the last hit's start, which is why "aa" is found in "aaaa" at 0, 1 and 2. An empty needle
// gives no hit, unlike std::string::find, which matches it at once.
TEST(IndicesTest, FindsEveryStartOfANeedle) {
  std::vector<size_t> at = {7};
  getIndicesOfSubstring("a'b''c", "'", at);
  EXPECT_THAT(at, ::testing::ElementsAre(7, 1, 3, 4));
  std::vector<size_t> overlapping;
  getIndicesOfSubstring("aaaa", "aa", overlapping);
  EXPECT_THAT(overlapping, ::testing::ElementsAre(0, 1, 2));
  std::vector<size_t> none;
  getIndicesOfSubstring("abc", "", none);
  EXPECT_TRUE(none.empty());
}

TEST(PrepareTest, MasksWholeThenCutsAtACharacterBoundary) {
  // A literal that crosses the limit is masked, not sent in part.
  const std::string across = std::string(16380, 'a') + "'vask-secret-value'";
  // Masking turns the text into 16380 + 6 = 16386 bytes and the cut at 16384 leaves four
  // asterisks. Cutting first would leave the start of the literal as the input of the masking.
  const std::string prepared = PrepareQueryText(across, true);
  EXPECT_EQ(prepared, std::string(16380, 'a') + "****");
  EXPECT_THAT(prepared, Not(HasSubstr("vask")));

  // A literal that starts before the limit and holds more than it.
  const std::string longLiteral = "RETURN '" + std::string(20000, 's') + "'";
  // The 20009 bytes shrink to 13 once masked, so nothing is left to cut.
  EXPECT_EQ(PrepareQueryText(longLiteral, true), "RETURN ******");

  // 20,000 bytes without quotes whose cut falls inside a character: two-byte and three-byte.
  for (const std::string ch : {std::string("\xc3\xa9"), std::string("\xe2\x82\xac")}) {
    // The character starts at the last byte within the limit: its first byte fits and the rest
    // does not. The last term takes the character's size off again, so both texts are 20000 bytes
    // long.
    const std::string text = std::string(kMaxQueryTextBytes - 1, 'q') + ch +
                             std::string(20000 - kMaxQueryTextBytes - ch.size() + 1, 'q');
    ASSERT_EQ(text.size(), 20000u);
    for (const bool mask : {true, false}) {
      const std::string cut = PrepareQueryText(text, mask);
      // The cut steps back to the start of the split character, one byte short of the limit for
      // both widths, and does so with masking on or off.
      EXPECT_EQ(cut.size(), kMaxQueryTextBytes - 1) << "mask " << mask;
      EXPECT_TRUE(base::ValidUtf8(cut));
    }
  }
  // A character that ends exactly at the limit stays.
  const std::string fits = std::string(kMaxQueryTextBytes - 2, 'q') + "\xc3\xa9" + "tail";
  // The two-byte character fills the last two places, so only "tail" is dropped. A cut that
  // stepped back without looking at the next byte would lose it.
  EXPECT_EQ(PrepareQueryText(fits, true).size(), kMaxQueryTextBytes);

  // Unmasked, literals go as they are.
  EXPECT_EQ(PrepareQueryText("RETURN 'vask'", false), "RETURN 'vask'");
}

TEST(HashTest, IsSeedZeroXxh64TakenAsSigned) {
  // The published XXH64 of the empty input with seed 0 is 0xEF46DB3751D8E999.
  EXPECT_EQ(getHash(""), static_cast<int64_t>(0xEF46DB3751D8E999ULL));
  EXPECT_LT(getHash(""), 0);
  // A single trailing space changes the hash, so the text is not trimmed or otherwise evened out
  // before hashing.
  EXPECT_NE(getHash("RETURN ******"), getHash("RETURN ****** "));
}

// Works out the expected value from the calendar, apart from the reader under test. All arguments
// are taken as UTC, and 10:00:00 adds 36,000 seconds, which is 36,000,000 ms.
int64_t UnixMillis(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms) {
  using namespace std::chrono;
  const sys_days day = year_month_day(year(y), month(m), std::chrono::day(d));
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((hh * 60 + mm) * 60 + ss) * int64_t{1000} + ms;
}

TEST(EventTimeTest, ReadsTheOneFormToTheMillisecond) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const int64_t ten = UnixMillis(2026, 12, 18, 10, 0, 0, 0);
  // The offset is subtracted to reach UTC: 12:00 at +0200 and 07:30 at -0230 are both 10:00.
  // Digits past the millisecond are dropped, not rounded, so .1239999 gives 123. The fraction
  // counts forward before 1970 too: -1000 + 500 = -500.
  const std::vector<Case> cases = {
      {"2026-12-18 10:00:00.123+0000", ten + 123},
      {"2026-12-18 12:00:00+0200", ten},
      {"2026-12-18 10:00:00,123Z", ten + 123},
      {"2026-12-18 10:00:00.1239999Z", ten + 123},
      {"2026-12-18 10:00:00.5Z", ten + 500},
      {"2026-12-18 07:30:00-0230", ten},
      {"2026-12-18 9:05:07Z", UnixMillis(2026, 12, 18, 9, 5, 7, 0)},
      {"2024-02-29 23:59:59.999Z", UnixMillis(2024, 2, 29, 23, 59, 59, 999)},
      {"1969-12-31 23:59:59.500Z", -500},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> got = ParseEventTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(EventTimeTest, RefusesOtherFormsNamingTextAndForm) {
  // Each text misses the form or the calendar in one place, such as a colon in the offset, hour
  // 24, a trailing space, a dot without digits or 30 February.
  for (const std::string text :
       {"2026-12-18 10:00:00+02:00", "2026-12-18 24:00:00Z", "2026-12-18T10:00:00Z",
        "2026-12-18 10:00:00", "2026-12-18 10:00:00Z ", "2026-12-18  10:00:00Z",
        "2026-12-18 10:00:00.Z", "2026-02-30 10:00:00Z", "2026-13-01 10:00:00Z",
        "2026-12-18 10:60:00Z", "2026-12-18 100:00:00Z", "26-12-18 10:00:00Z", ""}) {
    base::Result<int64_t> got = ParseEventTime(text);
    ASSERT_FALSE(got) << text;
    // The text must stand in quotes in the message, so that an empty time or a stray space can be
    // seen in a log.
    EXPECT_THAT(got.error().Message(), HasSubstr("\"" + text + "\"")) << text;
    EXPECT_THAT(got.error().Message(), HasSubstr(std::string(kEventTimeForm))) << text;
  }
}

}  // namespace
}  // namespace agent::services::querylog
