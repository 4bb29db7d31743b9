/*
 * Checks the casts through one table of rows, each naming a cast, a value and the expected text.
 * Results and errors are both turned into text first, so casts with different return types can
 * share the table. A last step looks inside a StringSlice error for the cause it wraps.
 */
#include "pkg/services/db/casts.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/fmt.h"

namespace agent::services::db {
namespace {

using zarvo::dbtype::List;
using zarvo::dbtype::Value;

// The rows pin that no number changes kind (2 is no float, 2.5 no integer) and that Bool takes its
// few texts but not the integer 1.
TEST(CastsTest, AcceptTheirKindOnlyWithTheirTexts) {
  // Each cast's result in its default text form, or its error's text.
  const auto show = [](const auto& r) {
    // The "error: " prefix keeps a failure from being mistaken for a text value that reads the
    // same.
    return r ? base::Sprintf("%v", *r) : "error: " + r.error().Message();
  };
  struct Case {
    std::string cast;
    Value in;
    std::string want;
  } cases[] = {
      {"String", "vask-7", "vask-7"},
      {"String", 7, "error: not a string value: '7'"},
      {"Bool", true, "true"},
      {"Bool", "True", "true"},
      {"Bool", "t", "true"},
      {"Bool", "1", "true"},
      {"Bool", "FALSE", "false"},
      {"Bool", "f", "false"},
      {"Bool", "0", "false"},
      {"Bool", "yes", "error: not a boolean value: 'yes'"},
      {"Bool", 1, "error: not a boolean value: '1'"},
      {"Float", 2.5, "2.5"},
      {"Float", 2, "error: not a float value: '2'"},
      {"Integer", 42, "42"},
      {"Integer", 2.5, "error: not an int value: '2.5'"},
      {"Slice", List{1, "a"}, "[1 a]"},
      {"Slice", "a", "error: not a slice value: 'a'"},
      {"StringSlice", List{"a", "b"}, "[a b]"},
      {"StringSlice", List{}, "[]"},
      {"StringSlice", List{"a", 5},
       "error: unable to cast element at index '1': not a string value: '5'"},
      {"StringSlice", 5, "error: not a slice value: '5'"},
  };
  // Each entry hides its cast's own return type behind a function from value to text, which is
  // what a row's name is looked up to.
  const std::map<std::string, std::function<std::string(const Value&)>> casts = {
      {"String", [&](const Value& v) { return show(String(v)); }},
      {"Bool", [&](const Value& v) { return show(Bool(v)); }},
      {"Float", [&](const Value& v) { return show(Float(v)); }},
      {"Integer", [&](const Value& v) { return show(Integer(v)); }},
      {"Slice", [&](const Value& v) { return show(Slice(v)); }},
      {"StringSlice", [&](const Value& v) { return show(StringSlice(v)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cast + " of " + c.in.String());
    // A row whose name has no entry makes at() throw, so a misspelled cast fails the test.
    EXPECT_EQ(casts.at(c.cast)(c.in), c.want);
  }
  // The element's error stays the cause.
  base::Result<std::vector<std::string>> bad = StringSlice(List{"a", 5});
  // Stops the test here if the cast succeeded, since the next line needs an error to unwrap.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Unwrap().Message(), "not a string value: '5'");
}

}  // namespace
}  // namespace agent::services::db
