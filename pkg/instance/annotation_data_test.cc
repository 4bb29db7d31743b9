/*
 * Pins down how setting names are matched and how values are cut from map-notation text. The
 * tables hold input and expected output, and failing rows print their input.
 */
#include "pkg/instance/annotation_data.h"

#include <string>

#include "gtest/gtest.h"

namespace agent::instance {
namespace {

TEST(ParseAnnotationDataFormatTest, NamesInAnyLetterCase) {
  const struct {
    std::string text;
    AnnotationDataFormat want;
  } cases[] = {
      {"QUOREL", AnnotationDataFormat::kQuorel},
      {"quorel", AnnotationDataFormat::kQuorel},
      {"json", AnnotationDataFormat::kJson},
      {"Json", AnnotationDataFormat::kJson},
      {"Flat_Json", AnnotationDataFormat::kFlatJson},
      {"FLAT_JSON", AnnotationDataFormat::kFlatJson},
  };
  for (const auto& c : cases) {
    const base::Result<AnnotationDataFormat> got = ParseAnnotationDataFormat(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Blanks are not trimmed and "-" does not stand for "_". The long s in the last text has "S" as
// its Unicode capital, so it would pass as JSON if the upper-casing went beyond ASCII.
TEST(ParseAnnotationDataFormatTest, AnythingElseFailsWithTheTextAsGiven) {
  for (const std::string text : {"", "json ", " JSON", "flat-json", "FlatJson", "xml", "jſon"}) {
    const base::Result<AnnotationDataFormat> got = ParseAnnotationDataFormat(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), "Unknown annotation data format: " + text);
  }
}

// The search is literal, which the odd rows show: without the blank after "app:" the marker is not
// found, and in 'it's' the inner quote ends the value at "it".
TEST(StringAnnotationDataTest, AppAndTypeBetweenTheirMarkers) {
  const struct {
    std::string raw;
    std::string app, type;
  } cases[] = {
      {"{app: 'console', type: 'user-direct'}", "console", "user-direct"},
      // The raw value of a JSON string keeps its quotes; they change nothing.
      {R"("{app: 'console', type: 'user-direct'}")", "console", "user-direct"},
      {"{type: 'system'}", "", "system"},
      {"{app: 'unclosed", "", ""},
      {"{app: '', type: 'x'}", "", "x"},
      // The first marker counts, and the value ends at the next quote whatever follows.
      {"{app: 'a', app: 'b', type: 'it's'}", "a", "it"},
      {"app: 'x' type: 'y'", "x", "y"},
      {"{app:'no-blank'}", "", ""},
      {"", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    const StringAnnotationData data(c.raw);
    EXPECT_EQ(data.GetApp(), c.app) << c.raw;
    EXPECT_EQ(data.GetType(), c.type) << c.raw;
  }
}

TEST(SubstringBetweenTest, EndMarkerIsSearchedAfterTheStart) {
  // The quotes around x come before the start marker and must not end the value.
  EXPECT_EQ(substringBetween("'x' app: 'y'", "app: '", "'"), "y");
  EXPECT_EQ(substringBetween("<<a>><<b>>", "<<", ">>"), "a");
  // An empty marker is found at once: as end it gives an empty result, as start it begins at the
  // first character.
  EXPECT_EQ(substringBetween("ab", "ab", ""), "");
  EXPECT_EQ(substringBetween("abc", "", "c"), "ab");
}

}  // namespace
}  // namespace agent::instance
