/*
 * Checks the version rules through tables: which offers count as newer, the exact error texts for
 * malformed versions, what the parser reads, and that SemVer::Compare is a consistent order. Each
 * row is independent, and a failure names its texts, its indices or the error it got. Nothing here
 * touches files or the update itself.
 */
#include "pkg/update/version.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::update {
namespace {

// Reduces a result to -1, 0 or 1, because only the sign of a comparison is promised.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

TEST(CompareVersions, DecidesWhetherTheOfferIsNewer) {
  const struct {
    const char* own;
    const char* offered;
    const char* ownRevision;
    const char* offeredRevision;
    int want;  // -1: the offer is newer
  } cases[] = {
      {"3.7.2", "3.8.0", "a1", "b2", -1},
      {"3.7.2", "3.7.2", "a1", "b2", 0},
      {"3.7.2", "3.7.1", "a1", "a1", 1},
      {"3.7.2", "4.0.0", "", "", -1},
      {"9.9.9", "10.0.0", "", "", -1},  // numbers, not texts
      {"3.10.0", "3.9.7", "", "", 1},
      // A version with an extra part sorts before the same numbers without one.
      {"3.7.2-SNAPSHOT", "3.7.2", "a1", "a1", -1},
      {"3.7.2", "3.7.2-SNAPSHOT", "a1", "b2", 1},
      {"3.7.2-rc1", "3.7.2-rc2", "", "", -1},
      {"3.7.2-rc2", "3.7.2-rc10", "", "", 1},  // extra parts compare byte by byte
      // A snapshot rebuilt from another revision is another build.
      {"3.7.2-SNAPSHOT", "3.7.2-SNAPSHOT", "a1", "b2", -1},
      {"3.7.2-SNAPSHOT", "3.7.2-SNAPSHOT", "a1", "a1", 0},
      {"3.7.2-SNAPSHOT", "3.7.2-SNAPSHOT", "", "b2", -1},
      // Only that exact word.
      {"3.7.2-snapshot", "3.7.2-snapshot", "a1", "b2", 0},
      {"3.7.2-rc1", "3.7.2-rc1", "a1", "b2", 0},
      // A signed number is a number; a trailing "-" gives no extra part.
      {"+3.7.2", "3.7.2", "", "", 0},
      {"3.7.2-", "3.7.2", "", "", 0},
  };
  for (const auto& c : cases) {
    base::Result<int> got = compareVersions(c.own, c.offered, c.ownRevision, c.offeredRevision);
    // Must stop here on an error, as the next line reads the value.
    ASSERT_TRUE(got) << c.own << " " << c.offered << ": " << got.error().Message();
    EXPECT_EQ(Sign(*got), c.want) << c.own << " against " << c.offered;
  }
}

// A wrong shape, such as two dashes or two numbers, is reported with the version named twice: by
// ParseVersion and by the wrapping in compareVersions. A bad number names the version once,
// followed by the quoted number. The row with "vask-7" shows that the own version is checked as
// well.
TEST(CompareVersions, MalformedVersionsNameTheText) {
  const std::string format = "expected a format like <x.y.z-extra>";
  const struct {
    const char* own;
    const char* offered;
    std::string error;
  } cases[] = {
      {"3.7.2", "3.7.2-rc-1",
       "failed to parse version <3.7.2-rc-1>: failed to parse version <3.7.2-rc-1>: " + format},
      {"3.7.2", "3.7", "failed to parse version <3.7>: failed to parse version <3.7>: " + format},
      {"3.7.2", "3.7.2.1",
       "failed to parse version <3.7.2.1>: failed to parse version <3.7.2.1>: " + format},
      {"3.7.2", "", "failed to parse version <>: failed to parse version <>: " + format},
      {"3.7.2", "3.x.2", "failed to parse version <3.x.2>: invalid number \"x\""},
      {"3.7.2", "3. 7.2", "failed to parse version <3. 7.2>: invalid number \" 7\""},
      {"3.7.2", "3..2", "failed to parse version <3..2>: invalid number \"\""},
      {"3.7.2", "3.7.99999999999999999999",
       "failed to parse version <3.7.99999999999999999999>: number \"99999999999999999999\" out "
       "of range"},
      {"vask-7", "3.7.2",
       "failed to parse version <vask-7>: failed to parse version <vask-7>: " + format},
  };
  for (const auto& c : cases) {
    base::Result<int> got = compareVersions(c.own, c.offered, "", "");
    ASSERT_FALSE(got) << c.offered;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(ParseVersion, Parts) {
  // The plus sign belongs to the third number and is dropped: "+3" reads as 3.
  auto v = ParseVersion("12.0.+3-beta");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (SemVer{.major = 12, .minor = 0, .patch = 3, .extra = "beta"}));
  // Two dashes split the text into "12.0.", "3" and "beta", one part more than allowed.
  EXPECT_FALSE(ParseVersion("12.0.-3-beta"));  // a minus sign is taken as the extra part's "-"
  // The largest value that fits; the digits are checked against the limit without the sign.
  v = ParseVersion("+9223372036854775807.0.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, INT64_MAX);
}

TEST(SemVerCompare, IsAnOrder) {
  // Listed in rising order. With equal numbers "a" comes before "b", and both come before the
  // version without an extra part.
  const SemVer ordered[] = {
      {.major = 1, .minor = 0, .patch = 0, .extra = "a"},
      {.major = 1, .minor = 0, .patch = 0, .extra = "b"},
      {.major = 1, .minor = 0, .patch = 0, .extra = ""},
      {.major = 1, .minor = 0, .patch = 1, .extra = "a"},
      {.major = 1, .minor = 2, .patch = 0, .extra = ""},
      {.major = 2, .minor = 0, .patch = 0, .extra = ""},
  };
  // Compares each pair in both directions and each entry with itself, so swapping the sides must
  // flip the sign and equal versions must give 0.
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      EXPECT_EQ(Sign(ordered[i].Compare(ordered[j])), i < j ? -1 : (i > j ? 1 : 0))
          << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace agent::update
