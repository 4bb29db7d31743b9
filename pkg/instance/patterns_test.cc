/*
 * Pins down what the package's patterns accept and what their groups capture. The cases go through
 * PartialMatch, which searches anywhere in the text, so a whole-text match depends on the
 * pattern's own ^ and $.
 */
#include "pkg/instance/patterns.h"

#include <string>

#include "gtest/gtest.h"

namespace agent::instance {
namespace {

TEST(PatternsTest, EveryPatternCompiles) {
  for (const re2::RE2* re : {&calVerRegex(), &directoriesRegex(), &durationRegex(), &versionRegex(),
                             &localhostRegex()}) {
    // The patterns are compiled with RE2's error logging off, so this message is where a broken
    // one shows its reason.
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
}

TEST(PatternsTest, VersionsAndCalendarVersions) {
  // Each text is tried on both version patterns. "25.01.0" separates them, since a calendar
  // version needs four digits first. "2025.01" fails both for want of a third part, and
  // "2025.01.0-" passes both because the suffix after the dash may be empty.
  const struct {
    std::string text;
    bool version, calVer;
  } cases[] = {
      {"5.26.0", true, false},      {"4.4.30", true, false},
      {"2025.01.0", true, true},    {"2025.10.1-vyro", true, true},
      {"2025.01-vyro", true, true}, {"2025.01.0-vask-7.build", true, true},
      {"2025.01", false, false},    {"5", false, false},
      {"5.26", false, false},       {"v5.26.0", false, false},
      {"25.01.0", true, false},     {"2025.01.0 ", false, false},
      {"2025.01.0-", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, versionRegex()), c.version) << c.text;
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, calVerRegex()), c.calVer) << c.text;
  }
}

TEST(PatternsTest, LocalhostWithOptionalSuffix) {
  for (const std::string text : {"localhost", "localhost/8", "localhost/"}) {
    EXPECT_TRUE(re2::RE2::PartialMatch(text, localhostRegex())) << text;
  }
  // "my-localhost" fails at the start anchor, and "localhost2" because only a slash may follow the
  // name.
  for (const std::string text : {"localhost2", "my-localhost", "LOCALHOST", ""}) {
    EXPECT_FALSE(re2::RE2::PartialMatch(text, localhostRegex())) << text;
  }
}

TEST(PatternsTest, DirectoryKeyIsTheThirdGroup) {
  const struct {
    std::string name;
    bool matches;
    std::string key;
  } cases[] = {
      {"server.directories.data", true, "data"},
      {"dbms.directories.transaction.logs.root", true, "transaction.logs.root"},
      {"server.directories.zarvo_home", true, "zarvo_home"},
      // Unanchored, and the dots stand for any character.
      {"x.serverXdirectoriesYlogs", true, "logs"},
      {"directories.data", false, ""},
  };
  for (const auto& c : cases) {
    // The first two groups are captured only to reach the third, since RE2 fills its arguments in
    // group order.
    std::string a, b, key;
    EXPECT_EQ(re2::RE2::PartialMatch(c.name, directoriesRegex(), &a, &b, &key), c.matches)
        << c.name;
    if (c.matches) EXPECT_EQ(key, c.key) << c.name;
  }
}

// The letter μ takes two bytes in UTF-8, and the unit group has to return both of them along with
// the s.
TEST(PatternsTest, MuIsOneCharacterOfTheUnitClass) {
  std::string number, unit;
  EXPECT_TRUE(re2::RE2::PartialMatch("10μs", durationRegex(), &number, &unit));
  EXPECT_EQ(number, "10");
  EXPECT_EQ(unit, "μs");
}

}  // namespace
}  // namespace agent::instance
