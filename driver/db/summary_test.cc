/*
 * Checks the text that the formatter makes from the summary records: a nested plan in plain form,
 * selected fields of a summary with names, and a position with its type name.
 */
#include "driver/db/summary.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace zarvo::db {
namespace {

// The summary records print field by field, so protocol traces and diagnostics can show them.
TEST(Summary, PrintsThroughTheFormatter) {
  Plan child;
  child.Operator = "NodeByLabelScan";
  child.Identifiers = {"n"};
  Plan plan;
  plan.Operator = "ProduceResults";
  plan.Arguments = {{"runtime", "PIPELINED"}, {"rows", 3}};
  plan.Children = {child};
  // The map prints "rows" before "runtime" although it was filled the other way round, and empty
  // lists and maps still print their brackets.
  EXPECT_EQ(base::Sprintf("%v", plan),
            "{ProduceResults map[rows:3 runtime:PIPELINED] [] [{NodeByLabelScan map[] [n] []}]}");

  Summary summary;
  summary.Counters = {{"nodes-created", 3}};
  summary.ContainsUpdates = true;
  summary.StreamSummary.HadKey = true;
  const std::string text = base::Sprintf("%+v", summary);
  // Searching for fragments keeps the test independent of the summary's other fields.
  EXPECT_NE(text.find("Counters:map[nodes-created:3]"), std::string::npos) << text;
  EXPECT_NE(text.find("ContainsUpdates:true"), std::string::npos) << text;
  EXPECT_NE(text.find("StreamSummary:{HadRecord:false HadKey:true}"), std::string::npos) << text;
  EXPECT_EQ(base::Sprintf("%#v", InputPosition{1, 2, 3}),
            "db.InputPosition{Offset:1, Line:2, Column:3}");
}

}  // namespace
}  // namespace zarvo::db
