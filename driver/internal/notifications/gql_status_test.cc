/*
 * Tests the conversion of notifications and stream flags into GQL statuses, and the filter that
 * maps raw severity and category texts to known names. The three tests are tables over pure
 * functions, so the cases do not depend on each other or on their order. Diagnostic records are
 * compared in printed form, which shows missing keys as well as wrong values.
 */
#include "driver/internal/notifications/gql_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fmt.h"
#include "driver/internal/notifications/levels.h"

namespace zarvo::internal::notifications {
namespace {

using zarvo::db::InputPosition;
using zarvo::db::Notification;
using zarvo::db::StreamSummary;

TEST(GqlStatus, NotificationsBecomeStatuses) {
  struct Case {
    std::string name;
    Notification in;
    std::string status;
    std::string statusDescription;
    std::string diagnostics;  // "%v" of the diagnostic record
  };
  // The cases separate the two uses of an empty field. An empty description is replaced in the
  // status description, whereas an empty severity or category and an absent position leave their
  // keys out of the record. The lower-case "warning" is carried over as it came, yet gets the
  // status of a non-warning.
  const Case cases[] = {
      {"warning with everything",
       {"Zar.ClientNotification.Statement.CartesianProduct", "Cartesian product",
        "the query builds a product", InputPosition{12, 2, 5}, "WARNING", "PERFORMANCE"},
       "01N42",
       "the query builds a product",
       "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0 _classification:PERFORMANCE "
       "_position:map[column:5 line:2 offset:12] _severity:WARNING]"},
      {"warning without description or position",
       {"c", "t", "", std::nullopt, "WARNING", ""},
       "01N42",
       "warn: unknown warning",
       "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0 _severity:WARNING]"},
      {"information",
       {"c", "t", "", std::nullopt, "INFORMATION", "HINT"},
       "03N42",
       "info: unknown notification",
       "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0 _classification:HINT "
       "_severity:INFORMATION]"},
      {"severity in another case is no warning",
       {"c", "t", "d", std::nullopt, "warning", ""},
       "03N42",
       "d",
       "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0 _severity:warning]"},
      {"nothing at all",
       {},
       "03N42",
       "info: unknown notification",
       "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zarvo::db::GqlStatusObject s = ToGqlStatusObject(c.in);
    EXPECT_EQ(s.GqlStatus, c.status);
    EXPECT_EQ(s.StatusDescription, c.statusDescription);
    // The printed map has its keys in ascending order, capitals before the underscore, so one
    // string can stand for the whole record. "OPERATION:" with nothing after it is the empty
    // default.
    EXPECT_EQ(base::Sprintf("%v", s.DiagnosticRecord), c.diagnostics);
    EXPECT_EQ(s.Code, c.in.Code);
    EXPECT_EQ(s.Title, c.in.Title);
    EXPECT_EQ(s.Description, c.in.Description) << "taken over as is, even when empty";
    EXPECT_EQ(s.Position, c.in.Position);
    EXPECT_EQ(s.Classification, c.in.Category);
    EXPECT_EQ(s.Severity, c.in.Severity);
    EXPECT_TRUE(s.IsNotification);
  }
}

TEST(GqlStatus, TheStreamFlagsBecomeTheOutcomeStatus) {
  // The first flag says a record was delivered, the second that there were field names. The first
  // two rows differ only in the second flag and expect the same status, since a record decides
  // alone.
  const struct {
    StreamSummary in;
    const char* status;
    const char* description;
  } cases[] = {
      {{true, true}, "00000", "note: successful completion"},
      {{true, false}, "00000", "note: successful completion"},
      {{false, true}, "02000", "note: no data"},
      {{false, false}, "00001", "note: successful completion - omitted result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const zarvo::db::GqlStatusObject s = ToGqlStatusObjectFromSummary(c.in);
    EXPECT_EQ(s.GqlStatus, c.status);
    EXPECT_EQ(s.StatusDescription, c.description);
    EXPECT_EQ(base::Sprintf("%v", s.DiagnosticRecord),
              "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0]");
    // An outcome status does not come from a notification, so the fields that a notification would
    // fill have to stay unset.
    EXPECT_FALSE(s.IsNotification);
    EXPECT_FALSE(s.Position);
    // Joining the texts checks five fields at once, as the sum is empty only if each part is.
    EXPECT_EQ(s.Code + s.Title + s.Description + s.Classification + s.Severity, "");
  }
}

TEST(Levels, OnlyExactKnownTextsKeepTheirName) {
  // Each raw text goes through both functions, which shows that the two sets of names are apart:
  // "WARNING" is no category and "HINT" no severity. "SCHEMA " with its trailing space checks that
  // nothing is trimmed.
  const struct {
    const char* raw;
    const char* severity;
    const char* category;
  } cases[] = {
      {"WARNING", "WARNING", "UNKNOWN"},
      {"INFORMATION", "INFORMATION", "UNKNOWN"},
      {"", "UNKNOWN", "UNKNOWN"},
      {"Warning", "UNKNOWN", "UNKNOWN"},
      {"HINT", "UNKNOWN", "HINT"},
      {"hint", "UNKNOWN", "UNKNOWN"},
      {"UNRECOGNIZED", "UNKNOWN", "UNRECOGNIZED"},
      {"UNSUPPORTED", "UNKNOWN", "UNSUPPORTED"},
      {"PERFORMANCE", "UNKNOWN", "PERFORMANCE"},
      {"DEPRECATION", "UNKNOWN", "DEPRECATION"},
      {"GENERIC", "UNKNOWN", "GENERIC"},
      {"SECURITY", "UNKNOWN", "SECURITY"},
      {"TOPOLOGY", "UNKNOWN", "TOPOLOGY"},
      {"SCHEMA", "UNKNOWN", "SCHEMA"},
      {"SCHEMA ", "UNKNOWN", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(SeverityOf(c.raw), c.severity);
    EXPECT_EQ(CategoryOf(c.raw), c.category);
  }
}

}  // namespace
}  // namespace zarvo::internal::notifications
