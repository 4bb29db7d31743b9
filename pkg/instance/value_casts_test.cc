/*
 * Checks the casts on matching values, on values of another kind and on null values. Error texts
 * are compared in full, which also fixes how a value is printed inside them: an integer as its
 * digits and a null as <nil>.
 */
#include "pkg/instance/value_casts.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace agent::instance::casts {
namespace {

using zarvo::dbtype::List;
using zarvo::dbtype::Value;

TEST(CastsTest, StringTakesOnlyText) {
  EXPECT_EQ(*String(Value("vask-7")), "vask-7");
  EXPECT_EQ(String(Value(int64_t{7})).error().Message(), "not a string value: '7'");
  EXPECT_EQ(String(Value()).error().Message(), "not a string value: '<nil>'");
}

TEST(CastsTest, BoolTakesBooleansAndTheirWords) {
  for (const std::string text : {"TRUE", "true", "True", "t", "T", "1"}) {
    // Asserted before the dereference below, which needs a held value.
    ASSERT_TRUE(Bool(Value(text)).has_value()) << text;
    EXPECT_TRUE(*Bool(Value(text))) << text;
  }
  for (const std::string text : {"FALSE", "false", "f", "F", "0"}) {
    ASSERT_TRUE(Bool(Value(text)).has_value()) << text;
    EXPECT_FALSE(*Bool(Value(text))) << text;
  }
  EXPECT_TRUE(*Bool(Value(true)));
  EXPECT_EQ(Bool(Value("yes")).error().Message(), "not a boolean value: 'yes'");
  // The integer 1 fails where the text "1" passes above: only text is read as a word.
  EXPECT_EQ(Bool(Value(int64_t{1})).error().Message(), "not a boolean value: '1'");
  EXPECT_EQ(Bool(Value()).error().Message(), "not a boolean value: '<nil>'");
}

TEST(CastsTest, StringSliceNamesTheFirstBadElement) {
  EXPECT_EQ(*StringSlice(Value(List{"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(StringSlice(Value(List{}))->empty());
  EXPECT_EQ(StringSlice(Value("a")).error().Message(), "not a slice value: 'a'");
  // Elements 1 and 2 are both bad; the error must name 1, as the cast stops there.
  EXPECT_EQ(StringSlice(Value(List{"a", int64_t{2}, Value()})).error().Message(),
            "unable to cast element at index '1': not a string value: '2'");
}

}  // namespace
}  // namespace agent::instance::casts
